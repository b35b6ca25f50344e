# 32-bit ARM hard-float Linux, the phone's processor, with Debian's cross
# toolchain (crossbuild-essential-armhf) and armhf libraries through
# multiarch. Programs built here run on this machine under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The phone's processor has NEON (Debian's armhf baseline does not assume
# it); the pixel loops vectorise with it. The calling convention is the
# same, so the armhf libraries are used as they are. GCC notes that the
# passing of some 64-bit members changed in GCC 7.1; every part of the build
# uses this one compiler, so it says nothing.
set(CMAKE_C_FLAGS_INIT "-mfpu=neon")
set(CMAKE_CXX_FLAGS_INIT "-mfpu=neon -Wno-psabi")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and test discovery) run the target's programs through qemu-user,
# with the multiarch armhf libraries (/lib/ld-linux-armhf.so.3 and
# /usr/lib/arm-linux-gnueabihf): the cross toolchain's own libc is an older
# build, and a program that loads its ld.so with the multiarch libc crashes
# as soon as it starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

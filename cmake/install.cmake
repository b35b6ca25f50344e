# Installation (`make install`, honouring DESTDIR and CMAKE_INSTALL_PREFIX)
# and the Debian packages (`make deb`): uisvr for the phone, with its unit,
# init script and pictures; libuiclient1, the client library that call
# applications run with; uisvr-dev for building them; uisvr-emu, the phone
# on a desktop.
include(GNUInstallDirs)

# The server reads its pictures from this absolute path on the phone,
# whatever the prefix.
set(UISVR_ICON_DIR /usr/etc/icon)
set(UISVR_DEB_MAINTAINER "uisvr developers <uisvr-devel@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(UISVR_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(UISVR_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(gen ${CMAKE_BINARY_DIR}/install)
configure_file(packaging/uisvr.service.in ${gen}/uisvr.service @ONLY)
configure_file(packaging/uisvr.init.in ${gen}/uisvr.init @ONLY)
configure_file(packaging/changelog.in ${gen}/changelog @ONLY)
configure_file(packaging/uiclient.pc.in ${gen}/uiclient.pc @ONLY)
# The shared library's control files: its symbols (checked against the
# library by dpkg-gensymbols in tests/package/check-deb) and the ldconfig
# trigger.
configure_file(packaging/libuiclient1.symbols ${gen}/libuiclient1/symbols COPYONLY)
file(WRITE ${gen}/libuiclient1/triggers "activate-noawait ldconfig\n")
file(WRITE ${gen}/conffiles
  "${UISVR_SYSCONFDIR}/default/uisvr\n${UISVR_SYSCONFDIR}/init.d/uisvr\n${UISVR_SYSCONFDIR}/logrotate.d/uisvr\n")

# Compressed as Debian wants them: the most, and without a time stamp.
function(uisvr_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" gzip ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
set(man_pages uisvr.8)
if(UISVR_TOOLS)
  list(APPEND man_pages uictl.1 uisvr-emu.1 uiclient.3)
endif()
set(files ${gen}/changelog.gz)
uisvr_gzip(${gen}/changelog ${gen}/changelog.gz)
foreach(page ${man_pages})
  uisvr_gzip(${PROJECT_SOURCE_DIR}/docs/man/${page} ${gen}/${page}.gz)
  list(APPEND files ${gen}/${page}.gz)
endforeach()

set(icons startup.bmp wallpaper.bmp title.bmp mute.bmp call.bmp)
if(UISVR_TOOLS)
  list(TRANSFORM icons PREPEND ${gen}/icon/ OUTPUT_VARIABLE icon_files)
  # Drawn by the build's own uisvr-mkicons (through qemu-user when built for
  # the phone).
  add_custom_command(OUTPUT ${icon_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/icon
    COMMAND uisvr-mkicons ${gen}/icon
    DEPENDS uisvr-mkicons VERBATIM)
  list(APPEND files ${icon_files})
endif()

# Everything the install rules take, built by default and by `make deb`.
add_custom_target(uisvr-files ALL DEPENDS ${files})
add_dependencies(uisvr-files uisvr)
if(UISVR_TOOLS)
  add_dependencies(uisvr-files uictl uisvr-emu uiclient uiclient_shared)
endif()

# --- the server and what runs it: package uisvr
install(TARGETS uisvr RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
install(FILES ${gen}/uisvr.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${gen}/uisvr.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES packaging/60-uisvr.rules DESTINATION lib/udev/rules.d COMPONENT server)
install(PROGRAMS ${gen}/uisvr.init DESTINATION ${UISVR_SYSCONFDIR}/init.d RENAME uisvr COMPONENT server)
install(FILES packaging/uisvr.default DESTINATION ${UISVR_SYSCONFDIR}/default RENAME uisvr COMPONENT server)
install(FILES packaging/uisvr.logrotate DESTINATION ${UISVR_SYSCONFDIR}/logrotate.d RENAME uisvr COMPONENT server)
if(UISVR_TOOLS)
  install(TARGETS uictl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${gen}/uictl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
  # `make install` puts the pictures where the server reads them. The
  # package keeps its defaults in /usr/share and its postinst copies those
  # the phone lacks: pictures an integrator replaced survive upgrades, and
  # nothing of the package lies in /usr/etc.
  install(FILES ${icon_files} DESTINATION ${UISVR_ICON_DIR} COMPONENT pictures)
  install(FILES ${icon_files} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/uisvr/icon COMPONENT server EXCLUDE_FROM_ALL)

  # --- what call applications run with: package libuiclient1
  install(TARGETS uiclient_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT lib NAMELINK_COMPONENT dev)

  # --- and what builds them: package uisvr-dev
  set_target_properties(uiclient PROPERTIES PUBLIC_HEADER client/uiclient.h)
  install(TARGETS uiclient ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(FILES ${gen}/uiclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  install(FILES ${gen}/uiclient.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
  # The protocol with its pictures and the examples it links to, beside it
  # here (in the source tree they are a folder up). The rules stay in this
  # file, so that whatever makes the packages installs them the same.
  set(dev_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/uisvr-dev)
  file(READ ${PROJECT_SOURCE_DIR}/docs/PROTOCOL.md protocol)
  string(REPLACE "](../examples/" "](examples/" protocol "${protocol}")
  file(WRITE ${gen}/PROTOCOL.md "${protocol}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/PROTOCOL.md)
  install(FILES ${gen}/PROTOCOL.md DESTINATION ${dev_doc} COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/pictures/ DESTINATION ${dev_doc}/pictures COMPONENT dev
          FILES_MATCHING PATTERN "*.png")
  install(FILES examples/dial.c examples/menu.cpp examples/uiclient.py DESTINATION ${dev_doc}/examples COMPONENT dev)

  # --- the phone on a desktop, for trying and testing them: package uisvr-emu
  install(TARGETS uisvr-emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emu)
  install(FILES ${gen}/uisvr-emu.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emu)
  # Installed, the emulator finds the server in sbin.
  file(RELATIVE_PATH server_from_emu ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_SBINDIR}/uisvr)
  target_compile_definitions(uisvr-emu PRIVATE UISVR_EMU_INSTALLED_SERVER="${server_from_emu}")
endif()

# A stripped install (the packages, cmake --install --strip) leaves no debugging
# data in the library and no compiler notes in the programs.
function(uisvr_strip_more path)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                    --enable-deterministic-archives \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\")
  endif()" ${ARGN})
endfunction()
uisvr_strip_more(${CMAKE_INSTALL_SBINDIR}/uisvr COMPONENT server)
if(UISVR_TOOLS)
  uisvr_strip_more(${CMAKE_INSTALL_BINDIR}/uictl COMPONENT server)
  uisvr_strip_more(${CMAKE_INSTALL_BINDIR}/uisvr-emu COMPONENT emu)
  uisvr_strip_more(${CMAKE_INSTALL_LIBDIR}/libuiclient.a COMPONENT dev)
  uisvr_strip_more(${CMAKE_INSTALL_LIBDIR}/libuiclient.so.1.0.0 COMPONENT lib)
endif()

# What only a Debian package carries.
foreach(component server dev emu lib)
  set(package uisvr)
  if(component STREQUAL lib)
    set(package libuiclient1)
  elseif(NOT component STREQUAL server)
    set(package uisvr-${component})
  endif()
  install(FILES packaging/copyright ${gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# --- the packages (cpack -G DEB in a tree configured with the prefix /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uisvr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${UISVR_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# /etc is an absolute destination.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
if(UISVR_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL lib dev emu)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME uisvr)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm ${gen}/conffiles)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "user-interface server of a SIP desk telephone
uisvr owns the telephone's 160 x 128 colour OLED display, its matrix keypad,
display and backlight power, the flash registry and the factory reset. Call
applications connect to it on /tmp/uisvr.0, send screens (text, menus, input
prompts, icons) and get back keys, typed text and menu choices.

This package holds the server with its systemd unit and init script, the
default pictures in /usr/etc/icon, and uictl, a command-line client.")

# CPack also writes maintainer scripts that run ldconfig for this package;
# scripts/build-deb takes them out, since the trigger does that work.
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libuiclient1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${gen}/libuiclient1/symbols ${gen}/libuiclient1/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "client library for applications of the uisvr telephone server
Call applications of the telephone talk to its user-interface server uisvr
through libuiclient: they send screens (text, menus, input prompts, icons)
and get back keys, typed text and menu choices. The library is plain C and
needs only the C library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME uisvr-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libuiclient1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS uisvr-emu)
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library for applications of the uisvr telephone server (development)
Call applications of the telephone talk to its user-interface server uisvr
through the library libuiclient, from C or C++. The package holds its
header, the link to the shared library, the static library and a
pkg-config file: pkg-config --cflags --libs uiclient.")

set(CPACK_DEBIAN_EMU_PACKAGE_NAME uisvr-emu)
set(CPACK_DEBIAN_EMU_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EMU_PACKAGE_DEPENDS "uisvr (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_EMU_DESCRIPTION "emulated telephone for uisvr and its applications
uisvr-emu runs the telephone's user-interface server uisvr on a desktop: it
lays out a telephone's file system, serves its display, GPIO and keypad
drivers, and shows the display and keypad on a web page with an HTTP
interface, for trying and testing call applications.")

include(CPack)

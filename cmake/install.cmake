# Installation (`make install`, honouring DESTDIR and CMAKE_INSTALL_PREFIX),
# in components that are the Debian packages (debian/rules, `make deb`):
# server (uisvr for the phone, with its unit, init script and pictures),
# lib (libuiclient1, the client library that call applications run with),
# dev (uisvr-dev for building them) and emu (uisvr-emu, the phone on a
# desktop). The pictures component is where `make install` puts the
# pictures for the server; the package carries them elsewhere.
include(GNUInstallDirs)

# The server reads its pictures from this absolute path on the phone,
# whatever the prefix: the one the wire's header names.
file(STRINGS ${PROJECT_SOURCE_DIR}/wire/uisvr_wire.h UISVR_ICON_DIR REGEX "^#define UISVR_ICON_DIR ")
string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" UISVR_ICON_DIR "${UISVR_ICON_DIR}")

set(UISVR_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(UISVR_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(gen ${CMAKE_BINARY_DIR}/install)
configure_file(packaging/uisvr.service.in ${gen}/uisvr.service @ONLY)
configure_file(packaging/uisvr.init.in ${gen}/uisvr.init @ONLY)
configure_file(packaging/uiclient.pc.in ${gen}/uiclient.pc @ONLY)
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
set(files)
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
  # uiclient.h includes the wire's header, which goes beside it.
  set_target_properties(uiclient PROPERTIES PUBLIC_HEADER "client/uiclient.h;wire/uisvr_wire.h")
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

# A stripped install (cmake --install --strip; dh_strip strips the
# packages) leaves no debugging data in the library and no compiler notes in
# the programs.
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

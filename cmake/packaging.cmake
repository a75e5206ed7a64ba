# What is installed, and the packages made from it with cpack.
set(CPACK_PACKAGE_NAME uartmode)
set(CPACK_PACKAGE_VENDOR "The uartmode developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # uartmode.exe, README and LICENSE at the top of the zip; the simulator in
  # a folder whose name says that it drives no hardware.
  install(TARGETS uartmode RUNTIME DESTINATION .)
  install(TARGETS inpout32_sim RUNTIME DESTINATION simulator-not-for-hardware)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME uartmode-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # The installed tool finds the hardware library in its private folder; the
  # simulator sits in a folder below, chosen with LD_LIBRARY_PATH.
  set_target_properties(uartmode PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/uartmode")
  # CMake would otherwise pad the build tree's RUNPATH with empty entries, to
  # make room for the installed one, and an empty entry makes the dynamic
  # linker search the current folder.  Relinking at install needs no room.
  set(CMAKE_NO_BUILTIN_CHRPATH ON)
  install(TARGETS uartmode RUNTIME DESTINATION bin)
  if(UARTMODE_HARDWARE_LIBRARY)
    install(TARGETS inpout32_devport LIBRARY DESTINATION lib/uartmode)
  endif()
  install(TARGETS inpout32_sim LIBRARY DESTINATION lib/uartmode/sim)

  set(man_page ${PROJECT_BINARY_DIR}/uartmode.1.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/uartmode.1 > ${man_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/uartmode.1 VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION share/man/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/copyright
          DESTINATION share/doc/uartmode)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "uartmode developers <maintainers@users.noreply.c-seed-79231b7b.example>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${PROJECT_DESCRIPTION}
 uartmode selects one of the two on-board UARTs of an x86 industrial PC and
 sets its line mode (loopback, RS-232, RS-485, RS-422) and flow control
 (automatic or RTS) through three configuration registers at I/O ports 0x1E9
 to 0x1EB. It also dumps those registers and writes any I/O port.
 .
 The package holds a port-I/O library over /dev/port, which needs root or
 CAP_SYS_RAWIO, and a simulator for trying the tool without the hardware.")
endif()

include(CPack)

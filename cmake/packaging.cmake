# What is installed, and, for Windows, the zip made from it with cpack.  The
# Debian package is built from debian/ with dpkg-buildpackage.
include(GNUInstallDirs)

if(WIN32)
  # The programs, README.txt, LICENSE and the manuals at the top of the zip; the
  # simulator in a directory whose name says that it drives no hardware.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  install(TARGETS ${UARTMODE_PROGRAMS} RUNTIME DESTINATION .)
  install(TARGETS inpout32_sim RUNTIME DESTINATION simulator-not-for-hardware)
  # Windows has no man: the manual page goes in as HTML, which the zip's
  # own README.txt names, and the text files get Windows' line ends.  The
  # page names the libraries, and runs the simulator, as in the zip.
  find_program(UARTMODE_MANDOC mandoc)
  if(NOT UARTMODE_MANDOC)
    message(FATAL_ERROR "mandoc not found: it renders the manual for the zip; "
                        "install it (tools/packages.txt)")
  endif()
  set(UARTMODE_MAN_LIBRARY InpOut32.DLL)
  set(UARTMODE_MAN_SIMULATOR [[\%simulator\-not\-for\-hardware\eInpOut32.dll]])
  set(UARTMODE_MAN_SIM_EXAMPLE [[C:\euartmode> set UARTMODE_SIM=1
C:\euartmode> uartmode \-d 1 \-m 1]])
  set(UARTMODE_MAN_STATUS_SIM_EXAMPLE [[C:\euartmode> set UARTMODE_SIM=1
C:\euartmode> uartmode\-status]])
  configure_file(${PROJECT_SOURCE_DIR}/doc/uartmode.8.in
                 ${PROJECT_BINARY_DIR}/uartmode.8 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/doc/uartmode-status.8.in
                 ${PROJECT_BINARY_DIR}/uartmode-status.8 @ONLY)
  set(zip_docs ${PROJECT_BINARY_DIR}/zip-docs)
  add_custom_command(
    OUTPUT ${zip_docs}/uartmode.html ${zip_docs}/README.txt ${zip_docs}/LICENSE
           ${zip_docs}/uartmode-status.html
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/zip-docs.py
            ${UARTMODE_MANDOC} ${PROJECT_BINARY_DIR}/uartmode.8
            ${PROJECT_SOURCE_DIR}/doc/README-windows.txt ${PROJECT_SOURCE_DIR}/LICENSE
            ${zip_docs} ${PROJECT_BINARY_DIR}/uartmode-status.8
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/zip-docs.py ${PROJECT_BINARY_DIR}/uartmode.8
            ${PROJECT_BINARY_DIR}/uartmode-status.8
            ${PROJECT_SOURCE_DIR}/doc/README-windows.txt ${PROJECT_SOURCE_DIR}/LICENSE
    VERBATIM)
  add_custom_target(zip_docs ALL DEPENDS
    ${zip_docs}/uartmode.html ${zip_docs}/README.txt ${zip_docs}/LICENSE
    ${zip_docs}/uartmode-status.html)
  install(FILES ${zip_docs}/README.txt ${zip_docs}/LICENSE ${zip_docs}/uartmode.html
          ${zip_docs}/uartmode-status.html DESTINATION .)
  set(CPACK_PACKAGE_NAME uartmode)
  set(CPACK_PACKAGE_VENDOR "The uartmode developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME uartmode-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # The files are stripped at link time; cpack's strip would put the time
  # of packaging into their headers.
  set(CPACK_STRIP_FILES OFF)
  # The zip gets the release date, fixed modes and no change times, so that
  # it is the same whatever the umask and the time of the build.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/zip-normalise.cmake)
  file(WRITE ${PROJECT_BINARY_DIR}/zip-normalise.cmake
    "foreach(zip IN LISTS CPACK_PACKAGE_FILES)\n"
    "  execute_process(COMMAND ${Python3_EXECUTABLE}\n"
    "    ${PROJECT_SOURCE_DIR}/cmake/zip-normalise.py \${zip} ${UARTMODE_SOURCE_DATE_EPOCH}\n"
    "    COMMAND_ERROR_IS_FATAL ANY)\n"
    "endforeach()\n")
  include(CPack)
else()
  # By Debian's conventions for tools that drive hardware registers: the
  # tool in sbin with its page in section 8, and the libraries it can load
  # in a private directory that needs no ldconfig, the simulator below it.
  set(UARTMODE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/uartmode)
  file(RELATIVE_PATH to_libdir /${CMAKE_INSTALL_SBINDIR} /${UARTMODE_PRIVATE_LIBDIR})
  set_target_properties(${UARTMODE_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  # CMake would otherwise pad the build tree's RUNPATH with empty entries, to
  # make room for the installed one, and an empty entry makes the dynamic
  # linker search the current directory.  Relinking at install needs no room.
  set(CMAKE_NO_BUILTIN_CHRPATH ON)
  install(TARGETS ${UARTMODE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  if(UARTMODE_HARDWARE_LIBRARY)
    install(TARGETS inpout32_devport LIBRARY DESTINATION ${UARTMODE_PRIVATE_LIBDIR})
  endif()
  install(TARGETS inpout32_sim LIBRARY DESTINATION ${UARTMODE_PRIVATE_LIBDIR}/sim)

  # The man page carries the build's version, release date and directories.
  set(UARTMODE_MAN_LIBRARY ${CMAKE_INSTALL_FULL_LIBDIR}/uartmode/libinpout32.so)
  set(UARTMODE_MAN_SIMULATOR ${CMAKE_INSTALL_FULL_LIBDIR}/uartmode/sim/libinpout32.so)
  set(UARTMODE_MAN_SIM_EXAMPLE
      "$ UARTMODE_SIM=1 ${CMAKE_INSTALL_FULL_SBINDIR}/uartmode \\-d 1 \\-m 1")
  set(UARTMODE_MAN_STATUS_SIM_EXAMPLE
      "$ UARTMODE_SIM=1 ${CMAKE_INSTALL_FULL_SBINDIR}/uartmode\\-status")
  foreach(page uartmode uartmode-status)
    configure_file(${PROJECT_SOURCE_DIR}/doc/${page}.8.in
                   ${PROJECT_BINARY_DIR}/${page}.8 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${page}.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endforeach()
  # The driver's page goes to uartmode-dkms, which debian/rules builds from
  # this copy; the tool's package does not install it.
  configure_file(${PROJECT_SOURCE_DIR}/doc/uartmode.4.in
                 ${PROJECT_BINARY_DIR}/uartmode.4 @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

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
endif()

include(CPack)

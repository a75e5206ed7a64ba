# The Windows console program: runtimes linked in so that it needs only
# KERNEL32.dll and msvcrt.dll, no wildcard expansion of its arguments, and
# a manifest that asks for no elevation.
enable_language(RC)
target_sources(uartmode PRIVATE cli/uartmode.rc)
set_source_files_properties(cli/uartmode.rc PROPERTIES
  OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/cli/uartmode.manifest)
target_link_options(uartmode PRIVATE -static-libgcc -static-libstdc++
  ${CMAKE_FIND_ROOT_PATH}/lib/CRT_noglob.o)


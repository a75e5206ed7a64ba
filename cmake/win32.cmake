# The Windows console programs: runtimes linked in so that they need only
# KERNEL32.dll and msvcrt.dll, no wildcard expansion of their arguments, and
# a manifest that asks for no elevation.
enable_language(RC)
set_source_files_properties(cli/uartmode.rc PROPERTIES
  OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/cli/uartmode.manifest)
foreach(program IN LISTS UARTMODE_PROGRAMS)
  target_sources(${program} PRIVATE cli/uartmode.rc)
  target_link_options(${program} PRIVATE -static-libgcc -static-libstdc++
    ${CMAKE_FIND_ROOT_PATH}/lib/CRT_noglob.o)
endforeach()

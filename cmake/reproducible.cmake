# The release date that every artifact carries, so that two builds of the
# same sources are the same bytes: SOURCE_DATE_EPOCH when set (as
# dpkg-buildpackage sets it from debian/changelog), else the time of the
# last commit, else the date of the newest changelog entry.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(UARTMODE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE UARTMODE_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
  if(git_failed OR UARTMODE_SOURCE_DATE_EPOCH STREQUAL "")
    # The newest entry's trailer: " -- Name <address>  Sun, 20 Dec 2026 ...".
    file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog trailer
         REGEX "^ -- .*>  " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${trailer}")
    execute_process(COMMAND date -u -d "${changelog_date}" +%s
                    OUTPUT_VARIABLE UARTMODE_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT UARTMODE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No release date: set SOURCE_DATE_EPOCH, or build from "
                        "a git checkout or with debian/changelog in place")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${UARTMODE_SOURCE_DATE_EPOCH}")
endif()
# string(TIMESTAMP) takes the time from SOURCE_DATE_EPOCH.
string(TIMESTAMP UARTMODE_RELEASE_DATE "%Y-%m-%d" UTC)

# Installed directories get fixed modes, not ones made from the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

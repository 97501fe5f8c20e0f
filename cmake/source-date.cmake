# The date a build stamps on what it makes: SOURCE_DATE_EPOCH when it is
# set, else the time of the last commit, else the time the changelog was
# last changed; never the clock, so that two builds of one source are the
# same byte for byte. It is also set in the environment, where CMake's
# own timestamps and CPack read it.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TRELVO_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE TRELVO_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
  if(NOT TRELVO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/doc/changelog.in TRELVO_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${TRELVO_SOURCE_DATE_EPOCH})
endif()

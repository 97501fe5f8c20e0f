# Read by CPack before it packages: the times in the package are those of
# the source the build was configured from, unless SOURCE_DATE_EPOCH says
# otherwise.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_TRELVO_SOURCE_DATE_EPOCH})
endif()

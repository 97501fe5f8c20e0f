# Read by CPack before each package it makes. The times in a package are
# those of the source the build was configured from, unless
# SOURCE_DATE_EPOCH says otherwise.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_TRELVO_SOURCE_DATE_EPOCH})
endif()
# The installed tree goes below /usr; a source package (which installs
# the source folder itself) keeps its files at its top.
if(NOT CPACK_INSTALLED_DIRECTORIES)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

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
  return()
endif()

# A source package leaves out git's files, the migrations scripts/build
# makes, and every build tree below the top, whatever its name: a folder
# holding CMakeCache.txt. CPack matches the patterns against absolute
# paths, so each is anchored to the tree, whose own path may hold any word.
function(trelvo_regex_escape out text)
  string(REGEX REPLACE "([][.^$|()*+?\\])" "\\\\\\1" escaped "${text}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()
cmake_policy(SET CMP0009 NEW)  # no symbolic link followed into another tree
trelvo_regex_escape(top "${CPACK_TRELVO_SOURCE_DIR}")
set(CPACK_IGNORE_FILES "^${top}/(\\.git|build|build-[^/]*|migrations)(/|$)")
file(GLOB_RECURSE caches "${CPACK_TRELVO_SOURCE_DIR}/CMakeCache.txt")
foreach(cache IN LISTS caches)
  get_filename_component(tree "${cache}" DIRECTORY)
  if(NOT tree STREQUAL CPACK_TRELVO_SOURCE_DIR)
    trelvo_regex_escape(tree "${tree}")
    list(APPEND CPACK_IGNORE_FILES "^${tree}(/|$)")
  endif()
endforeach()

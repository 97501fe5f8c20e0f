# Packages of the installed tree: trelvo_<version>_<arch>.deb and a tarball
# of the same files. Debian's package wants a dynamically linked, stripped
# binary hardened by its own build flags, and zsh's completion where
# Debian's zsh looks: the package preset of CMakePresets.json configures
# all of that (cmake --workflow --preset package).
set(CPACK_PACKAGE_NAME trelvo)
set(CPACK_PACKAGE_VENDOR "The trelvo authors")
set(CPACK_PACKAGE_CONTACT "The trelvo authors <trelvo@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [=[
trelvo lays out new migrations for a PostgreSQL database on disk: a folder
named after the current Unix time and a migration name, holding an up and
a down folder, each with an entry-point SQL file to fill in. Without a
name it makes one up. Every run first checks that the psql client can be
run.
trelvo-apply applies them through one psql session, in order, each in one
transaction with its row in a record table; it also reverts the newest
one and lists what is applied and what is pending.]=])
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_TRELVO_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip-notes.cmake)
# The package's times are those of the source, whenever it is built; its
# files go below /usr (cmake/package-config.cmake).
set(CPACK_TRELVO_SOURCE_DATE_EPOCH ${TRELVO_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-config.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Both commands run psql; dpkg-shlibdeps adds the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS postgresql-client)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Source packages (make package_source) hold the tree, not what was built
# in it: cmake/package-config.cmake lists what is left out when CPack runs,
# so that a build tree made after configuring is seen too.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "")
set(CPACK_TRELVO_SOURCE_DIR ${PROJECT_SOURCE_DIR})

include(CPack)

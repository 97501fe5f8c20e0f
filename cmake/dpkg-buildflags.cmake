# Included before project(): with TRELVO_DPKG_BUILDFLAGS set (the package
# preset sets it), the compiler and linker flags are those dpkg-buildflags
# gives, as for any Debian package. CMake reads CXXFLAGS and LDFLAGS from
# the environment only when it first configures a build folder, so the
# flags are fixed then.
option(TRELVO_DPKG_BUILDFLAGS "Take CXXFLAGS, CPPFLAGS and LDFLAGS from dpkg-buildflags" OFF)
if(TRELVO_DPKG_BUILDFLAGS)
  foreach(kind CXXFLAGS CPPFLAGS LDFLAGS)
    execute_process(
      COMMAND dpkg-buildflags --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE ${kind}
      OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(ENV{CXXFLAGS} "${CXXFLAGS} ${CPPFLAGS}")
  set(ENV{LDFLAGS} "${LDFLAGS}")
endif()

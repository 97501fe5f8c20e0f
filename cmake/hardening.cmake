# How the trelvo commands are hardened and linked: stack protection, fortified
# calls, full RELRO and position independence (TRELVO_HARDEN), and static
# linking where the toolchain can (TRELVO_STATIC). Included once the
# targets exist: the compile flags go on trelvo_flags, which every target
# of ours links, and the link flags on each command itself.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

# Packages take their hardening from the distribution's build flags
# instead, and the sanitizers bring their own instrumentation.
if(TRELVO_SANITIZE)
  set(harden_default OFF)
else()
  set(harden_default ON)
endif()
option(TRELVO_HARDEN "Build with stack protection, fortified calls, full RELRO and as PIE"
       ${harden_default})

if(TRELVO_HARDEN)
  check_pie_supported()
  target_compile_options(trelvo_flags INTERFACE -fstack-protector-strong)
  # Fortified calls need optimisation, so Debug builds go without. A level
  # the user chose in CXXFLAGS wins; ours would come after it and replace
  # it. Level 3 needs a compiler that knows the dynamic sizes of objects,
  # else glibc warns and uses 2. The probe undefines the macro first, so
  # that a definition elsewhere in the flags cannot make it fail.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -Werror")
    check_cxx_source_compiles("#include <cstdio>\nint main() { return 0; }" TRELVO_HAS_FORTIFY_3)
    unset(CMAKE_REQUIRED_FLAGS)
    if(TRELVO_HAS_FORTIFY_3)
      set(fortify 3)
    else()
      set(fortify 2)
    endif()
    target_compile_options(trelvo_flags INTERFACE
      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${fortify}>")
  endif()
  check_cxx_compiler_flag(-fstack-clash-protection TRELVO_HAS_STACK_CLASH_PROTECTION)
  if(TRELVO_HAS_STACK_CLASH_PROTECTION)
    target_compile_options(trelvo_flags INTERFACE -fstack-clash-protection)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_compile_options(trelvo_flags INTERFACE -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    target_compile_options(trelvo_flags INTERFACE -mbranch-protection=standard)
  endif()
  target_link_options(trelvo_flags INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()

# A run is a few milliseconds, most of it process start: a static binary
# spares the dynamic loader's work and keeps the resident set small. It is
# the default where the toolchain can link one; packages link dynamically,
# as distributions expect.
if(TRELVO_HARDEN)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("int main() { return 0; }" TRELVO_CAN_LINK_STATIC_PIE)
  set(can_link_static ${TRELVO_CAN_LINK_STATIC_PIE})
else()
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles("int main() { return 0; }" TRELVO_CAN_LINK_STATIC)
  set(can_link_static ${TRELVO_CAN_LINK_STATIC})
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(can_link_static AND NOT TRELVO_SANITIZE)
  set(static_default ON)
else()
  set(static_default OFF)
endif()
option(TRELVO_STATIC "Link the trelvo commands statically" ${static_default})

if(TRELVO_HARDEN)
  set_target_properties(trelvo_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
foreach(command IN ITEMS trelvo trelvo-apply)
  if(TRELVO_STATIC AND TRELVO_HARDEN)
    # -static-pie links the position-independent executable itself; the
    # -pie that CMake adds for the property would make it dynamic again.
    target_compile_options(${command} PRIVATE -fPIE)
    target_link_options(${command} PRIVATE -static-pie)
  elseif(TRELVO_STATIC)
    target_link_options(${command} PRIVATE -static)
  elseif(TRELVO_HARDEN)
    set_target_properties(${command} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endforeach()

# Cross-builds for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu), and runs what it builds, the tests among them,
# under the qemu user-mode emulator (qemu-user-static):
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers come from the target's root only; programs the
# build runs are the host's.
set(target_root /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian names the emulator for being static; newer ones drop the suffix.
# -L lets it run dynamically linked programs from the target's root.
find_program(TRELVO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(TRELVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRELVO_QEMU_AARCH64} -L ${target_root})
endif()

# Cross-compiles for 64-bit ARM Linux (arm64) with Debian's cross toolchain
# (crossbuild-essential-arm64). The test binaries run on this machine under qemu-user; see
# tests/arm/run.sh. The Debian package is cross-built by dpkg-buildpackage, which sets the
# compilers itself and does not use this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How this machine runs what is built here: the emulator, with the arm64 C and C++ libraries
# installed beside the system's (multiarch: libc6:arm64, libstdc++6:arm64).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

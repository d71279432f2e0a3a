# Cross-compiles for 32-bit ARM Linux (armhf: ARMv7, VFPv3, Thumb-2) with Debian's cross
# toolchain (crossbuild-essential-armhf). The test binaries run on this machine under qemu-user;
# see tests/arm/run.sh. The Debian package is cross-built by dpkg-buildpackage, which sets the
# compilers itself and does not use this file. CMakeLists.txt asks for 64-bit time and file
# offsets on every 32-bit target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How this machine runs what is built here: the emulator, with the armhf C and C++ libraries
# installed beside the system's (multiarch: libc6:armhf, libstdc++6:armhf).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

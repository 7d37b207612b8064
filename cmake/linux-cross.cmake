# What the cross builds for other Linux architectures share (included by
# cmake/<triplet>.cmake, which names the architecture first): Debian's cross
# compiler for it, its libraries from the cross packages' folder, and
# qemu-user to run what is built. The test suite runs its programs under
# qemu in a guest root of its own (see tests/CMakeLists.txt); this one,
# the cross packages' folder alone, runs anything else built here.
#
# Set before including: QUORVEL_CROSS_TRIPLET (the compilers' prefix),
# QUORVEL_CROSS_DEBIAN_ARCH (Debian's name for the architecture),
# QUORVEL_CROSS_MULTIARCH (its library folder's name), QUORVEL_CROSS_QEMU
# (the qemu-user program) and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QUORVEL_CROSS_TRIPLET ${QUORVEL_CROSS_TRIPLET} CACHE STRING
    "The cross compilers' prefix, and their folder in /usr")
set(QUORVEL_CROSS_DEBIAN_ARCH ${QUORVEL_CROSS_DEBIAN_ARCH} CACHE STRING
    "Debian's name for the architecture built for")
set(QUORVEL_CROSS_MULTIARCH ${QUORVEL_CROSS_MULTIARCH} CACHE STRING
    "The architecture's library folder (/usr/lib/<name>)")
find_program(QUORVEL_QEMU ${QUORVEL_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU} -L /usr/${QUORVEL_CROSS_TRIPLET})

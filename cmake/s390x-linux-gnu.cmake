# Cross-builds the Linux program and its tests for IBM Z (s390x, big-endian)
# with Debian's g++-s390x-linux-gnu, and runs them under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUORVEL_CROSS_TRIPLET s390x-linux-gnu)
set(QUORVEL_CROSS_DEBIAN_ARCH s390x)
set(QUORVEL_CROSS_MULTIARCH s390x-linux-gnu)
set(QUORVEL_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Cross-builds the Linux program and its tests for 64-bit Arm (arm64) with
# Debian's g++-aarch64-linux-gnu, and runs them under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVEL_CROSS_TRIPLET aarch64-linux-gnu)
set(QUORVEL_CROSS_DEBIAN_ARCH arm64)
set(QUORVEL_CROSS_MULTIARCH aarch64-linux-gnu)
set(QUORVEL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Cross-builds the Linux program and its tests for 32-bit x86 (i386) with
# Debian's g++-i686-linux-gnu, and runs them under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUORVEL_CROSS_TRIPLET i686-linux-gnu)
set(QUORVEL_CROSS_DEBIAN_ARCH i386)
set(QUORVEL_CROSS_MULTIARCH i386-linux-gnu)
set(QUORVEL_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

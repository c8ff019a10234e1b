# Cross build for 64-bit ARM Linux with Debian's cross compiler; the tests
# run under qemu-user with the target's libraries from the cross sysroot.
#   cmake --preset linux-aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vorniCrossTriple aarch64-linux-gnu)
set(vorniCrossEmulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

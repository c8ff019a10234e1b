# Cross build for 32-bit ARM Linux (ARMv7, NEON, hard float) with Debian's
# cross compiler; the tests run under qemu-user.
#   cmake --preset linux-armhf
# ARMv7's NEON flushes denormals to zero, so no float arithmetic of the
# engine may run on it: GCC vectorises float only when allowed to break
# IEEE arithmetic, which the exactness flags forbid, and a test over the
# disassembly holds it to that. VFPv4 has fused vfma; -ffp-contract=off
# keeps it out, and the same test checks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(vorniCrossTriple arm-linux-gnueabihf)
set(vorniCrossEmulator qemu-arm)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# What the Linux cross toolchains share; the including file sets
# vorniCrossTriple and vorniCrossEmulator.
set(CMAKE_C_COMPILER ${vorniCrossTriple}-gcc)
set(CMAKE_CXX_COMPILER ${vorniCrossTriple}-g++)
include(${CMAKE_CURRENT_LIST_DIR}/cross-tools.cmake)

# -L gives qemu the target's dynamic loader and libraries.
find_program(VORNI_QEMU NAMES ${vorniCrossEmulator})
if(VORNI_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNI_QEMU} -L /usr/${vorniCrossTriple})
endif()

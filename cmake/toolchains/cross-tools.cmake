# What every cross toolchain shares: binutils and the find-root settings of
# the target whose triple is vorniCrossTriple (set by the including file,
# which names the compilers).
set(CMAKE_AR ${vorniCrossTriple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${vorniCrossTriple}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${vorniCrossTriple}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${vorniCrossTriple}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${vorniCrossTriple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

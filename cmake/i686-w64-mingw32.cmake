# Cross build of the 32-bit Windows DLL with Debian's MinGW-w64 compilers.
#   cmake --preset windows-i686
# The -posix compilers: GCC 12's -win32 thread model has no std::mutex and
# no std::thread, which the tests use. x86 makes the exactness flags add
# -msse2 -mfpmath=sse, so no engine arithmetic runs on the x87 stack.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(vorniCrossTriple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${vorniCrossTriple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vorniCrossTriple}-g++-posix)
set(CMAKE_RC_COMPILER ${vorniCrossTriple}-windres)
set(CMAKE_DLLTOOL ${vorniCrossTriple}-dlltool CACHE FILEPATH "")
include(${CMAKE_CURRENT_LIST_DIR}/toolchains/cross-tools.cmake)

# The C and C++ runtimes of GCC and winpthreads linked in: the DLL and the
# test programs then import only Windows' own DLLs (KERNEL32, msvcrt) and
# run from any directory, under Wine and on a bare Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# Tests run through 32-bit Wine (cmake/wine-emulator.sh). ctest must not
# wait on Wine's own services: tools/windows-check.sh starts the server
# detached before the tests and stops it after.
find_program(VORNI_WINE NAMES wine)
if(VORNI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh)
endif()

# Arithmetic flags are part of the engine's contract: its output is meant to
# be the same bit for bit on every target, so no fused multiply-add, no
# fast-math reassociation, and SSE2 (never x87) for the 32-bit x86 build.
# They sit on an interface target that every engine target links, not in
# the presets, so no build configuration can drop them.
add_library(vorni_exactness INTERFACE)
target_compile_options(vorni_exactness INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-ffp-contract=off -fno-fast-math -fno-math-errno>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-ffp-contract=off -fno-fast-math>)
# Emscripten calls its processor x86 so that old build scripts take a known
# path; WebAssembly's floating point is IEEE binary32/64 by definition and
# has neither SSE nor an x87 to choose between.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" AND NOT EMSCRIPTEN)
  target_compile_options(vorni_exactness INTERFACE -msse2 -mfpmath=sse)
endif()

# Warnings for our own code.
add_library(vorni_warnings INTERFACE)
target_compile_options(vorni_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wdouble-promotion -Wshadow -Wnon-virtual-dtor -Wold-style-cast>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall -Wextra -Wpedantic -Wconversion>)
if(VORNI_WARNINGS_AS_ERRORS)
  target_compile_options(vorni_warnings INTERFACE -Werror)
endif()

# The engine never throws; building it without exceptions proves that no
# throwing construct has crept in.
add_library(vorni_engine_options INTERFACE)
if(VORNI_NO_EXCEPTIONS)
  target_compile_options(vorni_engine_options INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-fno-exceptions>)
endif()

// The engine's hot loops in two builds, chosen once at load time by CPU.
#pragma once

#include <cstdint>  // on glibc, defines __GLIBC__ for the test below

/// VORNI_DISPATCH, on the definition of a function that does a block's
/// work, compiles that function twice: for baseline x86-64 (SSE2) and for
/// x86-64-v3 (AVX2), and the dynamic loader picks one through an ifunc when
/// the symbol is bound. Both clones compute the same bits: the engine is
/// built with -ffp-contract=off, so the v3 clone has no fused multiply-add
/// either (CI searches the library's code for any), and every loop that
/// runs in vector lanes holds independent channels or samples, whatever the
/// lane count.
///
/// Only what is inlined into a clone is compiled for its target. Cloning
/// gives each helper of the marked function two callers, and GCC then
/// leaves the helpers it used to inline out of line, in baseline code that
/// both clones call; `flatten` inlines them into each clone again. A callee
/// in another file cannot be inlined, so the mark goes on the function that
/// holds the loop (the IIR kernels themselves, not the IirFilter wrappers
/// that call them).
///
/// Defined only where it works and helps:
/// - GCC on x86-64 ELF with glibc: the ifunc needs the GNU dynamic loader,
///   so not on i686 or MinGW (the 32-bit Windows DLL keeps its SSE2
///   kernels), ARM, Mach-O or WebAssembly. Clang 14 refuses `flatten` with
///   `target_clones`, and for a member function wants the mark on every
///   declaration, headers included, or the callers in other files do not
///   link: its builds (ci-clang, fuzz) have one copy, checked against the
///   GCC library's bytes.
/// - not when the whole build already targets AVX2 (-march=x86-64-v3 or
///   native): the default clone would already be that code.
/// - not under ThreadSanitizer: it instruments the resolvers, which the
///   loader runs before the sanitizer's runtime exists, and the program
///   dies before main. AddressSanitizer's runtime copes, so the asan build
///   checks the clone its machine runs.
/// - not when VORNI_NO_DISPATCH is defined, for a build that must run one
///   code path only.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    defined(__GLIBC__) && !defined(__AVX2__) && !defined(__SANITIZE_THREAD__) &&          \
    !defined(VORNI_NO_DISPATCH)
#define VORNI_DISPATCH __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#else
#define VORNI_DISPATCH
#endif

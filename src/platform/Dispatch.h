// The engine's hot loops in two builds, chosen once at load time by CPU.
#pragma once

#include <atomic>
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
#define VORNI_DISPATCHED 1
#else
#define VORNI_DISPATCH
#endif

/// A kernel written for AVX (four doubles in one register) does not come
/// out of cloning: the clones share one source, and no macro tells the
/// preprocessor which of them it compiles. Such a kernel is written
/// beside its SSE2 form, as a function of its own marked VORNI_AVX, in
/// code under `#if defined(VORNI_AVX_CODE)`, and the caller takes it when
/// AvxRuns() says the CPU runs it.
/// - In a build that targets AVX throughout, VORNI_AVX_CODE is defined,
///   VORNI_AVX is empty and AvxRuns() is a constant true: the AVX form is
///   the only one that runs.
/// - Where VORNI_DISPATCH clones, the AVX form is compiled for x86-64-v3
///   alone, and AvxRuns() asks the CPU what the loader asked it when it
///   chose the clones, so the v3 clone takes the AVX form and the baseline
///   clone the SSE2 one. The question is a load and a bit test, asked once
///   per call of the dispatched function, never per sample. The function
///   the caller calls is noinline: `flatten` would otherwise copy the AVX
///   form into the v3 clone beside the copy the baseline clone calls.
/// - Elsewhere VORNI_AVX_CODE is not defined, AvxRuns() is a constant
///   false, and only the SSE2 (or plain) form exists.
#if defined(__AVX__)
#define VORNI_AVX_CODE 1
#define VORNI_AVX
namespace vorni {
constexpr bool AvxRuns() noexcept { return true; }
}  // namespace vorni
#elif defined(VORNI_DISPATCHED)
#define VORNI_AVX_CODE 1
#define VORNI_AVX __attribute__((target("arch=x86-64-v3")))
/// Where the v3 clone can run either form of a kernel, the tests run both
/// on one machine: avxFormsAllowed at false (tests/support/KernelForm.cpp
/// sets it from the test's environment, before any kernel runs) makes
/// AvxRuns() answer false, so the SSE2 forms run on a CPU that has AVX2
/// too. The library itself never writes it.
#define VORNI_KERNEL_FORMS_SELECTABLE 1
namespace vorni {
extern std::atomic<bool> avxFormsAllowed;
inline bool AvxRuns() noexcept {
  return avxFormsAllowed.load(std::memory_order_relaxed) && __builtin_cpu_supports("x86-64-v3");
}
}  // namespace vorni
#else
namespace vorni {
constexpr bool AvxRuns() noexcept { return false; }
}  // namespace vorni
#endif

/// The same for a kernel written for AVX-512 (eight doubles in one
/// register), beside its AVX form: VORNI_AVX512_CODE where it exists,
/// VORNI_AVX512 on its definition, Avx512Runs() on the caller's side.
/// Where VORNI_DISPATCH clones, it is compiled for x86-64-v4 alone and the
/// v3 clone takes it when the CPU has AVX-512 (F, DQ, BW, VL); in a build
/// that targets AVX-512 throughout it is the form that runs. The tests'
/// switch holds it back too (avx512FormsAllowed at false, the AVX form
/// runs), so that one machine tests all three forms.
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512BW__) && defined(__AVX512VL__)
#define VORNI_AVX512_CODE 1
#define VORNI_AVX512
namespace vorni {
constexpr bool Avx512Runs() noexcept { return true; }
}  // namespace vorni
#elif defined(VORNI_DISPATCHED)
#define VORNI_AVX512_CODE 1
#define VORNI_AVX512 __attribute__((target("arch=x86-64-v4")))
namespace vorni {
extern std::atomic<bool> avx512FormsAllowed;
inline bool Avx512Runs() noexcept {
  return AvxRuns() && avx512FormsAllowed.load(std::memory_order_relaxed) && __builtin_cpu_supports("x86-64-v4");
}
}  // namespace vorni
#else
namespace vorni {
constexpr bool Avx512Runs() noexcept { return false; }
}  // namespace vorni
#endif

/// On the helpers that take or return lane vectors (the power function's
/// kernels, DoubleDouble.h's error-free steps): always inlined, so that
/// each is compiled for its caller's target. An out-of-line copy is
/// baseline code, and baseline code takes four-lane (32-byte) vectors by
/// another calling convention than an AVX caller passes them in; an
/// unoptimised build would otherwise leave such calls out of line.
#if defined(__GNUC__)
#define VORNI_LANE_INLINE [[gnu::always_inline]] inline
#define VORNI_LANE_LAMBDA __attribute__((always_inline))
#else
#define VORNI_LANE_INLINE inline
#define VORNI_LANE_LAMBDA
#endif

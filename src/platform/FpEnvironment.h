// The floating-point environment the engine computes in, whatever the host's.
#pragma once

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#include <xmmintrin.h>
#define VORNI_FP_ENVIRONMENT_MXCSR 1
#endif

namespace vorni {

#if defined(VORNI_FP_ENVIRONMENT_MXCSR)

/// Holds the SSE control register at the IEEE default modes for its
/// lifetime and gives the caller back its own value, status flags included,
/// when it ends. Every exported function that computes in floating point
/// opens with one.
///
/// The engine's bytes are defined under round-to-nearest with gradual
/// underflow, and it reads NaN and out-of-range samples on purpose. A host
/// may have left the register otherwise: rounding toward zero or
/// flush-to-zero change the bytes, unmasked exceptions trap at the first NaN
/// sample. The register is read and written directly rather than through
/// <cfenv>, which on Windows goes through the C runtime and also touches the
/// x87 control word.
///
/// One read and two writes, unconditionally: on the AMD EPYC measured the
/// read is the dear part (about 5 ns, a write under 1), so skipping a write
/// when the modes already are the default saved nothing and the second read
/// it needs made the guard slower (bench/FpEnvironmentBench.cpp).
class FpEnvironmentGuard {
 public:
  /// Round to nearest, all six exceptions masked, flush-to-zero and
  /// denormals-are-zero off, no flag raised.
  static constexpr unsigned int engineControl = 0x1F80u;

  FpEnvironmentGuard() noexcept : callerControl(_mm_getcsr()) { _mm_setcsr(engineControl); }
  ~FpEnvironmentGuard() { _mm_setcsr(callerControl); }
  FpEnvironmentGuard(const FpEnvironmentGuard&) = delete;
  FpEnvironmentGuard& operator=(const FpEnvironmentGuard&) = delete;

 private:
  unsigned int callerControl;
};

#else

/// Without SSE (the ARM builds to come) nothing is guarded yet: the same
/// modes live in FPCR there, and until it is saved and set like MXCSR the
/// host must call with the default environment. WebAssembly needs no
/// guard: its one environment is round to nearest with gradual underflow
/// and no traps, and no code can change it.
class FpEnvironmentGuard {
 public:
  FpEnvironmentGuard() noexcept {}
  ~FpEnvironmentGuard() {}
  FpEnvironmentGuard(const FpEnvironmentGuard&) = delete;
  FpEnvironmentGuard& operator=(const FpEnvironmentGuard&) = delete;
};

#endif

}  // namespace vorni

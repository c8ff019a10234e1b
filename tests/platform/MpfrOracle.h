// MPFR as the oracle of the maths tests: each function rounds the exact
// result once to a 53-bit double with the exponent range of IEEE double
// (emin/emax set, subnormals by mpfr_subnormalize), which is by definition
// the correctly rounded result the engine must return.
#pragma once

#include <mpfr.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace vorni::test {

inline double Magnitude(double v) { return v < 0.0 ? -v : v; }

class MpfrOracle {
 public:
  MpfrOracle() {
    // Double's range in MPFR's convention (significand in [1/2, 1)).
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_inits2(53, x, y, r, static_cast<mpfr_ptr>(nullptr));
  }
  ~MpfrOracle() { mpfr_clears(x, y, r, static_cast<mpfr_ptr>(nullptr)); }
  MpfrOracle(const MpfrOracle&) = delete;
  MpfrOracle& operator=(const MpfrOracle&) = delete;

  double Pow(double a, double b) { return Binary(mpfr_pow, a, b); }
  double Hypot(double a, double b) { return Binary(mpfr_hypot, a, b); }
  double Exp(double a) { return Unary(mpfr_exp, a); }
  double Sin(double a) { return Unary(mpfr_sin, a); }
  double Cos(double a) { return Unary(mpfr_cos, a); }
  double Tan(double a) { return Unary(mpfr_tan, a); }

 private:
  using UnaryFn = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
  using BinaryFn = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);

  double Unary(UnaryFn fn, double a) {
    mpfr_set_d(x, a, MPFR_RNDN);  // exact: same precision
    int t = fn(r, x, MPFR_RNDN);
    t = mpfr_subnormalize(r, t, MPFR_RNDN);
    return mpfr_get_d(r, MPFR_RNDN);
  }
  double Binary(BinaryFn fn, double a, double b) {
    mpfr_set_d(x, a, MPFR_RNDN);
    mpfr_set_d(y, b, MPFR_RNDN);
    int t = fn(r, x, y, MPFR_RNDN);
    t = mpfr_subnormalize(r, t, MPFR_RNDN);
    return mpfr_get_d(r, MPFR_RNDN);
  }

  mpfr_t x;
  mpfr_t y;
  mpfr_t r;
};

/// Relative error of an approximation (hi + lo) * 2^exponent of a value
/// that MPFR computes at 300 bits; used to check the error bounds that the
/// fast paths' rounding tests rely on.
class ErrorMeter {
 public:
  ErrorMeter() { mpfr_inits2(300, a, b, t, static_cast<mpfr_ptr>(nullptr)); }
  ~ErrorMeter() { mpfr_clears(a, b, t, static_cast<mpfr_ptr>(nullptr)); }
  ErrorMeter(const ErrorMeter&) = delete;
  ErrorMeter& operator=(const ErrorMeter&) = delete;

  /// |approx - exact| / |exact| as a double, where exact = fn(x) at 300 bits
  /// (fn as an mpfr function of one argument).
  template <typename Fn>
  double Relative(Fn fn, double x, double hi, double lo, long exponent) {
    mpfr_set_d(t, x, MPFR_RNDN);
    fn(b, t, MPFR_RNDN);
    return Against(hi, lo, exponent);
  }
  /// Same with the exact value already in Exact().
  double Against(double hi, double lo, long exponent) {
    mpfr_set_d(a, hi, MPFR_RNDN);
    mpfr_add_d(a, a, lo, MPFR_RNDN);
    mpfr_mul_2si(a, a, exponent, MPFR_RNDN);
    mpfr_sub(a, a, b, MPFR_RNDN);
    mpfr_div(a, a, b, MPFR_RNDN);
    return Magnitude(mpfr_get_d(a, MPFR_RNDN));
  }
  mpfr_ptr Exact() { return b; }
  mpfr_ptr Scratch() { return t; }

 private:
  mpfr_t a;
  mpfr_t b;
  mpfr_t t;
};

/// How close f's exact value lies to a midpoint between two doubles, in ulps
/// (0 to 1/2), from MPFR at 200 bits: the smallest are the hard cases that
/// a too optimistic rounding test would get wrong.
class MidpointDistance {
 public:
  MidpointDistance() { mpfr_inits2(200, v, t, u, static_cast<mpfr_ptr>(nullptr)); }
  ~MidpointDistance() { mpfr_clears(v, t, u, static_cast<mpfr_ptr>(nullptr)); }
  MidpointDistance(const MidpointDistance&) = delete;
  MidpointDistance& operator=(const MidpointDistance&) = delete;

  /// fn takes (result, x, y) at 200 bits; 1 for results outside the normal
  /// range, which are not searched.
  template <typename Fn>
  double Of(Fn fn, double x, double y) {
    mpfr_set_d(t, x, MPFR_RNDN);
    mpfr_set_d(u, y, MPFR_RNDN);
    fn(v, t, u);
    if (mpfr_zero_p(v) || !mpfr_number_p(v)) return 1.0;
    const long e = mpfr_get_exp(v);
    if (e < -1020 || e > 1023) return 1.0;
    mpfr_abs(v, v, MPFR_RNDN);
    mpfr_mul_2si(v, v, 53 - e, MPFR_RNDN);  // [2^52, 2^53): one ulp is 1
    mpfr_frac(v, v, MPFR_RNDN);
    mpfr_sub_d(v, v, 0.5, MPFR_RNDN);
    return Magnitude(mpfr_get_d(v, MPFR_RNDN));
  }

 private:
  mpfr_t v;
  mpfr_t t;
  mpfr_t u;
};

/// log2 and log of a double through MPFR, so that the tests run no C
/// runtime maths at all (log2 only for printing, log only for choosing
/// arguments).
inline double MpfrLog(double v, bool base2 = false) {
  mpfr_t a;
  mpfr_init2(a, 53);
  mpfr_set_d(a, v, MPFR_RNDN);
  if (base2) {
    mpfr_log2(a, a, MPFR_RNDN);
  } else {
    mpfr_log(a, a, MPFR_RNDN);
  }
  const double r = mpfr_get_d(a, MPFR_RNDN);
  mpfr_clear(a);
  return r;
}
inline double Log2(double v) { return MpfrLog(v, true); }

/// Same result bit for bit, every NaN counting as the same.
inline bool SameDouble(double a, double b) {
  if (a != a && b != b) return true;
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

/// The seed of every random sweep: VORNI_MATHS_SEED when set (decimal or
/// 0x hexadecimal), otherwise a fixed one, so that a failure can be replayed.
inline uint64_t SweepSeed() {
  const char* text = std::getenv("VORNI_MATHS_SEED");
  if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 0);
  return 0x5eed0f0a7a11ULL;
}

/// Arguments per sweep: VORNI_MATHS_SWEEP_COUNT when set, else a million in
/// optimised builds and a tenth of that in unoptimised ones (the accurate
/// path is slow at -O0).
inline uint64_t SweepCount() {
  const char* text = std::getenv("VORNI_MATHS_SWEEP_COUNT");
  if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 0);
#ifdef NDEBUG
  return 1000000;
#else
  return 100000;
#endif
}

/// Random arguments: uniform in a range, log-uniform by binade, or any
/// finite bit pattern.
class ArgumentSource {
 public:
  explicit ArgumentSource(uint64_t salt) : engine(SweepSeed() ^ (salt * 0x9e3779b97f4a7c15ULL)) {}

  /// Uniform in [lo, hi].
  double Uniform(double lo, double hi) {
    const double u = static_cast<double>(engine() >> 11) * 0x1p-53;
    return lo + (hi - lo) * u;
  }
  /// A random significand in a random binade [2^e, 2^(e+1)), minExp <= e < maxExp.
  double LogUniform(int minExp, int maxExp) {
    const uint64_t span = static_cast<uint64_t>(maxExp - minExp);
    const int e = minExp + static_cast<int>(engine() % span);
    const uint64_t fraction = engine() & 0x000fffffffffffffULL;
    if (e < -1022) {
      // subnormal binade: the leading bit sits below 2^-1022
      const int shift = -1022 - e;
      if (shift > 52) return 0x1p-1074;  // below the smallest binade
      const uint64_t m = (0x0010000000000000ULL | fraction) >> shift;
      return std::bit_cast<double>(m);
    }
    return std::bit_cast<double>((static_cast<uint64_t>(e + 1023) << 52) | fraction);
  }
  /// Any finite double, sign included.
  double AnyFinite() {
    for (;;) {
      const uint64_t bits = engine();
      if (((bits >> 52) & 0x7ff) != 0x7ff) return std::bit_cast<double>(bits);
    }
  }
  bool Coin() { return (engine() & 1u) != 0; }
  uint64_t Next() { return engine(); }

 private:
  std::mt19937_64 engine;
};

}  // namespace vorni::test

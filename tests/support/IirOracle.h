// The IIR recurrences the kernels' tests hold the engine to, written from
// their definition in plain scalar code, apart from the engine's own step
// templates: the transposed direct form II, each product rounded, then the
// sums left to right.
#pragma once

#include <cfloat>
#include <cstddef>

namespace vorni::oracle {

/// One second-order section's taps, divided by its a0.
struct Section {
  double b0, b1, b2, a1, a2;

  /// From six taps in the kit's layout, b0 b1 b2 a0 a1 a2.
  static Section FromKit(const double* t) {
    return {t[0] / t[3], t[1] / t[3], t[2] / t[3], t[4] / t[3], t[5] / t[3]};
  }

  /// One sample through the section, delay line (d0, d1).
  double Step(double& d0, double& d1, double x) const {
    const double y = b0 * x + d0;
    d0 = b1 * x + d1 - a1 * y;
    d1 = b2 * x - a2 * y;
    return y;
  }
};

/// One sample through a direct form of order n: taps b[0..n] and a[0..n]
/// divided by a0 (a[0] unread), delay line d[0..n-1]; order 0 is a gain.
inline double DirectFormStep(const double* b, const double* a, double* d, std::size_t n, double x) {
  if (n == 0) return b[0] * x;
  const double y = b[0] * x + d[0];
  for (std::size_t k = 0; k + 1 < n; ++k) d[k] = b[k + 1] * x + d[k + 1] - a[k + 1] * y;
  d[n - 1] = b[n] * x - a[n] * y;
  return y;
}

/// Rounded to float as a float block stores a filter's output: beyond the
/// float range, the largest float of that sign; NaN stays NaN.
inline float NarrowClamped(double v) {
  const double top = static_cast<double>(FLT_MAX);
  return static_cast<float>(v > top ? top : v < -top ? -top : v);
}

}  // namespace vorni::oracle

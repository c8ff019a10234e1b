// The one door through which the engine reaches transcendental maths.
// Nothing else in the engine may call the C runtime's maths functions: their
// last bit differs between platforms, and a one-ulp change in a filter
// coefficient changes every later sample.
#pragma once

#include <cmath>

namespace vorni {

// For now these forward to the C runtime; they are replaced by correctly
// rounded implementations of the engine's own, identical on every target.
[[nodiscard]] inline double Pow(double x, double y) noexcept { return std::pow(x, y); }
[[nodiscard]] inline double Exp(double x) noexcept { return std::exp(x); }
[[nodiscard]] inline double Sin(double x) noexcept { return std::sin(x); }
[[nodiscard]] inline double Cos(double x) noexcept { return std::cos(x); }
[[nodiscard]] inline double Tan(double x) noexcept { return std::tan(x); }
[[nodiscard]] inline double Hypot(double x, double y) noexcept { return std::hypot(x, y); }

// Square root and floor are exact IEEE operations; the builtins compile to
// the SSE2 instruction with -fno-math-errno, never to a library call.
[[nodiscard]] inline double Sqrt(double x) noexcept { return __builtin_sqrt(x); }
[[nodiscard]] inline double Floor(double x) noexcept { return __builtin_floor(x); }

}  // namespace vorni

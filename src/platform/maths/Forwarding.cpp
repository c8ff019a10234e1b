// Temporary: forwards the functions not yet implemented here.
#include <cmath>

#include "platform/Maths.h"

namespace vorni {
double Pow(double x, double y) noexcept { return std::pow(x, y); }
void PowBlock(const double* bases, double exponent, double* out, uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i) out[i] = Pow(bases[i], exponent);
}
double Sin(double x) noexcept { return std::sin(x); }
double Cos(double x) noexcept { return std::cos(x); }
double Tan(double x) noexcept { return std::tan(x); }
double Hypot(double x, double y) noexcept { return std::hypot(x, y); }
}  // namespace vorni

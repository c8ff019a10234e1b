// Temporary: forwards the functions not yet implemented here.
#include <cmath>

#include "platform/Maths.h"

namespace vorni {
double Sin(double x) noexcept { return std::sin(x); }
double Cos(double x) noexcept { return std::cos(x); }
double Tan(double x) noexcept { return std::tan(x); }
}  // namespace vorni

// Levels between their units: decibels and percent to linear factors. Every
// stage that turns a level into a factor comes here, so each conversion is
// rounded the same way everywhere.
#pragma once

#include "platform/Maths.h"

namespace vorni {

/// A level in dB as a linear amplitude factor, 10^(dB · 0.05). The product
/// with 0.05 is formed in double; callers that keep a float factor round
/// the result once.
[[nodiscard]] inline double DecibelsToGain(double dB) noexcept { return Pow(10.0, dB * 0.05); }

/// A percentage as a factor: the exact product with the float nearest 0.01,
/// widened, so that 100 % gives the double nearest 1.00000000149 rather
/// than 1. Callers round it to float where they store it.
[[nodiscard]] inline double PercentToFactor(float percent) noexcept {
  return static_cast<double>(percent) * static_cast<double>(0.01f);
}

}  // namespace vorni

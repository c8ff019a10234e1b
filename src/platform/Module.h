// What the module sets up when it is loaded.
#pragma once

namespace vorni {

/// 2π as the module-wide double that filter design reads: twice the double
/// nearest π, set once by the module's static initialisation.
extern const double twoPi;

}  // namespace vorni

// The constants and tables of the maths functions, generated with MPFR by
// tools/generate_maths_tables.c into platform/MathsTables.inc.
#pragma once

#include <cstdint>

namespace vorni::maths {

#include "platform/MathsTables.inc"

}  // namespace vorni::maths

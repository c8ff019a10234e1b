// e^x, correctly rounded: ExpKernel's double-double value, Ziv's rounding
// test against the kernel's error bound, and the 320-bit accurate path for
// the few arguments the test leaves open and for subnormal results.
#include <limits>

#include "platform/Maths.h"
#include "platform/maths/Accurate.h"
#include "platform/maths/ExpKernel.h"
#include "platform/maths/MultiPrecision.h"

namespace vorni {

namespace maths {

double ExpAccurate(double x) noexcept {
  bool nearMidpoint;
  return MpRound(MpExp(MpFromDouble(x)), nearMidpoint);
}

}  // namespace maths

double Exp(double x) noexcept {
  using namespace maths;
  const uint64_t bits = Bits(x);
  if (IsNonFiniteBits(bits)) {
    if (IsNaNBits(bits)) return x + x;
    return x > 0.0 ? x : 0.0;
  }
  // e^710 > 2^1024 and e^-746 < 2^-1075: overflow and underflow to zero
  if (x > 710.0) return std::numeric_limits<double>::infinity();
  if (x < -746.0) return 0.0;
  const ScaledDoubleDouble e = ExpKernel(x, 0.0);
  double rounded;
  // The pair lies in [0.99, 2.01): scaling by 2^exponent is exact unless the
  // result is subnormal, whose coarser grid the accurate path rounds to.
  if (RoundsSurely(e.hi, e.lo, expKernelError, rounded) &&
      (e.exponent > -1022 || (e.exponent == -1022 && rounded >= 1.0))) {
    return ScaleNormal(rounded, e.exponent);
  }
  return ExpAccurate(x);
}

}  // namespace vorni

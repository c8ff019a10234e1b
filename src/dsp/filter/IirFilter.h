// One channel of IIR filtering over float blocks, computed in double
// precision on one kit IIR state (transposed direct form II):
//   y = b0 x + d[0];  d[k] = b[k+1] x + d[k+1] - a[k+1] y;  d[N-1] = b[N] x - a[N] y.
// Loaded either as a direct form of any order (order 2 runs as one
// second-order section) or as a cascade of second-order sections. The delay
// line carries from block to block. Not thread-safe; the engine drives every
// filter under its parameter lock.
#pragma once

#include <cstdint>

#include "dsp/buffers/DoubleBuffer.h"

namespace vorni {

struct PrimIirState;

class IirFilter {
 public:
  /// Empty filter; with taps, then SetTaps(taps, order, false).
  explicit IirFilter(const double* taps = nullptr, uint32_t order = 0) noexcept;
  ~IirFilter();
  IirFilter(const IirFilter&) = delete;
  IirFilter& operator=(const IirFilter&) = delete;

  /// Loads a direct form of the given order from 2·order + 2 taps
  /// (b0..bN, a0..aN); order 2 runs as a one-section cascade. keepState
  /// carries the current delay line over (only meaningful for an unchanged
  /// order); otherwise it starts from zeros. Null taps or order 0: nothing
  /// changes. False when memory is refused; the filter then stays as it was.
  [[nodiscard]] bool SetTaps(const double* taps, uint32_t order, bool keepState) noexcept;
  /// Loads a cascade of `sections` second-order sections (b0 b1 b2 a0 a1 a2
  /// each) from a zero delay line. Null or 0 sections: nothing changes.
  [[nodiscard]] bool SetBiquads(const double* taps, uint32_t sections) noexcept;
  /// Zeroes the delay line, if coefficients are loaded.
  void Reset() noexcept;
  /// Grows the work buffers so that blocks of up to maxLength samples need
  /// no allocation. False when memory is refused.
  [[nodiscard]] bool Prepare(uint32_t maxLength) noexcept;
  /// Filters length samples from src into dst (which may be src) and
  /// advances the delay line. Unloaded filter: dst is not written. The work
  /// buffers grow to exactly the longest block seen; should that growth be
  /// refused (never after a Prepare covering length), dst is not written.
  void Process(uint32_t length, const float* src, float* dst) noexcept;

  /// first.Process(length, src0, dst0) and second.Process(length, src1,
  /// dst1), bit for bit; filters that hold the same taps (the two channels
  /// of one stage) run side by side in vector lanes.
  static void ProcessPair(IirFilter& first, IirFilter& second, uint32_t length, const float* src0,
                          float* dst0, const float* src1, float* dst1) noexcept;

  [[nodiscard]] bool IsReady() const noexcept { return ready; }
  [[nodiscard]] uint32_t Order() const noexcept { return order; }
  /// Copies the delay line (Order() doubles) into delay; for tests.
  void GetDelayLine(double* delay) const noexcept;
  /// Capacity of the widened work buffers; for tests.
  [[nodiscard]] uint32_t WorkCapacity() const noexcept { return inputBuffer.Capacity(); }

 private:
  void Release() noexcept;
  [[nodiscard]] bool StoreTaps(const double* taps, uint32_t count) noexcept;

  PrimIirState* state = nullptr;
  uint32_t order = 0;
  bool ready = false;
  DoubleBuffer taps;  // copy of the coefficients last loaded
  DoubleBuffer inputBuffer;
  DoubleBuffer outputBuffer;
};

}  // namespace vorni

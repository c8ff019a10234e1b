// One channel of IIR filtering over float blocks, computed in double
// precision on one kit IIR state (transposed direct form II):
//   y = b0 x + d[0];  d[k] = b[k+1] x + d[k+1] - a[k+1] y;  d[N-1] = b[N] x - a[N] y.
// Loaded either as a direct form of any order (order 2 runs as one
// second-order section) or as a cascade of second-order sections. The delay
// line carries from block to block. Not thread-safe; the engine drives every
// filter under its parameter lock.
#pragma once

#include <cstdint>
#include <initializer_list>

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
  /// A filter already loaded with the same order (and form) takes the taps
  /// into its own state and allocates nothing.
  [[nodiscard]] bool SetTaps(const double* taps, uint32_t order, bool keepState) noexcept;
  /// Loads a cascade of `sections` second-order sections (b0 b1 b2 a0 a1 a2
  /// each) from a zero delay line. Null or 0 sections: nothing changes. The
  /// same number of sections as loaded already: allocates nothing.
  [[nodiscard]] bool SetBiquads(const double* taps, uint32_t sections) noexcept;
  /// Zeroes the delay line, if coefficients are loaded.
  void Reset() noexcept;
  /// Grows the work buffers so that blocks of up to maxFrameCount samples need
  /// no allocation. False when memory is refused.
  [[nodiscard]] bool Prepare(uint32_t maxFrameCount) noexcept;
  /// Filters frameCount samples from input into output (which may be
  /// input: the block is read whole before it is written) and advances the
  /// delay line. Unloaded filter: output is not written. The work buffers
  /// grow to exactly the longest block seen; should that growth be refused
  /// (never after a Prepare covering frameCount), output is not written.
  void Process(const float* input, float* output, uint32_t frameCount) noexcept;

  /// first.Process(input0, output0, frameCount) and second.Process(input1,
  /// output1, frameCount), bit for bit. The kit decides whether the two run
  /// side by side in vector lanes (they do when both hold the same taps, as
  /// the two channels of one stage do); a filter that is not ready or
  /// cannot hold the block is left to its own Process.
  static void ProcessPair(IirFilter& first, IirFilter& second, const float* input0, float* output0,
                          const float* input1, float* output1, uint32_t frameCount) noexcept;

  /// The most pairs ProcessChainPair takes.
  static constexpr uint32_t maxChainPairs = 16;

  /// ProcessPair(firsts[j], seconds[j]) for j = 0 .. count - 1 in turn, the
  /// first from (input0, input1) into (output0, output1), each further one
  /// in place on the outputs, in one pass, bit for bit, when the kit can
  /// fuse them (1 to maxChainPairs pairs of single sections, each pair
  /// with the same taps); true then. False, with nothing written, when it
  /// cannot: the caller makes the calls.
  [[nodiscard]] static bool ProcessChainPair(IirFilter* const* firsts, IirFilter* const* seconds,
                                             uint32_t count, const float* input0, float* output0,
                                             const float* input1, float* output1,
                                             uint32_t frameCount) noexcept;

  /// Whether first and second are two ready filters of one second-order
  /// section each with the same taps: a pair ProcessChainPair fuses. Holds
  /// until either is loaded again, so that an owner can ask once per load.
  [[nodiscard]] static bool Chainable(const IirFilter& first, const IirFilter& second) noexcept;

  /// ProcessChainPair without its checks, for 1 to maxChainPairs pairs
  /// Chainable took since their last loads, no filter twice, and a
  /// frameCount from 1 to INT32_MAX.
  static void ProcessHeldChain(IirFilter* const* firsts, IirFilter* const* seconds, uint32_t count,
                               const float* input0, float* output0, const float* input1, float* output1,
                               uint32_t frameCount) noexcept;

  /// The states of count pairs of filters, for a kernel of the stage's
  /// own that runs them; false when any filter is not ready for the block.
  [[nodiscard]] static bool ReadyStates(IirFilter* const* firsts, IirFilter* const* seconds, uint32_t count,
                                        uint32_t frameCount, PrimIirState** states0,
                                        PrimIirState** states1) noexcept;

  [[nodiscard]] bool IsReady() const noexcept { return ready; }
  [[nodiscard]] uint32_t Order() const noexcept { return order; }
  /// Copies the delay line (Order() doubles) into delay; for tests.
  void GetDelayLine(double* delay) const noexcept;
  /// Capacity of the widened work buffers; for tests.
  [[nodiscard]] uint32_t WorkCapacity() const noexcept { return inputBuffer.Capacity(); }

 private:
  void Release() noexcept;
  // Every filter loaded, and a block length the kit takes.
  [[nodiscard]] static bool AllReady(std::initializer_list<const IirFilter*> filters,
                                     uint32_t frameCount) noexcept;
  [[nodiscard]] bool StoreTaps(const double* taps, uint32_t count) noexcept;
  [[nodiscard]] bool Reload(const double* newTaps, uint32_t tapCount, bool keepState) noexcept;

  PrimIirState* state = nullptr;
  uint32_t order = 0;
  uint32_t sectionCount = 0;  // 0: one direct form; else a cascade of this many
  bool ready = false;
  DoubleBuffer taps;  // copy of the coefficients last loaded
  DoubleBuffer inputBuffer;
  DoubleBuffer outputBuffer;
};

}  // namespace vorni

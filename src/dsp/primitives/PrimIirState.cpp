// The IIR states: creating them, loading their taps and delay lines.
#include <cstddef>

#include "dsp/primitives/IirState.h"
#include "dsp/primitives/Prim.h"
#include "platform/BitCast.h"
#include "platform/Memory.h"

namespace vorni {

namespace {

// Creates, loads, compares and frees the state of an IIR filter, either one direct form or a
// cascade of second-order sections. A state is a single allocation: the header, rounded up to a
// whole number of doubles, then the b taps, the a taps and the delay line. The init functions
// refuse bad arguments first, then allocate, load taps and delay, and publish the pointer last.
// Later calls check the mark set here before they touch a state.
PrimIirState* NewState(bool cascade, int32_t order, int32_t sections, std::size_t bCount,
                       std::size_t aCount) noexcept {
  std::size_t doubles = bCount + aCount + static_cast<std::size_t>(order);
  std::size_t header = (sizeof(PrimIirState) + sizeof(double) - 1) / sizeof(double) * sizeof(double);
  void* memory = AlignedAllocate(header + doubles * sizeof(double));
  if (memory == nullptr) return nullptr;
  auto* state = static_cast<PrimIirState*>(memory);
  auto* storage = reinterpret_cast<double*>(static_cast<unsigned char*>(memory) + header);
  state->magic = iir::stateMagic;
  state->cascade = cascade;
  state->order = order;
  state->sections = sections;
  state->b = storage;
  state->a = storage + bCount;
  state->delay = storage + bCount + aCount;
  return state;
}

// A null source means silence: the whole delay line becomes zero, both at init and when set later.
void LoadDelay(PrimIirState* state, const double* delay) noexcept {
  for (int32_t k = 0; k < state->order; ++k) state->delay[k] = delay != nullptr ? delay[k] : 0.0;
}

}  // namespace

namespace {

// A direct form's taps are refused when a0 is 0; a cascade's when any
// section's a0 or b0 is.
bool RefusesTaps(bool cascade, int32_t orderOrSections, const double* taps) noexcept {
  // The order + 1 b taps come first, so a0 follows them: for order 2 it is taps[3].
  if (!cascade) return taps[orderOrSections + 1] == 0.0;
  for (int32_t j = 0; j < orderOrSections; ++j) {
    // Six taps to a section: b0, b1, b2, a0, a1, a2.
    const double* t = taps + 6 * j;
    if (t[3] == 0.0 || t[0] == 0.0) return true;
  }
  return false;
}

// Writes the taps into a state of their shape, each divided by its a0.
void LoadTaps(PrimIirState* s, const double* taps) noexcept {
  if (!s->cascade) {
    const auto count = static_cast<std::size_t>(s->order) + 1;
    const double a0 = taps[count];
    for (std::size_t k = 0; k < count; ++k) {
      s->b[k] = taps[k] / a0;
      // a[0] is stored as well, as 1 for a finite a0, so b and a have equal length here.
      s->a[k] = taps[count + k] / a0;
    }
    return;
  }
  for (std::size_t j = 0; j < static_cast<std::size_t>(s->sections); ++j) {
    const double* t = taps + 6 * j;
    const double a0 = t[3];
    s->b[3 * j + 0] = t[0] / a0;
    s->b[3 * j + 1] = t[1] / a0;
    s->b[3 * j + 2] = t[2] / a0;
    // The normalised a0 is dropped in a cascade, leaving five taps of six: section 1 reads taps[6]
    // to taps[11] and fills b[3] to b[5] and a[2] to a[3].
    s->a[2 * j + 0] = t[4] / a0;
    s->a[2 * j + 1] = t[5] / a0;
  }
}

}  // namespace

PrimStatus PrimIirInit(PrimIirState** state, const double* taps, int32_t order,
                       const double* delay) noexcept {
  if (state == nullptr || taps == nullptr) return primNullPointer;
  // Order 0 is accepted: one b, one a and an empty delay line.
  if (order < 0) return primBadOrder;
  if (RefusesTaps(false, order, taps)) return primRefusedTaps;
  const auto count = static_cast<std::size_t>(order) + 1;
  PrimIirState* s = NewState(false, order, 0, count, count);
  // A failed allocation returns the same code as a null argument, and *state is left as it was.
  if (s == nullptr) return primNullPointer;
  LoadTaps(s, taps);
  LoadDelay(s, delay);
  *state = s;
  return primOk;
}

PrimStatus PrimIirInitBiquad(PrimIirState** state, const double* taps, int32_t sections,
                             const double* delay) noexcept {
  if (state == nullptr || taps == nullptr) return primNullPointer;
  if (sections < 1) return primBadOrder;
  if (RefusesTaps(true, sections, taps)) return primRefusedTaps;
  const auto count = static_cast<std::size_t>(sections);
  // Two delay values per section: 3 sections give order 6, with 9 b taps, 6 a taps and 6 delay
  // values.
  PrimIirState* s = NewState(true, 2 * sections, sections, 3 * count, 2 * count);
  if (s == nullptr) return primNullPointer;
  LoadTaps(s, taps);
  LoadDelay(s, delay);
  *state = s;
  return primOk;
}

PrimStatus PrimIirSetTaps(PrimIirState* state, const double* taps) noexcept {
  if (state == nullptr || taps == nullptr) return primNullPointer;
  if (!iir::IsState(state)) return primNotIirState;
  // Checked before anything is written, so refused taps leave the old ones in force. The delay
  // line is kept either way.
  if (RefusesTaps(state->cascade, state->cascade ? state->sections : state->order, taps))
    return primRefusedTaps;
  LoadTaps(state, taps);
  return primOk;
}

// The caller's buffer must hold order values, which for a cascade is twice the number of sections.
PrimStatus PrimIirGetDelayLine(const PrimIirState* state, double* delay) noexcept {
  if (state == nullptr || delay == nullptr) return primNullPointer;
  if (!iir::IsState(state)) return primNotIirState;
  for (int32_t k = 0; k < state->order; ++k) delay[k] = state->delay[k];
  return primOk;
}

PrimStatus PrimIirSetDelayLine(PrimIirState* state, const double* delay) noexcept {
  if (state == nullptr) return primNullPointer;
  if (!iir::IsState(state)) return primNotIirState;
  LoadDelay(state, delay);
  return primOk;
}

namespace iir {

// Equality is by bits, so +0 and -0 count as different and a NaN matches the same NaN.
bool SameTaps(const PrimIirState* s0, const PrimIirState* s1) noexcept {
  if (s0->cascade != s1->cascade || s0->order != s1->order || s0->sections != s1->sections) return false;
  // The taps lie side by side, b then a: compared here rather than through
  // two library calls, which cost more than the comparison for the short
  // sets the lane kernels check on every call.
  const auto count = static_cast<std::size_t>(s0->cascade ? 5 * s0->sections : 2 * (s0->order + 1));
  uint64_t differ = 0;
  // The index runs past the end of b into a: for 3 sections, k from 0 to 8 is b and 9 to 14 is a.
  for (std::size_t k = 0; k < count; ++k) differ |= BitCast<uint64_t>(s0->b[k]) ^ BitCast<uint64_t>(s1->b[k]);
  return differ == 0;
}

LaneShape LaneShapeOf(const PrimIirState* s0, const PrimIirState* s1) noexcept {
  // One state passed twice has a single delay line, so it gets the empty shape, as do states whose
  // taps differ.
  if (s0 == s1 || !SameTaps(s0, s1)) return {};
  if (s0->cascade) return {LaneShape::cascade, s0->sections};
  // Order 0 and orders above maxLaneOrder fall through to the empty shape.
  if (s0->order >= 1 && s0->order <= maxLaneOrder) return {LaneShape::directForm, s0->order};
  return {};
}

PrimStatus CheckPair(int32_t len, const void* src0, const void* dst0, const PrimIirState* state0,
                     const void* src1, const void* dst1, const PrimIirState* state1) noexcept {
  if (src0 == nullptr || dst0 == nullptr || state0 == nullptr || src1 == nullptr ||
      dst1 == nullptr || state1 == nullptr)
    return primNullPointer;
  // Nulls are reported ahead of a bad length, and that ahead of a bad state; a length of 0 is
  // refused.
  if (len < 1) return primBadLength;
  if (!IsState(state0) || !IsState(state1)) return primNotIirState;
  return primOk;
}

}  // namespace iir

PrimStatus PrimIirFree(PrimIirState* state) noexcept {
  if (state == nullptr) return primNullPointer;
  if (!iir::IsState(state)) return primNotIirState;
  // Cleared while the block is still owned, as nothing may write to it after the release.
  state->magic = 0;
  // Taps and delay line lie in the same block, so this one release returns them too.
  AlignedRelease(state);
  return primOk;
}

}  // namespace vorni

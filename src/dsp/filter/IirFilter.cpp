// An IIR filter over float blocks on one kit state: each block is widened
// to double, filtered and rounded back to float, and a new section is made
// before the old state goes so that a refused allocation changes nothing.
#include "dsp/filter/IirFilter.h"

#include <initializer_list>

#include "dsp/primitives/IirState.h"
#include "dsp/primitives/Prim.h"

namespace vorni {

namespace {
// Delay lines up to this order are carried over on the stack; every filter
// of the engine is far below it.
constexpr uint32_t stackDelayOrder = 64;
}  // namespace

IirFilter::IirFilter(const double* initialTaps, uint32_t initialOrder) noexcept {
  if (initialTaps != nullptr) (void)SetTaps(initialTaps, initialOrder, false);
}

IirFilter::~IirFilter() { Release(); }

void IirFilter::Release() noexcept {
  if (state == nullptr) return;
  PrimIirFree(state);
  state = nullptr;
  order = 0;
  sectionCount = 0;
  ready = false;
  (void)taps.Resize(0);  // keeps its storage
}

bool IirFilter::StoreTaps(const double* source, uint32_t count) noexcept {
  if (!taps.Resize(count)) return false;
  PrimCopy64f(count, source, taps.Data());
  return true;
}

bool IirFilter::Reload(const double* newTaps, uint32_t tapCount, bool keepState) noexcept {
  if (PrimIirSetTaps(state, newTaps) != primOk) return false;
  if (!keepState) PrimIirSetDelayLine(state, nullptr);
  return StoreTaps(newTaps, tapCount);
}

bool IirFilter::SetTaps(const double* newTaps, uint32_t newOrder, bool keepState) noexcept {
  if (newTaps == nullptr || newOrder == 0) return true;
  if (newOrder > static_cast<uint32_t>(INT32_MAX / 2 - 1)) return false;
  const uint32_t tapCount = 2 * newOrder + 2;
  // A state of the same shape takes the new taps in place: re-tuning a
  // running filter (a new rate, a new gain) then allocates nothing.
  const uint32_t newSections = newOrder == 2 ? 1 : 0;
  if (ready && order == newOrder && sectionCount == newSections) return Reload(newTaps, tapCount, keepState);

  // Room for the taps copy first, so that nothing can fail once the old
  // state is gone.
  if (taps.Capacity() < tapCount && !taps.Resize(tapCount)) return false;

  // Carry the old delay line over. It has the old order's length; a longer
  // new order (no owner does that) continues from zeros beyond it.
  double stackDelay[stackDelayOrder];
  double* delay = nullptr;
  if (keepState && ready) {
    const uint32_t length = order > newOrder ? order : newOrder;
    delay = length <= stackDelayOrder ? stackDelay : PrimAlloc64f(static_cast<int32_t>(length));
    if (delay == nullptr) return false;
    for (uint32_t k = 0; k < length; ++k) delay[k] = 0.0;
    PrimIirGetDelayLine(state, delay);
  }

  // The new state is made before the old one goes, so that a refused
  // allocation leaves the filter as it was.
  PrimIirState* fresh = nullptr;
  if (newOrder == 2)
    PrimIirInitBiquad(&fresh, newTaps, 1, delay);
  else
    PrimIirInit(&fresh, newTaps, static_cast<int32_t>(newOrder), delay);
  if (delay != nullptr && delay != stackDelay) PrimFree(delay);
  if (fresh == nullptr) return false;

  Release();
  state = fresh;
  order = newOrder;
  sectionCount = newSections;
  ready = true;
  return StoreTaps(newTaps, tapCount);
}

bool IirFilter::SetBiquads(const double* newTaps, uint32_t sections) noexcept {
  if (newTaps == nullptr || sections == 0) return true;
  if (sections > static_cast<uint32_t>(INT32_MAX / 6)) return false;
  const uint32_t tapCount = 6 * sections;
  if (ready && sectionCount == sections) return Reload(newTaps, tapCount, false);
  if (taps.Capacity() < tapCount && !taps.Resize(tapCount)) return false;
  PrimIirState* fresh = nullptr;
  PrimIirInitBiquad(&fresh, newTaps, static_cast<int32_t>(sections), nullptr);
  if (fresh == nullptr) return false;
  Release();
  state = fresh;
  order = 2 * sections;
  sectionCount = sections;
  ready = true;
  return StoreTaps(newTaps, tapCount);
}

void IirFilter::Reset() noexcept {
  if (taps.Size() != 0) PrimIirSetDelayLine(state, nullptr);
}

bool IirFilter::Prepare(uint32_t maxFrameCount) noexcept {
  return inputBuffer.Reserve(maxFrameCount) && outputBuffer.Reserve(maxFrameCount);
}

void IirFilter::Process(const float* input, float* output, uint32_t frameCount) noexcept {
  if (!ready || frameCount == 0) return;
  if (!inputBuffer.Resize(frameCount) || !outputBuffer.Resize(frameCount)) return;
  PrimConvert32fTo64f(frameCount, input, inputBuffer.Data());
  PrimIir64f(static_cast<int32_t>(frameCount), inputBuffer.Data(), outputBuffer.Data(), state);
  PrimConvert64fTo32f(frameCount, outputBuffer.Data(), output);
}

void IirFilter::ProcessPair(IirFilter& first, IirFilter& second, const float* input0, float* output0,
                            const float* input1, float* output1, uint32_t frameCount) noexcept {
  if (!first.ready || !second.ready || &first == &second || frameCount == 0 ||
      !first.inputBuffer.Resize(frameCount) || !first.outputBuffer.Resize(frameCount) ||
      !second.inputBuffer.Resize(frameCount) || !second.outputBuffer.Resize(frameCount)) {
    first.Process(input0, output0, frameCount);
    second.Process(input1, output1, frameCount);
    return;
  }
  const auto n = static_cast<int32_t>(frameCount);
  // The common shapes widen, filter and narrow in one pass; the rest take
  // the three.
  if (PrimIir32fPair(n, input0, output0, first.state, input1, output1, second.state) == primOk) return;
  PrimConvert32fTo64f(frameCount, input0, first.inputBuffer.Data());
  PrimConvert32fTo64f(frameCount, input1, second.inputBuffer.Data());
  PrimIir64fPair(n, first.inputBuffer.Data(), first.outputBuffer.Data(), first.state,
                 second.inputBuffer.Data(), second.outputBuffer.Data(), second.state);
  PrimConvert64fTo32f(frameCount, first.outputBuffer.Data(), output0);
  PrimConvert64fTo32f(frameCount, second.outputBuffer.Data(), output1);
}

bool IirFilter::AllReady(std::initializer_list<const IirFilter*> filters, uint32_t frameCount) noexcept {
  for (const IirFilter* filter : filters)
    if (!filter->ready) return false;
  return frameCount != 0 && frameCount <= static_cast<uint32_t>(INT32_MAX);
}

bool IirFilter::ReadyStates(IirFilter* const* firsts, IirFilter* const* seconds, uint32_t count,
                            uint32_t frameCount, PrimIirState** states0, PrimIirState** states1) noexcept {
  for (uint32_t j = 0; j < count; ++j) {
    if (!AllReady({firsts[j], seconds[j]}, frameCount)) return false;
    states0[j] = firsts[j]->state;
    states1[j] = seconds[j]->state;
  }
  return true;
}

bool IirFilter::ProcessChainPair(IirFilter* const* firsts, IirFilter* const* seconds, uint32_t count,
                                 const float* input0, float* output0, const float* input1, float* output1,
                                 uint32_t frameCount) noexcept {
  if (count == 0 || count > maxChainPairs) return false;
  PrimIirState* states0[maxChainPairs];
  PrimIirState* states1[maxChainPairs];
  if (!ReadyStates(firsts, seconds, count, frameCount, states0, states1)) return false;
  return PrimIir32fChainPair(static_cast<int32_t>(frameCount), input0, output0, input1, output1, states0,
                             states1, static_cast<int32_t>(count)) == primOk;
}

bool IirFilter::Chainable(const IirFilter& first, const IirFilter& second) noexcept {
  return first.ready && second.ready && iir::ChainsAsPair(first.state, second.state);
}

void IirFilter::ProcessHeldChain(IirFilter* const* firsts, IirFilter* const* seconds, uint32_t count,
                                 const float* input0, float* output0, const float* input1, float* output1,
                                 uint32_t frameCount) noexcept {
  PrimIirState* states0[maxChainPairs];
  PrimIirState* states1[maxChainPairs];
  for (uint32_t j = 0; j < count; ++j) {
    states0[j] = firsts[j]->state;
    states1[j] = seconds[j]->state;
  }
  iir::RunChainPair(static_cast<int32_t>(frameCount), input0, output0, input1, output1, states0, states1,
                    static_cast<int32_t>(count));
}

void IirFilter::GetDelayLine(double* delay) const noexcept {
  if (state != nullptr) PrimIirGetDelayLine(state, delay);
}

}  // namespace vorni

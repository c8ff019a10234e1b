// The tool's high-pass before the engine, for the JavaScript side of the
// module (the page renders a file as the tool does): the same code, so the
// same doubles in the same order. Not part of the engine's interface.
#include <cstdint>
#include <new>

#include "DcFilter.h"

namespace {

struct Filter {
  std::uint32_t rate;
  std::uint32_t channels;
  vorni::cli::DcFilter filter{rate, channels};
};

}  // namespace

extern "C" {

void* vorni_dc_filter_create(std::uint32_t sampleRate, std::uint32_t channels) {
  if (sampleRate == 0 || channels == 0) return nullptr;
  return new (std::nothrow) Filter{sampleRate, channels};
}

void vorni_dc_filter_destroy(void* filter) { delete static_cast<Filter*>(filter); }

void vorni_dc_filter_process(void* filter, float* frames, std::uint32_t frameCount) {
  static_cast<Filter*>(filter)->filter.Process(frames, frameCount);
}

// Back to the state of a new filter.
void vorni_dc_filter_reset(void* filter) {
  Filter& f = *static_cast<Filter*>(filter);
  f.filter = vorni::cli::DcFilter(f.rate, f.channels);
}

double vorni_dc_filter_corner_hz() { return vorni::cli::dcFilterCornerHz; }

std::uint32_t vorni_dc_filter_minimum_rate_hz() { return vorni::cli::dcFilterMinimumRateHz; }
}

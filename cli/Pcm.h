// Sample layouts as the engine takes them, and conversions between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorni::cli {

/// One interleaved sample layout in the engine's terms: little-endian,
/// signed integers except 8-bit (unsigned, offset 128), IEEE float of 4 or 8
/// bytes.
struct SampleLayout {
  bool isFloat = false;
  std::uint32_t bits = 16;  // 8, 16, 24, 32 for integers; 32 or 64 for float

  [[nodiscard]] std::size_t BytesPerSample() const { return bits / 8u; }
  [[nodiscard]] std::uint32_t EngineSampleFormat() const { return isFloat ? 1u : 0u; }
  /// "s16", "u8", "f32", ...
  [[nodiscard]] std::string Name() const;
  bool operator==(const SampleLayout&) const = default;
};

/// Parses "u8", "s8" (same layout as u8 for the engine), "s16", "s24", "s32",
/// "f32", "f64". Returns false for anything else.
bool ParseLayout(const std::string& text, SampleLayout& layout);

/// Converts sampleCount samples from one layout to another. Integer to
/// integer is exact when widening (the value is shifted up) and truncates the
/// low bits when narrowing; integer to float divides by 2^(bits-1) exactly;
/// float to integer rounds to nearest and clips.
void ConvertSamples(const std::uint8_t* in, SampleLayout from, std::uint8_t* out, SampleLayout to,
                    std::size_t sampleCount);

/// Triangular (TPDF) dither of two least significant bits peak to peak: the
/// sum of two uniform values, which makes the rounding error independent of
/// the signal (no distortion, no offset) at the cost of a little flat noise.
/// Seeded, so that a file's output is the same on every run.
class TpdfDither {
 public:
  /// keepExact: a sample on the output's grid to within 2^-10 of a step
  /// (digital silence, or a sample the chain passed through) is rounded,
  /// undithered: there is no rounding error there worth decorrelating. The draws go on all the same,
  /// so that which samples are exact changes no other sample's noise.
  explicit TpdfDither(bool keepExactSamples = false) : keepExact(keepExactSamples) {}
  [[nodiscard]] bool KeepsExact() const { return keepExact; }
  /// In least significant bits, from -1 to 1.
  double Next() {
    return Uniform() + Uniform() - 1.0;
  }
  /// count values, the same as count calls of Next, and the state they
  /// leave.
  void Fill(double* out, std::size_t count);

 private:
  // The generator's step is linear in the bits of the state, so a state
  // some steps on is its bytes' contributions, read from tables, combined.
  static constexpr std::size_t lanes = 8;
  static constexpr std::uint32_t Step(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  static std::uint32_t Jump(std::uint32_t x);
  double Uniform() {
    // xorshift32: fast, and plenty for noise that only has to be white.
    state = Step(state);
    return static_cast<double>(state) / 4294967296.0;
  }
  std::uint32_t state = 0x9E3779B9u;
  bool keepExact;
};

/// Writes float samples in layout `to`: rounded to nearest and clipped for
/// integers, with dither added first where given and `to` is an integer
/// layout of 24 bits or fewer (at 32 bits float's own precision is coarser).
/// Returns how many are at full scale as written (CountFullScale).
std::size_t EncodeFloats(const float* in, std::uint8_t* out, SampleLayout to, std::size_t sampleCount,
                         TpdfDither* dither);

/// How many samples are at or beyond full scale: the lowest or highest code
/// of an integer layout, a magnitude above 1 in a float one.
std::size_t CountFullScale(const std::uint8_t* in, SampleLayout layout, std::size_t sampleCount);

/// Reads sampleCount samples as doubles with the engine's scale (full scale
/// is 1.0), for measurement.
void SamplesToDouble(const std::uint8_t* in, SampleLayout layout, double* out,
                     std::size_t sampleCount);

/// Reverses the bytes of each sample in place (big-endian files).
void SwapSampleBytes(std::uint8_t* data, std::size_t bytesPerSample, std::size_t sampleCount);

}  // namespace vorni::cli

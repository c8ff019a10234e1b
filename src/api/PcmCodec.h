// Conversion between the caller's interleaved PCM and the engine's two
// float channel arrays.
#pragma once

#include <cstdint>

namespace vorni {

/// How one buffer's bytes are laid out, worked out once per buffer.
struct PcmLayout {
  uint32_t bytesPerSample = 0;  // the container: (bitsPerSample + 7) / 8
  uint32_t frameBytes = 0;      // bytesPerSample × channelCount
  bool isFloat = false;         // IEEE float of 4 or 8 bytes
  bool isMono = false;
  bool supported = false;       // false: the buffer must be left untouched
};

/// The layout of a buffer. Unsupported (left untouched): a frame size of 0,
/// one that does not fit in 32 bits, more than 64 bits per sample, and a
/// float container other than 4 or 8 bytes.
[[nodiscard]] PcmLayout DescribePcm(uint32_t channelCount, uint32_t sampleFormat,
                                    uint32_t bitsPerSample) noexcept;

/// Decodes `frames` frames into left and right and adds the anti-denormal
/// offset, advancing `denormalPhase` by one per frame (wrapping at 256).
/// Mono puts its one sample in both channels; with more than two channels,
/// channels 0 and 1 are read. Non-finite float input decodes as 0.
void DecodePcm(const PcmLayout& layout, const unsigned char* buffer, uint32_t frames, float* left,
               float* right, uint8_t& denormalPhase) noexcept;

/// Encodes left and right (mono: their average) back into the buffer,
/// clipping integer containers to their range. Only channels 0 and 1 of a
/// frame are written.
void EncodePcm(const PcmLayout& layout, unsigned char* buffer, uint32_t frames, const float* left,
               const float* right) noexcept;

}  // namespace vorni

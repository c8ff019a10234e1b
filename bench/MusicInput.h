// Music-like stereo input for the benchmarks, fresh on every iteration.
//
// A block fed again and again lets the branch predictor learn its signs and
// levels, and a stage that branches on them (the exciter's sign, the
// envelopes' attack or release) then looks several times faster than it is
// inside the chain. So every benchmark takes its next block from a long
// loop of this signal: a 55 Hz bass tone pulsing at 2 Hz, four tones (220,
// 330, 1760, 5274 Hz) under a slow tremolo, and independent noise per
// channel (white noise through a gentle lowpass, so it leans towards the
// bass as music does); left and right mix the tones differently, so the
// side signal is not zero. About -1 dBFS peak. Deterministic: a fixed seed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace vorni::bench {

class MusicInput {
 public:
  /// A loop of loopFrames stereo frames (default about 6 s at 44.1 kHz).
  explicit MusicInput(size_t loopFrames = size_t{1} << 18) : left(loopFrames), right(loopFrames) {
    std::mt19937 random(20261224u);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double rate = 44100.0, twoPi = 6.283185307179586;
    double pinkL = 0.0, pinkR = 0.0;
    for (size_t i = 0; i < loopFrames; ++i) {
      const double t = static_cast<double>(i) / rate;
      const double bass = std::sin(twoPi * 55.0 * t) * 0.5 * (1.0 - std::cos(twoPi * 2.0 * t));
      const double tremolo = 1.0 - 0.6 * 0.5 * (1.0 - std::cos(twoPi * 0.7 * t));
      const double t220 = std::sin(twoPi * 220.0 * t), t330 = std::sin(twoPi * 330.0 * t);
      const double t1760 = std::sin(twoPi * 1760.0 * t), t5274 = std::sin(twoPi * 5274.0 * t);
      pinkL = 0.97 * pinkL + 0.03 * noise(random);
      pinkR = 0.97 * pinkR + 0.03 * noise(random);
      const double l = 0.45 * bass + tremolo * (0.2 * t220 + 0.12 * t330 + 0.06 * t5274) + 2.0 * pinkL;
      const double r = 0.45 * bass + tremolo * (0.12 * t220 + 0.15 * t1760 + 0.06 * t5274) + 2.0 * pinkR;
      left[i] = static_cast<float>(0.8 * l);
      right[i] = static_cast<float>(0.8 * r);
    }
  }

  /// Copies the next frameCount frames of the loop (wrapping) into left and
  /// right arrays.
  void Next(float* outLeft, float* outRight, size_t frameCount) {
    for (size_t done = 0; done < frameCount;) {
      const size_t run = std::min(frameCount - done, left.size() - position);
      std::memcpy(outLeft + done, left.data() + position, run * sizeof(float));
      std::memcpy(outRight + done, right.data() + position, run * sizeof(float));
      done += run;
      position = (position + run) % left.size();
    }
  }

  /// The next frameCount frames interleaved into a PCM container: 16-bit or
  /// 24-bit signed little-endian integers (bytesPerSample 2 or 3) or 32-bit
  /// float (4).
  void NextInterleaved(unsigned char* out, size_t frameCount, size_t bytesPerSample) {
    scratchLeft.resize(frameCount);
    scratchRight.resize(frameCount);
    Next(scratchLeft.data(), scratchRight.data(), frameCount);
    for (size_t i = 0; i < frameCount; ++i) {
      for (size_t c = 0; c < 2; ++c) {
        const float v = c == 0 ? scratchLeft[i] : scratchRight[i];
        unsigned char* p = out + (2 * i + c) * bytesPerSample;
        if (bytesPerSample == 4) {
          std::memcpy(p, &v, sizeof v);
          continue;
        }
        const double full = bytesPerSample == 2 ? 32767.0 : 8388607.0;
        const double clipped = std::fmax(-1.0, std::fmin(1.0, static_cast<double>(v)));
        const auto s = static_cast<int32_t>(std::lrint(clipped * full));
        const auto u = static_cast<uint32_t>(s);
        for (size_t b = 0; b < bytesPerSample; ++b) p[b] = static_cast<unsigned char>(u >> (8 * b));
      }
    }
  }

 private:
  std::vector<float> left;
  std::vector<float> right;
  std::vector<float> scratchLeft;
  std::vector<float> scratchRight;
  size_t position = 0;
};

}  // namespace vorni::bench

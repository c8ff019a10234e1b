// Loudness and peak measurement (EBU R 128 through libebur128).
#pragma once

#include <cstdint>
#include <memory>

#include <ebur128.h>

#include "Pcm.h"



namespace vorni::cli {

struct LoudnessFigures {
  double integratedLufs = 0.0;  ///< -inf for silence
  double rangeLu = 0.0;
  double samplePeakDbfs = 0.0;
  double truePeakDbtp = 0.0;
};

class LoudnessMeter {
 public:
  LoudnessMeter(std::uint32_t channels, std::uint32_t sampleRate);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  void Add(const std::uint8_t* data, PcmLayout layout, std::size_t frameCount);
  [[nodiscard]] LoudnessFigures Result() const;

 private:
  ebur128_state* state = nullptr;
  std::uint32_t channelCount;
  std::unique_ptr<double[]> scratch;
  std::size_t scratchSize = 0;
};

}  // namespace vorni::cli

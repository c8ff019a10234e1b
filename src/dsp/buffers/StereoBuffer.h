// Two channels of float work memory that grow together: the form in which a
// stage keeps a stereo block of its own (a band of the crossover, the wet
// signal of the room).
#pragma once

#include <cstdint>

#include "dsp/buffers/FloatVector.h"

namespace vorni {

class StereoBuffer {
 public:
  /// Room for blocks of up to frameCount frames in both channels. Only
  /// grows; false (nothing usable beyond the old size) when memory is
  /// refused. Real-time safe once the largest block has been prepared.
  [[nodiscard]] bool Prepare(uint32_t frameCount) noexcept {
    if (frameCount <= FrameCapacity()) return true;
    return left.Reserve(frameCount) && left.Resize(frameCount, 0.0f) && right.Reserve(frameCount) &&
           right.Resize(frameCount, 0.0f);
  }
  /// Frames that both channels hold.
  [[nodiscard]] uint32_t FrameCapacity() const noexcept {
    return left.Size() < right.Size() ? left.Size() : right.Size();
  }

  [[nodiscard]] float* Left() noexcept { return left.Data(); }
  [[nodiscard]] float* Right() noexcept { return right.Data(); }
  [[nodiscard]] const float* Left() const noexcept { return left.Data(); }
  [[nodiscard]] const float* Right() const noexcept { return right.Data(); }

 private:
  FloatVector left;
  FloatVector right;
};

}  // namespace vorni

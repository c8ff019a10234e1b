// A fixed job for instruction counts of the output ceiling beside the
// engine: 40 blocks of 4096 frames of the benchmarks' music (MusicInput.h),
// 44.1 kHz float stereo, through VORNI_Process at the default controls and
// then through a -1 dBTP ceiling (loud: the engine's output as it is;
// quiet: 14 dB down). Under
//   valgrind --tool=callgrind --toggle-collect=VORNI_Process build/ci/bench/vorni_ceiling_count_driver loud
//   valgrind --tool=callgrind --toggle-collect=VORNI_CeilingProcess build/ci/bench/vorni_ceiling_count_driver loud
// the totals are the same on every run, however busy the machine; divided
// by 163840 frames they are instructions per frame.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "MusicInput.h"
#include "vorni/vorni.h"
#include "vorni/vorni_ceiling.h"

int main(int argc, char** argv) {
  constexpr std::uint32_t frames = 4096, blocks = 40;
  const bool quiet = argc > 1 && std::strcmp(argv[1], "quiet") == 0;
  if (argc > 1 && !quiet && std::strcmp(argv[1], "loud") != 0) {
    std::fprintf(stderr, "usage: %s [loud|quiet]\n", argv[0]);
    return 2;
  }
  vorni::bench::MusicInput music(frames * blocks);
  std::vector<float> buffer(2 * frames);
  VORNI_Handle engine = VORNI_Init(nullptr);
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(44100, 2, -1.0f);
  if (engine == nullptr || ceiling == nullptr) return 1;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    music.NextInterleaved(reinterpret_cast<unsigned char*>(buffer.data()), frames, 4);
    VORNI_Process(engine, buffer.data(), 2 * frames * sizeof(float), 44100, 2, 1, 32);
    if (quiet) {
      for (float& v : buffer) v *= 0.2f;
    }
    VORNI_CeilingProcess(ceiling, buffer.data(), frames);
  }
  std::printf("%llu of %u frames reduced\n", static_cast<unsigned long long>(VORNI_CeilingReducedFrames(ceiling)),
              frames * blocks);
  VORNI_CeilingDestroy(ceiling);
  VORNI_Destroy(engine);
  return 0;
}

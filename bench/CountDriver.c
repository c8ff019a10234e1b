/* A fixed job for instruction counts: 40 blocks of 4096 frames of 16-bit
 * stereo through VORNI_Process at 44.1 kHz. Under
 *   valgrind --tool=callgrind build/ci/bench/vorni_count_driver [eq|allone]
 * the total is the same on every run, however busy the machine; divided by
 * 163840 frames it is instructions per frame. No argument: default
 * controls and a flat equaliser; eq: the ten bands at +6 / -6 dB in turn;
 * allone: every control at 1. A second argument, a power of two from 1 to
 * 4096, cuts the same frames into calls of that many frames (64: a
 * host's small blocks, for the cost of each call). The input is a 110 Hz
 * triangle wave under noise from a fixed linear congruential sequence,
 * new for every 4096 frames. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorni/vorni.h"

enum { frameCount = 4096, blockCount = 40 };

static int16_t buffer[2 * frameCount];

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "default";
  VORNI_Handle engine = VORNI_Init(NULL);
  uint32_t seed = 12345u;
  uint32_t phase = 0;
  uint32_t band;
  long callFrames = frameCount;
  int block;
  int i;
  if (argc > 2) {
    char* end = NULL;
    callFrames = strtol(argv[2], &end, 10);
    if (*end != '\0' || callFrames < 1 || callFrames > frameCount || (callFrames & (callFrames - 1)) != 0) {
      fprintf(stderr, "%s: frames per call must be a power of two from 1 to %d\n", argv[0], frameCount);
      return 2;
    }
  }
  if (engine == NULL) return 1;
  if (strcmp(mode, "eq") == 0) {
    for (band = 0; band < 10; ++band) VORNI_SetEQGain(engine, band, (band % 2) ? -6.0f : 6.0f);
  } else if (strcmp(mode, "allone") == 0) {
    VORNI_SetBassBoost(engine, 1.0f);
    VORNI_SetSparkle(engine, 1.0f);
    VORNI_SetWidth(engine, 1.0f);
    VORNI_SetRoom(engine, 1.0f);
    VORNI_SetLimiter(engine, 1.0f);
  } else if (strcmp(mode, "default") != 0) {
    fprintf(stderr, "usage: %s [default|eq|allone] [frames per call]\n", argv[0]);
    return 2;
  }
  for (block = 0; block < blockCount; ++block) {
    for (i = 0; i < 2 * frameCount; ++i) {
      int32_t triangle;
      seed = seed * 1664525u + 1013904223u;
      if (i % 2 == 0) phase = (phase + 1u) % 401u;
      triangle = (int32_t)(phase < 200u ? phase : 400u - phase) * 100 - 10000;
      buffer[i] = (int16_t)(triangle + (int32_t)(seed >> 19) - 4096);
    }
    for (i = 0; i < frameCount; i += (int)callFrames)
      VORNI_Process(engine, buffer + 2 * i, (uint32_t)callFrames * 2u * (uint32_t)sizeof buffer[0], 44100, 2, 0, 16);
  }
  VORNI_Destroy(engine);
  return 0;
}

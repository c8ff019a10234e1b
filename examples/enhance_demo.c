/* A small host: synthesises a stereo music-like clip (a bass line, a chord
 * and a hi-hat), enhances it in blocks of 512 frames, as a player would,
 * holds the result under a true-peak ceiling, and prints what changed.
 *
 *   vorni_enhance_demo [--seconds N] [--bass X] [--sparkle X] [--width X]
 *                      [--room X] [--limiter X] [--ceiling DBTP]
 *
 * Without options: two seconds with the default controls, the ceiling at
 * -1 dBTP. The engine's output may peak above full scale; the ceiling
 * delays it by VORNI_CeilingLatencyFrames() frames, so the clip is followed
 * by that much silence to bring its end out. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorni/vorni.h>
#include <vorni/vorni_ceiling.h>

/* Builds a clip in one interleaved float array, measures it, runs it through the engine block by
   block and measures it again. The engine writes its result over its input, so the first
   measurement has to come before the processing loop. Options go straight to the engine's setters
   as they are parsed, so the controls are in force before the first block. */
enum { rate = 44100, block = 512 };

/* Takes both channels as one run of n samples, so n counts samples, not frames, and must not be 0
   because the mean divides by it. */
static void Measure(const float* x, size_t n, double* peak, double* rms) {
  double sumSquares = 0.0;
  size_t i;
  *peak = 0.0;
  for (i = 0; i < n; ++i) {
    const double v = fabs((double)x[i]);
    if (v > *peak) *peak = v;
    sumSquares += (double)x[i] * (double)x[i];
  }
  *rms = sqrt(sumSquares / (double)n);
}

/* Full scale is 1.0, so 0.5 gives about -6.02; silence gives minus infinity. */
static double Db(double v) { return v > 0.0 ? 20.0 * log10(v) : -INFINITY; }

static int Usage(void) {
  fprintf(stderr,
          "usage: vorni_enhance_demo [--seconds N] [--bass X] [--sparkle X] [--width X]"
          " [--room X] [--limiter X] [--ceiling DBTP]\n");
  return 2;
}

int main(int argc, char** argv) {
  const double pi = 3.14159265358979323846;
  VORNI_Handle engine = VORNI_Init(NULL);
  double peakIn, rmsIn, peakOut, rmsOut, seconds = 2.0, ceilingDbtp = -1.0;
  VORNI_Ceiling ceiling;
  size_t latency;
  unsigned noise = 12345u;
  size_t i, at, frames;
  float* audio;
  int arg;
  if (engine == NULL) {
    fprintf(stderr, "vorni_enhance_demo: out of memory\n");
    return 1;
  }
  for (arg = 1; arg + 1 < argc; arg += 2) {
    char* end;
    const double value = strtod(argv[arg + 1], &end);
    if (*end != '\0') return Usage();
    if (strcmp(argv[arg], "--seconds") == 0 && value > 0.0 && value <= 3600.0)
      seconds = value;
    else if (strcmp(argv[arg], "--bass") == 0)
      VORNI_SetBassBoost(engine, (float)value);
    else if (strcmp(argv[arg], "--sparkle") == 0)
      VORNI_SetSparkle(engine, (float)value);
    else if (strcmp(argv[arg], "--width") == 0)
      VORNI_SetWidth(engine, (float)value);
    else if (strcmp(argv[arg], "--room") == 0)
      VORNI_SetRoom(engine, (float)value);
    else if (strcmp(argv[arg], "--limiter") == 0)
      VORNI_SetLimiter(engine, (float)value);
    else if (strcmp(argv[arg], "--ceiling") == 0 && value <= 0.0 && value >= -60.0)
      ceilingDbtp = value;
    else
      return Usage();
  }
  if (arg != argc) return Usage();
  ceiling = VORNI_CeilingCreate(rate, 2, (float)ceilingDbtp);
  latency = VORNI_CeilingLatencyFrames(ceiling);
  frames = (size_t)(seconds * rate);
  /* Room for the silence that flushes the ceiling's delay. */
  audio = calloc(2 * (frames + latency), sizeof(float));
  if (audio == NULL || ceiling == NULL) {
    fprintf(stderr, "vorni_enhance_demo: out of memory\n");
    return 1;
  }
  for (i = 0; i < frames; ++i) {
    const double t = (double)i / rate;
    const double bass = 0.30 * sin(2 * pi * (fmod(t, 0.5) < 0.25 ? 55.0 : 82.4) * t);
    const double chord = 0.08 * (sin(2 * pi * 261.6 * t) + sin(2 * pi * 329.6 * t) + sin(2 * pi * 392.0 * t));
    double hat;
    noise = noise * 1664525u + 1013904223u;
    hat = 0.05 * ((double)(noise >> 8) / 8388608.0 - 1.0) * exp(-fmod(t, 0.125) * 60.0);
    audio[2 * i] = (float)(bass + chord * 1.1 + hat);
    audio[2 * i + 1] = (float)(bass + chord * 0.9 - hat);
  }
  Measure(audio, 2 * frames, &peakIn, &rmsIn);
  for (at = 0; at < frames + latency; at += block) {
    const size_t n = frames + latency - at < block ? frames + latency - at : block;
    VORNI_Process(engine, audio + 2 * at, (uint32_t)(n * 2 * sizeof(float)), rate, 2, 1, 32);
    VORNI_CeilingProcess(ceiling, audio + 2 * at, (uint32_t)n);
  }
  /* The clip as heard: the ceiling's delay dropped from the start. */
  Measure(audio + 2 * latency, 2 * frames, &peakOut, &rmsOut);
  printf("vorni enhanced %.1f s of stereo at %d Hz in blocks of %d frames\n", seconds, rate, block);
  printf("controls: bass boost %.2f, sparkle %.2f, width %.2f, room %.2f, limiter %.2f\n",
         VORNI_GetBassBoost(engine), VORNI_GetSparkle(engine), VORNI_GetWidth(engine),
         VORNI_GetRoom(engine), VORNI_GetLimiter(engine));
  printf("before: peak %6.2f dBFS, RMS %6.2f dBFS\n", Db(peakIn), Db(rmsIn));
  printf("after:  peak %6.2f dBFS, RMS %6.2f dBFS (ceiling %.1f dBTP, %lu frames lowered)\n", Db(peakOut),
         Db(rmsOut), ceilingDbtp, (unsigned long)VORNI_CeilingReducedFrames(ceiling));
  VORNI_CeilingDestroy(ceiling);
  VORNI_Destroy(engine);
  free(audio);
  return 0;
}

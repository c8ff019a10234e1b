/* make-input.c - deterministic music-like test input for bench/peers.
 *
 * usage: make-input SECONDS OUT-s16.wav OUT-f32.wav
 *
 * 44.1 kHz stereo: a 55 Hz bass tone pulsing at 2 Hz, four tones (220,
 * 330, 1760, 5274 Hz) under a 0.7 Hz tremolo and independent noise per
 * channel through a gentle lowpass; left and right mix the tones
 * differently. The float file peaks near -1 dBFS; the 16-bit file is the
 * same signal rounded, without dither. The noise comes from a fixed linear
 * congruential sequence, so every run writes the same bytes. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void PutU32(FILE* f, uint32_t v) {
  unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
  fwrite(b, 1, 4, f);
}

static void PutU16(FILE* f, unsigned v) {
  unsigned char b[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
  fwrite(b, 1, 2, f);
}

static void Header(FILE* f, uint32_t frames, unsigned format, unsigned bytes) {
  const uint32_t data = frames * 2u * bytes;
  fwrite("RIFF", 1, 4, f);
  PutU32(f, 36u + data);
  fwrite("WAVEfmt ", 1, 8, f);
  PutU32(f, 16);
  PutU16(f, format);
  PutU16(f, 2);
  PutU32(f, 44100);
  PutU32(f, 44100u * 2u * bytes);
  PutU16(f, 2 * bytes);
  PutU16(f, 8 * bytes);
  fwrite("data", 1, 4, f);
  PutU32(f, data);
}

static double Noise(uint32_t* seed) {
  *seed = *seed * 1664525u + 1013904223u;
  return (double)(*seed >> 8) / 8388608.0 - 1.0;
}

int main(int argc, char** argv) {
  const double twoPi = 6.283185307179586;
  uint32_t frames, i, seed = 20261224u;
  double noiseL = 0.0, noiseR = 0.0;
  FILE *s16, *f32;
  if (argc != 4 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: %s SECONDS OUT-s16.wav OUT-f32.wav\n", argv[0]);
    return 2;
  }
  frames = (uint32_t)atoi(argv[1]) * 44100u;
  s16 = fopen(argv[2], "wb");
  f32 = fopen(argv[3], "wb");
  if (s16 == NULL || f32 == NULL) {
    perror("make-input");
    return 1;
  }
  Header(s16, frames, 1, 2);
  Header(f32, frames, 3, 4);
  for (i = 0; i < frames; ++i) {
    const double t = (double)i / 44100.0;
    const double bass = sin(twoPi * 55.0 * t) * 0.5 * (1.0 - cos(twoPi * 2.0 * t));
    const double tremolo = 1.0 - 0.3 * (1.0 - cos(twoPi * 0.7 * t));
    const double t220 = sin(twoPi * 220.0 * t), t330 = sin(twoPi * 330.0 * t);
    const double t1760 = sin(twoPi * 1760.0 * t), t5274 = sin(twoPi * 5274.0 * t);
    double v[2];
    int c;
    noiseL = 0.97 * noiseL + 0.03 * 1.7 * Noise(&seed);
    noiseR = 0.97 * noiseR + 0.03 * 1.7 * Noise(&seed);
    v[0] = 0.8 * (0.45 * bass + tremolo * (0.2 * t220 + 0.12 * t330 + 0.06 * t5274) + 2.0 * noiseL);
    v[1] = 0.8 * (0.45 * bass + tremolo * (0.12 * t220 + 0.15 * t1760 + 0.06 * t5274) + 2.0 * noiseR);
    for (c = 0; c < 2; ++c) {
      const float f = (float)v[c];
      const double clipped = v[c] > 1.0 ? 1.0 : v[c] < -1.0 ? -1.0 : v[c];
      const long s = lrint(clipped * 32767.0);
      unsigned char b[4];
      memcpy(b, &f, 4);
      fwrite(b, 1, 4, f32);
      PutU16(s16, (unsigned)(uint16_t)(int16_t)s);
    }
  }
  if (fclose(s16) != 0 || fclose(f32) != 0) {
    perror("make-input");
    return 1;
  }
  return 0;
}

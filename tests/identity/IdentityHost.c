/* The identity host: loads the library as a player's plug-in would (every
 * one of the sixteen functions looked up by name: LoadLibrary and
 * GetProcAddress on Windows, dlopen and dlsym elsewhere), drives it through
 * a fixed, generated set of cases and writes every output byte and getter
 * value to one file. The Windows DLL under Wine and the Linux library must
 * write the same file; tools/windows-check.sh compares them.
 * WebAssembly has no library to load: built with VORNI_IDENTITY_LINKED the
 * host is linked with the static library and takes the sixteen functions'
 * addresses instead (LIBRARY is then ignored; tools/wasm-check.sh passes -).
 *
 *   vorni_identity LIBRARY OUTPUT   the cases, written to OUTPUT
 *   vorni_identity LIBRARY OUTPUT [--x87 WORD] [--mxcsr WORD]
 *                                   the same, called with the x87 control
 *                                   word or the SSE control register set
 *                                   as a host may leave them (x86 only,
 *                                   hexadecimal); the file must not change
 *   vorni_identity LIBRARY --bench  ns per frame of the full chain, ns per
 *                                   getter call
 *
 * The inputs come from integer arithmetic and exact conversions only, so
 * that both targets hand the library the same bits; no C runtime maths. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorni/vorni.h"

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#define VORNI_IDENTITY_X86 1
#endif

#define IDENTITY_PROGRAM "vorni_identity"
#include "IdentityLoader.h"

#if !defined(_WIN32)
#include <time.h>
#endif

typedef VORNI_Handle(VORNI_CALL* InitFunction)(VORNI_Handle*);
typedef void(VORNI_CALL* HandleFunction)(VORNI_Handle);
typedef void(VORNI_CALL* ProcessFunction)(VORNI_Handle, void*, uint32_t, uint32_t, uint32_t,
                                          uint32_t, uint32_t);
typedef void(VORNI_CALL* SetFunction)(VORNI_Handle, float);
typedef float(VORNI_CALL* GetFunction)(VORNI_Handle);
typedef void(VORNI_CALL* SetBandFunction)(VORNI_Handle, uint32_t, float);
typedef float(VORNI_CALL* GetBandFunction)(VORNI_Handle, uint32_t);

enum { controlCount = 5, bandCount = 10 };

typedef struct {
  InitFunction init;
  HandleFunction destroy;
  HandleFunction reset;
  ProcessFunction process;
  SetFunction set[controlCount];
  GetFunction get[controlCount];
  SetBandFunction setBand;
  GetBandFunction getBand;
} Library;

#if defined(VORNI_IDENTITY_LINKED)

static int Load(const char* path, Library* library) {
  (void)path;
  library->init = VORNI_Init;
  library->destroy = VORNI_Destroy;
  library->reset = VORNI_Reset;
  library->process = VORNI_Process;
  library->set[0] = VORNI_SetBassBoost;
  library->get[0] = VORNI_GetBassBoost;
  library->set[1] = VORNI_SetSparkle;
  library->get[1] = VORNI_GetSparkle;
  library->set[2] = VORNI_SetWidth;
  library->get[2] = VORNI_GetWidth;
  library->set[3] = VORNI_SetRoom;
  library->get[3] = VORNI_GetRoom;
  library->set[4] = VORNI_SetLimiter;
  library->get[4] = VORNI_GetLimiter;
  library->setBand = VORNI_SetEQGain;
  library->getBand = VORNI_GetEQGain;
  return 1;
}

#else

static const char* const controlNames[controlCount] = {"BassBoost", "Sparkle", "Width", "Room",
                                                       "Limiter"};

static int Load(const char* path, Library* library) {
  char name[32];
  int ok = 1, i;
  void* module = OpenLibrary(path);
  if (module == NULL) return 0;
  ok &= Resolve(module, "VORNI_Init", &library->init, sizeof library->init);
  ok &= Resolve(module, "VORNI_Destroy", &library->destroy, sizeof library->destroy);
  ok &= Resolve(module, "VORNI_Reset", &library->reset, sizeof library->reset);
  ok &= Resolve(module, "VORNI_Process", &library->process, sizeof library->process);
  for (i = 0; i < controlCount; ++i) {
    snprintf(name, sizeof name, "VORNI_Set%s", controlNames[i]);
    ok &= Resolve(module, name, &library->set[i], sizeof library->set[i]);
    snprintf(name, sizeof name, "VORNI_Get%s", controlNames[i]);
    ok &= Resolve(module, name, &library->get[i], sizeof library->get[i]);
  }
  ok &= Resolve(module, "VORNI_SetEQGain", &library->setBand, sizeof library->setBand);
  ok &= Resolve(module, "VORNI_GetEQGain", &library->getBand, sizeof library->getBand);
  return ok;
}

#endif

typedef struct {
  uint32_t sampleFormat;
  uint32_t bits;
  uint32_t bytesPerSample;
} Format;

/* Every integer container from 1 to 8 bytes (two with bit counts that are
 * not a whole number of bytes) and both float widths. */
static const Format formats[] = {{0, 8, 1},  {0, 12, 2}, {0, 16, 2}, {0, 20, 3}, {0, 24, 3},
                                 {0, 32, 4}, {0, 40, 5}, {0, 48, 6}, {0, 56, 7}, {0, 64, 8},
                                 {1, 32, 4}, {1, 64, 8}};
static const uint32_t rates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000, 7919, 37337};
static const uint32_t channelCounts[] = {1, 2, 4};

/* Writes sample i of a generated signal: a sawtooth and noise, exact
 * fractions of full scale, with the edge values a host can send (NaN,
 * infinities, out of range, subnormal, integer extremes) every so often. */
static void WriteSample(const Format* format, unsigned char* at, uint32_t i, uint32_t* state) {
  const uint32_t noise = Next(state);
  const int32_t saw = (int32_t)((i * 2654435761u) >> 8) - (1 << 23);
  /* -0.5 <= value < 0.5, in steps of 2^-24 */
  const int32_t steps = saw / 2 + (int32_t)(noise >> 9) - (1 << 22);
  const double value = (double)steps * (1.0 / 16777216.0);
  const uint32_t edge = i % 53 == 7 ? 1 + (i / 53) % 6 : 0;
  uint32_t b;
  if (format->sampleFormat == 1 && format->bits == 32) {
    float sample = (float)value;
    static const uint32_t edges[] = {0x7FC00000u, 0x7F800000u, 0xFF800000u,
                                     0x7F7FFFFFu, 0x00000001u, 0x3FC00000u};
    if (edge != 0) {
      memcpy(at, &edges[edge - 1], 4);
      return;
    }
    memcpy(at, &sample, 4);
  } else if (format->sampleFormat == 1) {
    static const uint64_t edges[] = {0x7FF8000000000000u, 0x7FF0000000000000u,
                                     0xFFF0000000000000u, 0x7E37E43C8800759Cu,
                                     0x0000000000000001u, 0xC000000000000000u};
    if (edge != 0) {
      memcpy(at, &edges[edge - 1], 8);
      return;
    }
    memcpy(at, &value, 8);
  } else {
    /* the full-scale integer from the top bytes of the noise and the saw,
     * or an extreme of the container */
    uint64_t bits = ((uint64_t)(uint32_t)saw << 40) ^ ((uint64_t)noise << 8) ^ noise;
    if (edge == 1) bits = 0x7FFFFFFFFFFFFFFFu;
    if (edge == 2) bits = 0x8000000000000000u;
    for (b = 0; b < format->bytesPerSample; ++b)
      at[b] = (unsigned char)(bits >> (8 * (7 - format->bytesPerSample + 1 + b)));
  }
}

static void PutGetters(Writer* writer, const Library* library, VORNI_Handle handle) {
  float values[controlCount + bandCount + 1];
  uint32_t i;
  for (i = 0; i < controlCount; ++i) values[i] = library->get[i](handle);
  for (i = 0; i <= bandCount; ++i) values[controlCount + i] = library->getBand(handle, i);
  Put(writer, values, sizeof values);
}

/* One buffer of frameCount frames plus extraBytes of a partial frame,
 * generated, processed and written out whole (the partial frame must come
 * back as it went in). */
static void RunBuffer(Writer* writer, const Library* library, VORNI_Handle handle,
                      const Format* format, uint32_t channels, uint32_t frameCount,
                      uint32_t extraBytes, uint32_t rate, uint32_t* state) {
  const uint32_t frameBytes = channels * format->bytesPerSample;
  const uint32_t byteCount = frameCount * frameBytes + extraBytes;
  uint32_t i;
  for (i = 0; i < byteCount / format->bytesPerSample; ++i)
    WriteSample(format, writer->buffer + i * format->bytesPerSample, i, state);
  for (i = byteCount / format->bytesPerSample * format->bytesPerSample; i < byteCount; ++i)
    writer->buffer[i] = (unsigned char)Next(state);
  library->process(handle, writer->buffer, byteCount, rate, channels, format->sampleFormat,
                   format->bits);
  Put(writer, writer->buffer, byteCount);
}

/* The three control sets: the defaults; everything at 1; everything at 0
 * with the equaliser active, which is the bypass path. */
static void ApplyControlSet(const Library* library, VORNI_Handle handle, uint32_t set) {
  static const float eqGains[bandCount] = {6.0f,  -3.5f, 0.0f, 2.25f, -12.0f,
                                           4.75f, 0.0f,  -1.0f, 9.5f, -7.25f};
  uint32_t i;
  if (set == 0) return;
  for (i = 0; i < controlCount; ++i) library->set[i](handle, set == 1 ? 1.0f : 0.0f);
  if (set == 2)
    for (i = 0; i < bandCount; ++i) library->setBand(handle, i, eqGains[i]);
}

static void RunCase(Writer* writer, const Library* library, const Format* format,
                    uint32_t channels, uint32_t rate, uint32_t set, uint32_t seed) {
  const uint32_t otherRate = rates[(seed + 3) % (sizeof rates / sizeof rates[0])];
  const uint32_t frameBytes = channels * format->bytesPerSample;
  uint32_t state = seed;
  VORNI_Handle handle = library->init(NULL);
  if (handle == NULL) {
    fprintf(stderr, "vorni_identity: VORNI_Init failed\n");
    exit(1);
  }
  ApplyControlSet(library, handle, set);
  PutGetters(writer, library, handle);
  RunBuffer(writer, library, handle, format, channels, 1500, 0, rate, &state);
  /* controls and a band changed between buffers, out-of-range and NaN
   * values among them */
  library->set[seed % controlCount](handle, 0.25f + (float)(seed % 7) * 0.125f);
  library->set[(seed + 2) % controlCount](handle, 1.75f);
  library->set[(seed + 4) % controlCount](handle, -0.5f);
  library->setBand(handle, seed % bandCount, (float)(seed % 13) - 6.5f);
  library->setBand(handle, bandCount, 3.0f);
  PutGetters(writer, library, handle);
  RunBuffer(writer, library, handle, format, channels, 333, 0, 0, &state);
  /* a new rate taken from a buffer with no frame, then a rate-0 buffer */
  library->process(handle, NULL, 0, otherRate, channels, format->sampleFormat, format->bits);
  RunBuffer(writer, library, handle, format, channels, 777, 0, 0, &state);
  /* back at the case's rate, and a partial frame at the end */
  RunBuffer(writer, library, handle, format, channels, 1024, frameBytes - 1, rate, &state);
  library->reset(handle);
  RunBuffer(writer, library, handle, format, channels, 64, 0, rate, &state);
  PutGetters(writer, library, handle);
  library->destroy(handle);
}

static int WriteCases(const Library* library, const char* path) {
  Writer writer;
  uint32_t f, c, r, set, seed = 1, cases = 0;
  writer.out = fopen(path, "wb");
  writer.bytesWritten = 0;
  writer.buffer = malloc(1500u * 4u * 8u);
  if (writer.out == NULL || writer.buffer == NULL) {
    fprintf(stderr, "vorni_identity: cannot write %s\n", path);
    return 1;
  }
  for (f = 0; f < sizeof formats / sizeof formats[0]; ++f)
    for (c = 0; c < sizeof channelCounts / sizeof channelCounts[0]; ++c)
      for (r = 0; r < sizeof rates / sizeof rates[0]; ++r)
        for (set = 0; set < 3; ++set, ++seed, ++cases)
          RunCase(&writer, library, &formats[f], channelCounts[c], rates[r], set, seed);
  free(writer.buffer);
  if (fclose(writer.out) != 0) return 1;
  printf("%u cases, %llu bytes written to %s\n", cases, (unsigned long long)writer.bytesWritten,
         path);
  return 0;
}

static double Seconds(void) {
#if defined(_WIN32)
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (double)count.QuadPart / (double)frequency.QuadPart;
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
#endif
}

/* The full chain at the default controls on 48 kHz stereo float in
 * 1024-frame buffers, the commonest case of a player; and one getter, which
 * is the cost of an exported call. */
static int Bench(const Library* library) {
  enum { frames = 1024, buffers = 2000, getterCalls = 10000000 };
  static float input[2 * frames], buffer[2 * frames];
  const Format format = {1, 32, 4};
  uint32_t state = 1, i;
  double start, chainSeconds, getterSeconds;
  float sum = 0.0f;
  VORNI_Handle handle = library->init(NULL);
  if (handle == NULL) return 1;
  /* the generated signal without its edge values: plain music */
  for (i = 0; i < 2 * frames; ++i) WriteSample(&format, (unsigned char*)&input[i], i, &state);
  for (i = 0; i < 2 * frames; ++i)
    if (i % 53 == 7) input[i] = 0.0f;
  memcpy(buffer, input, sizeof buffer);
  library->process(handle, buffer, sizeof buffer, 48000, 2, 1, 32);
  start = Seconds();
  for (i = 0; i < buffers; ++i) {
    memcpy(buffer, input, sizeof buffer);
    library->process(handle, buffer, sizeof buffer, 48000, 2, 1, 32);
  }
  chainSeconds = Seconds() - start;
  start = Seconds();
  for (i = 0; i < getterCalls; ++i) sum += library->get[i % controlCount](handle);
  getterSeconds = Seconds() - start;
  library->destroy(handle);
  printf("full chain: %.1f ns/frame (48 kHz stereo float, %d-frame buffers)\n",
         chainSeconds * 1e9 / ((double)frames * buffers), frames);
  printf("getter: %.1f ns/call (checksum %g)\n", getterSeconds * 1e9 / getterCalls, (double)sum);
  return 0;
}

/* Reads "--x87 WORD" and "--mxcsr WORD" from argv[3...] into the host's
 * floating-point state, as a host that changed it would call the library.
 * The library must leave both as it found them. */
static int SetHostEnvironment(int argc, char** argv) {
  int i;
  for (i = 3; i < argc; i += 2) {
    char* end = NULL;
    unsigned long word;
    if (i + 1 >= argc) return 0;
    word = strtoul(argv[i + 1], &end, 16);
    if (end == argv[i + 1] || *end != '\0') return 0;
#if defined(VORNI_IDENTITY_X86)
    if (strcmp(argv[i], "--x87") == 0 && word <= 0xFFFFu) {
      unsigned short x87 = (unsigned short)word;
      __asm__ volatile("fldcw %0" : : "m"(x87));
    } else if (strcmp(argv[i], "--mxcsr") == 0 && word <= 0xFFFFu) {
      _mm_setcsr((unsigned int)word);
    } else {
      return 0;
    }
#else
    (void)word;  /* no such state to set off x86 */
    return 0;
#endif
  }
  return 1;
}

int main(int argc, char** argv) {
  Library library;
  int status;
  if (argc < 3 || (argc > 3 && strcmp(argv[2], "--bench") == 0) || !SetHostEnvironment(argc, argv)) {
    fprintf(stderr,
            "usage: vorni_identity LIBRARY OUTPUT [--x87 WORD] [--mxcsr WORD] | LIBRARY --bench\n");
    return 2;
  }
  if (!Load(argv[1], &library)) return 1;
  if (strcmp(argv[2], "--bench") == 0) return Bench(&library);
  status = WriteCases(&library, argv[2]);
#if defined(VORNI_IDENTITY_X86)
  if (argc > 3) {
    unsigned short x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    printf("host environment after the cases: x87 control word 0x%04X, MXCSR 0x%04X\n",
           (unsigned int)x87, _mm_getcsr());
  }
#endif
  return status;
}

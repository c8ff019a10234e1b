/* The output ceiling's identity host: loads the ceiling's library as a
 * player's output stage would (its functions looked up by name:
 * LoadLibrary and GetProcAddress on Windows, dlopen and dlsym elsewhere),
 * drives it through a fixed, generated set of cases and writes every output
 * byte and getter value to one file. Every target must write the same file:
 * tools/windows-check.sh, tools/arm-check.sh, the WebAssembly build's tests
 * and .ci/run compare them with the x86-64 library's. Built with
 * VORNI_IDENTITY_LINKED the host is linked with the static library instead
 * (LIBRARY is then ignored; WebAssembly passes -).
 *
 *   vorni_ceiling_identity LIBRARY OUTPUT
 *
 * The inputs come from integer arithmetic and exact conversions only, so
 * that every target hands the library the same bits; no C runtime maths. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <math.h>
#include <string.h>

#include "vorni/vorni_ceiling.h"

#define IDENTITY_PROGRAM "vorni_ceiling_identity"
#include "IdentityLoader.h"

typedef VORNI_Ceiling(VORNI_CALL* CreateFunction)(uint32_t, uint32_t, float);
typedef void(VORNI_CALL* DestroyFunction)(VORNI_Ceiling);
typedef void(VORNI_CALL* ProcessFunction)(VORNI_Ceiling, float*, uint32_t);
typedef uint32_t(VORNI_CALL* LatencyFunction)(VORNI_Ceiling);
typedef void(VORNI_CALL* ResetFunction)(VORNI_Ceiling);
typedef void(VORNI_CALL* SetFunction)(VORNI_Ceiling, float);
typedef float(VORNI_CALL* GetFunction)(VORNI_Ceiling);
typedef uint64_t(VORNI_CALL* ReducedFunction)(VORNI_Ceiling);

typedef struct {
  CreateFunction create;
  DestroyFunction destroy;
  ProcessFunction process;
  LatencyFunction latency;
  ResetFunction reset;
  SetFunction set;
  GetFunction get;
  ReducedFunction reduced;
} Library;

#if defined(VORNI_IDENTITY_LINKED)

static int Load(const char* path, Library* library) {
  (void)path;
  library->create = VORNI_CeilingCreate;
  library->destroy = VORNI_CeilingDestroy;
  library->process = VORNI_CeilingProcess;
  library->latency = VORNI_CeilingLatencyFrames;
  library->reset = VORNI_CeilingReset;
  library->set = VORNI_CeilingSetCeiling;
  library->get = VORNI_CeilingGetCeiling;
  library->reduced = VORNI_CeilingReducedFrames;
  return 1;
}

#else

static int Load(const char* path, Library* library) {
  int ok = 1;
  void* module = OpenLibrary(path);
  if (module == NULL) return 0;
  ok &= Resolve(module, "VORNI_CeilingCreate", &library->create, sizeof library->create);
  ok &= Resolve(module, "VORNI_CeilingDestroy", &library->destroy, sizeof library->destroy);
  ok &= Resolve(module, "VORNI_CeilingProcess", &library->process, sizeof library->process);
  ok &= Resolve(module, "VORNI_CeilingLatencyFrames", &library->latency, sizeof library->latency);
  ok &= Resolve(module, "VORNI_CeilingReset", &library->reset, sizeof library->reset);
  ok &= Resolve(module, "VORNI_CeilingSetCeiling", &library->set, sizeof library->set);
  ok &= Resolve(module, "VORNI_CeilingGetCeiling", &library->get, sizeof library->get);
  ok &= Resolve(module, "VORNI_CeilingReducedFrames", &library->reduced, sizeof library->reduced);
  return ok;
}

#endif

static const uint32_t rates[] = {8000, 22050, 44100, 48000, 96000, 192000, 37337};
static const uint32_t channelCounts[] = {1, 2, 3, 6};
/* dBTP; the last is off */
static const float ceilings[] = {-1.0f, -6.0f, 0.0f, -0.1f, -20.5f, INFINITY};

/* Sample i of a generated signal: a sawtooth and noise at an exact level
 * (a power of two times a fraction of 2^-24), its level rising and falling
 * over the stream so that the ceiling enters and leaves reduction, with the
 * edge values a host can send (NaN, infinities, the largest float, 1e20,
 * subnormals) every so often. */
static float Sample(uint32_t i, uint32_t* state) {
  static const uint32_t edges[] = {0x7FC00000u, 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu,
                                   0x60AD78ECu /* 1e20 */, 0x00000001u, 0xFF7FFFFFu};
  const uint32_t noise = Next(state);
  const int32_t saw = (int32_t)((i * 2654435761u) >> 8) - (1 << 23);
  const int32_t steps = saw / 2 + (int32_t)(noise >> 9) - (1 << 22);
  /* 1/8 ... 4 times, in powers of two, changing every 3000 frames */
  const uint32_t scale = (i / 3000u * 7u) % 6u;
  float value = (float)steps * (1.0f / 16777216.0f) * (float)(1u << scale) * 0.125f;
  if (i % 4099u == 1234u) memcpy(&value, &edges[(i / 4099u) % 7u], 4);
  return value;
}

static void PutState(Writer* writer, const Library* library, VORNI_Ceiling ceiling) {
  const uint32_t latency = library->latency(ceiling);
  const float dbtp = library->get(ceiling);
  const uint64_t reduced = library->reduced(ceiling);
  Put(writer, &latency, sizeof latency);
  Put(writer, &dbtp, sizeof dbtp);
  Put(writer, &reduced, sizeof reduced);
}

/* One case: 30000 frames in calls of generated lengths (1 to 2500 frames,
 * some of them single frames), the ceiling changed a third of the way in
 * (and turned off and on again in some cases), a reset two thirds in. */
static void RunCase(Writer* writer, const Library* library, float* buffer, uint32_t channels,
                    uint32_t rate, uint32_t ceilingIndex, uint32_t seed) {
  enum { frames = 30000 };
  uint32_t state = seed, done = 0, i, calls = 0;
  const float ceiling = ceilings[ceilingIndex];
  VORNI_Ceiling handle = library->create(rate, channels, ceiling);
  if (handle == NULL) {
    fprintf(stderr, "vorni_ceiling_identity: VORNI_CeilingCreate failed\n");
    exit(1);
  }
  PutState(writer, library, handle);
  for (i = 0; i < frames * channels; ++i) buffer[i] = Sample(i / channels + seed, &state);
  while (done < frames) {
    uint32_t n = Next(&state) % 2500u + 1u;
    if (calls % 5u == 3u) n = 1;
    if (n > frames - done) n = frames - done;
    if (done < frames / 3 && done + n >= frames / 3) {
      library->set(handle, seed % 3u == 0 ? ceilings[(ceilingIndex + 1u) % 6u] : ceiling - 2.0f);
      if (seed % 4u == 1u) library->set(handle, INFINITY);
      if (seed % 4u == 1u) library->set(handle, ceiling);
      PutState(writer, library, handle);
    }
    if (done < 2 * frames / 3 && done + n >= 2 * frames / 3) {
      library->reset(handle);
      PutState(writer, library, handle);
    }
    library->process(handle, buffer + done * channels, n);
    done += n;
    ++calls;
  }
  Put(writer, buffer, (size_t)frames * channels * sizeof(float));
  PutState(writer, library, handle);
  library->destroy(handle);
}

static int WriteCases(const Library* library, const char* path) {
  Writer writer;
  uint32_t c, r, k, seed = 1, cases = 0;
  float* buffer = malloc(30000u * 6u * sizeof(float));
  writer.out = fopen(path, "wb");
  writer.bytesWritten = 0;
  writer.buffer = NULL;
  if (writer.out == NULL || buffer == NULL) {
    fprintf(stderr, "vorni_ceiling_identity: cannot write %s\n", path);
    return 1;
  }
  for (c = 0; c < sizeof channelCounts / sizeof channelCounts[0]; ++c)
    for (r = 0; r < sizeof rates / sizeof rates[0]; ++r)
      for (k = 0; k < sizeof ceilings / sizeof ceilings[0]; ++k, ++seed, ++cases)
        RunCase(&writer, library, buffer, channelCounts[c], rates[r], k, seed);
  free(buffer);
  if (fclose(writer.out) != 0) return 1;
  printf("%u cases, %llu bytes written to %s\n", cases, (unsigned long long)writer.bytesWritten, path);
  return 0;
}

int main(int argc, char** argv) {
  Library library;
  if (argc != 3) {
    fprintf(stderr, "usage: vorni_ceiling_identity LIBRARY OUTPUT\n");
    return 2;
  }
  if (!Load(argv[1], &library)) return 1;
  return WriteCases(&library, argv[2]);
}

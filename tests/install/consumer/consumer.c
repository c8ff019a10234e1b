/* A plain C host: creates an engine, processes a buffer, reads a control,
 * and holds a loud float buffer under an output ceiling. Exits 0 only if
 * the libraries behave as their headers say. */
#include <math.h>
#include <stdio.h>
#include <vorni/vorni.h>
#include <vorni/vorni_ceiling.h>

/* 4096 loud stereo frames through a -1 dBTP ceiling: the frames its
 * latency holds back are silence, no sample is left above the ceiling. */
static int CheckCeiling(void) {
  static float frames[2 * 4096];
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(44100, 2, -1.0f);
  int i, reduced;
  uint32_t latency;
  if (ceiling == 0) return 3;
  latency = VORNI_CeilingLatencyFrames(ceiling);
  for (i = 0; i < 2 * 4096; ++i) frames[i] = (float)(3.0 * sin(0.05 * i));
  VORNI_CeilingProcess(ceiling, frames, 4096);
  for (i = 0; i < 2 * 4096; ++i) {
    if ((i < 2 * (int)latency && frames[i] != 0.0f) || fabs(frames[i]) > 0.8913) return 4;
  }
  reduced = VORNI_CeilingReducedFrames(ceiling) > 0 && VORNI_CeilingGetCeiling(ceiling) == -1.0f;
  VORNI_CeilingDestroy(ceiling);
  if (!reduced || latency != 183) return 5;
  printf("consumer: the ceiling held 4096 frames, latency %u\n", (unsigned)latency);
  return 0;
}

int main(void) {
  VORNI_Handle handle = 0;
  short buffer[2 * 1024];
  int i, changed = 0;
  if (VORNI_Init(&handle) == 0 || handle == 0) return 1;
  for (i = 0; i < 2 * 1024; ++i) buffer[i] = (short)(8000.0 * sin(0.05 * i));
  VORNI_SetEQGain(handle, 2, 6.0f);
  VORNI_Process(handle, buffer, (uint32_t)sizeof buffer, 44100, 2, 0, 16);
  for (i = 0; i < 2 * 1024; ++i) changed += buffer[i] != (short)(8000.0 * sin(0.05 * i));
  if (VORNI_GetEQGain(handle, 2) != 6.0f || changed == 0) return 2;
  VORNI_Destroy(handle);
  printf("consumer: %d of %d samples changed\n", changed, 2 * 1024);
  return CheckCeiling();
}

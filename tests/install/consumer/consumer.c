/* A plain C host: creates an engine, processes a buffer, reads a control.
 * Exits 0 only if the library behaves as its header says. */
#include <math.h>
#include <stdio.h>
#include <vorni/vorni.h>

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
  return 0;
}

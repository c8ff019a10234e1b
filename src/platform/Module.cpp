// The module's one static initialisation and, on Windows, its load entry.
#include "platform/Module.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace vorni {

// π + π is exact in binary, so this is twice the double nearest π.
constinit const double twoPi = 3.141592653589793 + 3.141592653589793;

}  // namespace vorni

#if defined(_WIN32)
// The engine keeps no per-thread state, so the loader need not tell us about
// threads starting and ending.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif

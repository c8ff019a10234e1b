// Compiled with the engine's own flags (SSE2 arithmetic): SSE2 has no 64-bit
// integer conversion on 32-bit x86, so the compiler loads the integer onto
// the x87 stack and stores it there rounded to float. The conversion check
// must find that store, or it could not find one in the engine.
#include <cstdint>

extern "C" void VorniX87ConversionProbe(int64_t value, float* out) { *out = static_cast<float>(value); }

// Returned on the stack unrounded, the value is rounded by whatever stores
// it, under whatever word is in force then.
extern "C" float VorniX87ConversionProbeReturned(int64_t value) { return static_cast<float>(value); }

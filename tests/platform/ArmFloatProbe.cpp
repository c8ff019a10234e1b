// Compiled with contraction and unsafe float optimisation on purpose: the
// ARM float checks must find the fused multiply-add in the first and the
// vectorised float arithmetic in the second, or they could not find them
// anywhere.
extern "C" float VorniFusedProbe(float x, float y, float z) { return x * y + z; }

extern "C" void VorniNeonProbe(float* __restrict out, const float* __restrict in, int n) {
  for (int i = 0; i < n; ++i) out[i] = out[i] * 0.5f + in[i] * in[i];
}

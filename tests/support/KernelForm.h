// The kernel form a test program runs (KernelForm.cpp).
#pragma once

namespace vorni::test {

/// What the environment asked for: the forms the CPU picks, the SSE2 forms,
/// or the AVX forms where an AVX-512 one exists too.
enum class KernelForm { cpu, sse2, avx2 };
KernelForm RequestedKernelForm() noexcept;

/// True when the environment asked for the SSE2 forms and they run.
bool Sse2FormsRequested() noexcept;

}  // namespace vorni::test

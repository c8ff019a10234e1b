// The kernel form a test program runs (KernelForm.cpp).
#pragma once

namespace vorni::test {

/// True when the environment asked for the SSE2 forms and they run.
bool Sse2FormsRequested() noexcept;

}  // namespace vorni::test

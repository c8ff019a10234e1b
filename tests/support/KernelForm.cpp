// Runs the kernels in the form the program's environment asks for. With
// VORNI_TEST_KERNEL_FORM=sse2, the kernels that have an AVX form beside
// their SSE2 one (src/platform/Dispatch.h) run the SSE2 form even on a CPU
// with AVX2; with VORNI_TEST_KERNEL_FORM=avx2, those with an AVX-512 form
// run their AVX form on a CPU with AVX-512, so that one machine tests every
// form; unset, each runs the form the CPU picks. Linked into every
// unit-test binary and into the static golden check; CTest runs them each
// way where the build can choose (tests/CMakeLists.txt).
#include "support/KernelForm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Dispatch.h"

namespace vorni::test {
namespace {

KernelForm ReadRequest() {
  const char* form = std::getenv("VORNI_TEST_KERNEL_FORM");
  if (form == nullptr || *form == '\0') return KernelForm::cpu;
  const bool sse2 = std::strcmp(form, "sse2") == 0;
  if (!sse2 && std::strcmp(form, "avx2") != 0) {
    std::fprintf(stderr, "VORNI_TEST_KERNEL_FORM=%s: only sse2 and avx2 are known\n", form);
    std::exit(2);
  }
#if defined(VORNI_KERNEL_FORMS_SELECTABLE)
  if (sse2) avxFormsAllowed.store(false, std::memory_order_relaxed);
  avx512FormsAllowed.store(false, std::memory_order_relaxed);
#else
  std::fprintf(stderr, "VORNI_TEST_KERNEL_FORM=%s: this build has one form of each kernel\n", form);
  std::exit(2);
#endif
  return sse2 ? KernelForm::sse2 : KernelForm::avx2;
}

// Before main, so before any kernel runs.
const KernelForm requested = ReadRequest();

}  // namespace

KernelForm RequestedKernelForm() noexcept { return requested; }

bool Sse2FormsRequested() noexcept { return requested == KernelForm::sse2; }

}  // namespace vorni::test

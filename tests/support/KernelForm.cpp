// Runs the kernels in the form the program's environment asks for. With
// VORNI_TEST_KERNEL_FORM=sse2, the kernels that have an AVX form beside
// their SSE2 one (src/platform/Dispatch.h) run the SSE2 form even on a CPU
// with AVX2, so that one machine tests both; unset, each runs the form the
// CPU picks. Linked into every unit-test binary and into the static golden
// check; CTest runs them both ways where the build can choose
// (tests/CMakeLists.txt).
#include "support/KernelForm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Dispatch.h"

namespace vorni::test {
namespace {

bool ReadRequest() {
  const char* form = std::getenv("VORNI_TEST_KERNEL_FORM");
  if (form == nullptr || *form == '\0') return false;
  if (std::strcmp(form, "sse2") != 0) {
    std::fprintf(stderr, "VORNI_TEST_KERNEL_FORM=%s: only sse2 is known\n", form);
    std::exit(2);
  }
#if defined(VORNI_KERNEL_FORMS_SELECTABLE)
  avxFormsAllowed.store(false, std::memory_order_relaxed);
#else
  std::fprintf(stderr, "VORNI_TEST_KERNEL_FORM=sse2: this build has one form of each kernel\n");
  std::exit(2);
#endif
  return true;
}

// Before main, so before any kernel runs.
const bool sse2Requested = ReadRequest();

}  // namespace

bool Sse2FormsRequested() noexcept { return sse2Requested; }

}  // namespace vorni::test

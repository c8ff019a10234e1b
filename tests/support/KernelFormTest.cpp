// The kernel-form switch took (KernelForm.cpp): a run that asked for the
// SSE2 forms gets them, one that did not gets what the CPU supports.
#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "support/KernelForm.h"

namespace {

TEST(KernelForm, AsRequested) {
  if (vorni::test::Sse2FormsRequested()) {
    EXPECT_FALSE(vorni::AvxRuns());
  } else {
#if defined(VORNI_KERNEL_FORMS_SELECTABLE)
    EXPECT_EQ(vorni::AvxRuns(), __builtin_cpu_supports("x86-64-v3") != 0);
#else
    GTEST_SKIP() << "one form of each kernel in this build";
#endif
  }
}

}  // namespace

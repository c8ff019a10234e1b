// The kernel-form switch took (KernelForm.cpp): a run that asked for the
// SSE2 forms gets them, one that asked for the AVX forms gets no AVX-512
// one, one that asked for nothing gets what the CPU supports.
#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "support/KernelForm.h"

namespace {

TEST(KernelForm, AsRequested) {
#if defined(VORNI_KERNEL_FORMS_SELECTABLE)
  const bool avx2 = __builtin_cpu_supports("x86-64-v3") != 0;
  const bool avx512 = __builtin_cpu_supports("x86-64-v4") != 0;
  using vorni::test::KernelForm;
  const KernelForm form = vorni::test::RequestedKernelForm();
  EXPECT_EQ(vorni::AvxRuns(), form != KernelForm::sse2 && avx2);
  EXPECT_EQ(vorni::Avx512Runs(), form == KernelForm::cpu && avx512);
#else
  GTEST_SKIP() << "one form of each kernel in this build";
#endif
}

}  // namespace

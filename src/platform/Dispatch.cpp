// The tests' switch between the kernel forms (Dispatch.h).
#include "platform/Dispatch.h"

namespace vorni {

#if defined(VORNI_KERNEL_FORMS_SELECTABLE)
std::atomic<bool> avxFormsAllowed{true};
std::atomic<bool> avx512FormsAllowed{true};
#endif

}  // namespace vorni

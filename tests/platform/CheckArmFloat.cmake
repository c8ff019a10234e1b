# The ARM builds' float checks over the code in FILES; CHECK says which.
#   fused: no fused multiply-add, which rounds once where the engine's
#     arithmetic rounds twice (AArch64's fmadd family and vector fmla/fmls,
#     ARMv7's vfma/vfms and their negated forms). ARMv7's vmla/vmls are not
#     fused: they round after the multiplication and after the addition,
#     like the engine's own code, and stay allowed.
#   neon: no float arithmetic on ARMv7's NEON unit, which flushes
#     denormals to zero. NEON's forms are the .f32 ones on d or q
#     registers; VFP's single-precision forms work on s registers, and
#     vcvt.f64.f32 and vcvt.f32.f64 are VFP conversions.
if(CHECK STREQUAL "fused")
  set(MNEMONICS "^(fn?madd|fn?msub|fmla|fmls|fmlal2?|fmlsl2?|vfn?m[as][.].*)$")
  set(LABEL "fused multiply-add")
elseif(CHECK STREQUAL "neon")
  set(MNEMONICS "^v(abs|neg|add|sub|mul|mla|mls|nmul|max|min|maxnm|minnm|padd|pmax|pmin|abd|recpe|recps|rsqrte|rsqrts|ceq|cge|cgt|cle|clt|acge|acgt|acle|aclt|cvt|rint[anpmxz]?|fma|fms)[.](f32|f32[.][su]32|[su]32[.]f32)$")
  set(OPERANDS "^[dq][0-9]+")
  set(LABEL "NEON float arithmetic")
else()
  message(FATAL_ERROR "CHECK must be fused or neon, not '${CHECK}'")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/CheckNoInstructions.cmake)

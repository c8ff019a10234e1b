# Fails if the code in FILES (objects or archives) does x87 arithmetic. The
# 32-bit build computes in SSE2 so that its results are the x86-64 build's
# bits; the x87 stack is only there for what the calling convention and the
# codec need of it: loading and storing return values (fld, fstp), exact
# 64-bit integer conversions (fild, fistp, with fnstcw/fldcw to truncate),
# constants (fldz, fld1) and fxch. Anything that rounds on the stack is
# listed with the function it is in.
set(forbidden "f2xm1|fabs|fadd|faddp|fchs|fcos|fdiv|fdivp|fdivr|fdivrp|fiadd|fidiv|fidivr|fimul|fisub|fisubr|fmul|fmulp|fpatan|fprem|fprem1|fptan|frndint|fscale|fsin|fsincos|fsqrt|fsub|fsubp|fsubr|fsubrp|fxtract|fyl2x|fyl2xp1")
# AT&T spelling: an s, l or t suffix gives the operand's width
set(MNEMONICS "^(${forbidden})[slt]?$")
set(LABEL "x87 arithmetic")
include(${CMAKE_CURRENT_LIST_DIR}/CheckNoInstructions.cmake)

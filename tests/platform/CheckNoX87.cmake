# Fails if the code in FILES (objects or archives) does x87 arithmetic. The
# 32-bit build computes in SSE2 so that its results are the x86-64 build's
# bits; the x87 stack is only there for what the calling convention and the
# codec need of it: loading and storing return values (fld, fstp), exact
# 64-bit integer conversions (fild, fistp, with fnstcw/fldcw to truncate),
# constants (fldz, fld1) and fxch. Anything that rounds on the stack is
# listed with the function it is in.
include(${CMAKE_CURRENT_LIST_DIR}/../OutputLines.cmake)
set(forbidden "f2xm1|fabs|fadd|faddp|fchs|fcos|fdiv|fdivp|fdivr|fdivrp|fiadd|fidiv|fidivr|fimul|fisub|fisubr|fmul|fmulp|fpatan|fprem|fprem1|fptan|frndint|fscale|fsin|fsincos|fsqrt|fsub|fsubp|fsubr|fsubrp|fxtract|fyl2x|fyl2xp1")
set(found "")
foreach(file IN LISTS FILES)
  vorni_output_lines(lines ${OBJDUMP} -d --no-show-raw-insn ${file})
  set(function "")
  set(instructions 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ <(.+)>:$")
      set(function "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ +[0-9a-f]+:\t([a-z0-9]+)")
      math(EXPR instructions "${instructions} + 1")
      # AT&T spelling: an s, l or t suffix gives the operand's width
      if(CMAKE_MATCH_1 MATCHES "^(${forbidden})[slt]?$")
        string(APPEND found "\n  ${CMAKE_MATCH_1} in ${function} (${file})")
      endif()
    endif()
  endforeach()
  if(instructions EQUAL 0)
    message(FATAL_ERROR "no instruction found in ${file}")
  endif()
  message(STATUS "${instructions} instructions read from ${file}")
endforeach()
if(found)
  message(FATAL_ERROR "x87 arithmetic:${found}")
endif()
message(STATUS "no x87 arithmetic")

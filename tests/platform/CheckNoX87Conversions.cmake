# Fails if the code in FILES (objects or archives) converts an integer on
# the x87 stack and stores the result rounded: an fild followed, before the
# next load, by an fst/fstp of a float or a double, or by a return that
# hands the unrounded value to a caller who will store it. That store rounds by the
# rounding mode and precision in the x87 control word, which the host owns
# and the engine does not set, so the bytes would follow the host. Exact
# uses of the stack stay allowed: fild then fistp (an integer back), fstpt
# (80 bits hold any 64-bit integer), loads and stores of values already in
# a float or double. Each store found is listed with its function.
include(${CMAKE_CURRENT_LIST_DIR}/WalkInstructions.cmake)
macro(vorni_follow_conversion mnemonic operands)
  if(newFunction)
    set(converted FALSE)
  endif()
  if("${mnemonic}" MATCHES "^fild")
    set(converted TRUE)
  elseif("${mnemonic}" MATCHES "^f(ld|ldz|ld1)[slt]?$")
    set(converted FALSE)
  elseif(converted AND "${mnemonic}" MATCHES "^(fstp?[sl]|ret[lq]?)$")
    string(APPEND found "\n  fild then ${mnemonic} in ${function} (${file})")
    set(converted FALSE)
  endif()
endmacro()
set(found "")
set(converted FALSE)
vorni_walk_instructions(vorni_follow_conversion)
if(found)
  message(FATAL_ERROR "x87 rounded conversion:${found}")
endif()
message(STATUS "no x87 rounded conversion")

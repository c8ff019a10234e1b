# Fails if the code in FILES (objects or archives) holds an instruction
# whose mnemonic matches MNEMONICS and, when OPERANDS is given, whose
# operands match OPERANDS; each one found is listed with the function it is
# in, under LABEL. The platform checks include this after setting those.
include(${CMAKE_CURRENT_LIST_DIR}/WalkInstructions.cmake)
macro(vorni_match_instruction mnemonic operands)
  if("${mnemonic}" MATCHES "${MNEMONICS}" AND (NOT OPERANDS OR "${operands}" MATCHES "${OPERANDS}"))
    string(APPEND found "\n  ${mnemonic} in ${function} (${file})")
  endif()
endmacro()
set(found "")
vorni_walk_instructions(vorni_match_instruction)
if(found)
  message(FATAL_ERROR "${LABEL}:${found}")
endif()
message(STATUS "no ${LABEL}")

# vorni_walk_instructions(VISITOR): disassembles every object or archive in
# FILES and calls the macro VISITOR once per instruction with its mnemonic
# and operands; `function` and `file` name where it is, and `newFunction`
# is TRUE on the first instruction of each function. A file with no
# instruction at all fails: the check would otherwise pass on nothing.
include(${CMAKE_CURRENT_LIST_DIR}/../OutputLines.cmake)
macro(vorni_walk_instructions visitor)
  foreach(file IN LISTS FILES)
    vorni_output_lines(lines ${OBJDUMP} -d --no-show-raw-insn ${file})
    set(function "")
    set(newFunction FALSE)
    set(instructions 0)
    foreach(line IN LISTS lines)
      if(line MATCHES "^[0-9a-f]+ <(.+)>:$")
        set(function "${CMAKE_MATCH_1}")
        set(newFunction TRUE)
      elseif(line MATCHES "^ +[0-9a-f]+:\t([a-z0-9.]+)\t?(.*)$")
        math(EXPR instructions "${instructions} + 1")
        cmake_language(CALL ${visitor} "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
        set(newFunction FALSE)
      endif()
    endforeach()
    if(instructions EQUAL 0)
      message(FATAL_ERROR "no instruction found in ${file}")
    endif()
    message(STATUS "${instructions} instructions read from ${file}")
  endforeach()
endmacro()

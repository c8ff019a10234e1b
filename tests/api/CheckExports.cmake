# Compares the functions that LIBRARY exports with the list in EXPECTED, and
# checks that it takes none of the transcendental functions from the C
# runtime (the engine computes them itself, identically on every target).
execute_process(COMMAND nm -D --defined-only --extern-only ${LIBRARY}
  OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(exported)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" symbol "${line}")
  string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
  list(APPEND exported "${symbol}")
endforeach()
list(SORT exported)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${exported}")
endif()
list(LENGTH exported count)
message(STATUS "${count} symbols exported, as expected")

# The transcendental functions must not come from the C runtime: their last
# bit differs between platforms, and the engine carries its own.
execute_process(COMMAND nm -D --undefined-only ${LIBRARY}
  OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${undefined}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *[A-Za-z] +" "" symbol "${line}")
  string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
  if(symbol MATCHES "^(pow|exp|sin|cos|tan|hypot|floor|sqrt)f?$")
    message(FATAL_ERROR "${LIBRARY} imports ${symbol} from the C runtime")
  endif()
endforeach()
message(STATUS "no transcendental function imported")

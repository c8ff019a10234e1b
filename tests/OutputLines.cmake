# vorni_output_lines(out COMMAND...): runs the command and sets out to the
# lines of its standard output; fails the check if the command fails.
function(vorni_output_lines out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${output}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

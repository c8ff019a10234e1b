# Writes the manual page from the tool's own help, so that the page says
# what the built tool does: run as
#   cmake -DVORNI=path/to/vorni -DVERSION=x.y.z -DOUTPUT=vorni.1 -P ManPage.cmake

# Text as roff reads it literally: backslashes escaped, and a line that
# would start with a control character (. or ') given a zero-width lead.
function(vorni_roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vorni_help out)
  execute_process(COMMAND ${VORNI} help ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vorni help ${ARGN} failed: ${status}")
  endif()
  vorni_roff_literal("${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

vorni_help(overview)
set(page ".TH VORNI 1 \"\" \"vorni ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nvorni \\- enhance audio files: bass, sparkle, width, room, limiter, equaliser\n")
string(APPEND page ".SH SYNOPSIS\n.B vorni\n.I COMMAND\n[\\fIOPTIONS\\fR] [\\fIFILE\\fR...]\n")
string(APPEND page ".SH DESCRIPTION\n.nf\n${overview}.fi\n.SH COMMANDS\n")
# The commands in the order the overview lists them.
string(REGEX MATCH "Subcommands:\n(([ ]+[a-z]+[^\n]*\n)+)" listing "${overview}")
string(REGEX MATCHALL "\n  [a-z]+" names "\n${CMAKE_MATCH_1}")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  vorni_help(text ${name})
  string(APPEND page ".SS ${name}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND page ".SH EXIT STATUS\n0 when every file is done, 1 when a file failed (the others are still done), 2 for a usage error.\n")
string(APPEND page ".SH FILES\nBash completion: share/bash-completion/completions/vorni under the installation prefix.\n")
file(WRITE "${OUTPUT}" "${page}")

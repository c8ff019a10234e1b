#!/bin/sh
# The emulator the Windows build's tests run through: 32-bit Wine, with no
# input (Wine's services must not hold ctest's descriptors).
#
# A fault in the program under test is a Windows exception, which Wine turns
# into an exit status (5 for an access violation). Only Wine itself dies of
# a Unix signal, and now and then it does so when many Windows processes
# start at once on a loaded machine; a run that Wine loses that way is run
# once more, and the log says so. A program that really crashes fails both.
wine "$@" </dev/null
status=$?
if [ "$status" -gt 128 ]; then
  echo "wine-emulator: wine died of signal $((status - 128)); running once more: $*" >&2
  wine "$@" </dev/null
  status=$?
fi
exit "$status"

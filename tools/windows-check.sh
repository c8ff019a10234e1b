#!/usr/bin/env bash
# The 32-bit Windows DLL's checks, run after the Linux build (build/ci):
# builds the windows-i686 preset, runs its tests under 32-bit Wine, and
# compares the Windows build's bytes with the Linux build's: the identity
# hosts' output files (the engine's and the output ceiling's) and the maths
# hash must be the same, byte for byte.
#   tools/windows-check.sh [jobs]
# Wine runs headless in a throwaway prefix; its server is started detached
# before the tests (otherwise its services inherit ctest's pipes and ctest
# waits for ever) and stopped after, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
linux=build/ci
windows=build/windows-i686
work=$(mktemp -d)

export WINEDEBUG=-all
export WINEPREFIX=$PWD/$windows/wine  # the preset's, so ctest finds the same server
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

server=""
stop() {
  if [ -n "$server" ]; then
    timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
    timeout 30 tail --pid="$server" -f /dev/null || kill "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT

echo "== Windows DLL: build"
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 -j "$jobs"

echo "== Windows DLL: tests under Wine ($(wine --version))"
setsid wineserver -f -p </dev/null >"$work/wineserver.log" 2>&1 &
server=$!
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1
timeout 2400 ctest --preset windows-i686 -j "$jobs" </dev/null

echo "== Windows DLL: the same bytes as the Linux library"
timeout 600 "$linux/tests/vorni_identity" "$linux/src/libvorni.so" "$work/linux.bin"
timeout 600 wine "$windows/bin/vorni_identity.exe" "$windows/bin/vorni.dll" "$work/windows.bin" </dev/null
cmp "$work/linux.bin" "$work/windows.bin"
echo "identity: $(stat -c %s "$work/linux.bin") bytes, identical"
timeout 600 "$linux/tests/vorni_ceiling_identity" "$linux/src/ceiling/libvorni_ceiling.so" "$work/linux-ceiling.bin"
timeout 600 wine "$windows/bin/vorni_ceiling_identity.exe" "$windows/bin/vorni_ceiling.dll" \
  "$work/windows-ceiling.bin" </dev/null
cmp "$work/linux-ceiling.bin" "$work/windows-ceiling.bin"
echo "ceiling identity: $(stat -c %s "$work/linux-ceiling.bin") bytes, identical"
# A host may leave the x87 control word at chop (0x0F7F) or round-down
# (0x077F), an old trick for fast truncation, or MXCSR rounding toward
# zero: the DLL must give the same bytes and leave the host's state as it
# found it.
for environment in "--x87 0F7F" "--x87 077F" "--mxcsr 7F80" "--x87 0F7F --mxcsr 9FC0"; do
  # shellcheck disable=SC2086  # the options are two words each
  report=$(timeout 600 wine "$windows/bin/vorni_identity.exe" "$windows/bin/vorni.dll" \
    "$work/windows-env.bin" $environment </dev/null | tr -d '\r')
  cmp "$work/linux.bin" "$work/windows-env.bin"
  x87=$(sed -n 's/.*x87 control word 0x\([0-9A-F]*\).*/\1/p' <<<"$report")
  mxcsr=$(sed -n 's/.*MXCSR 0x\([0-9A-F]*\).*/\1/p' <<<"$report")
  case "$environment" in *--x87*) [ "$x87" = "$(sed 's/.*--x87 \([0-9A-F]*\).*/\1/' <<<"$environment")" ] ;; esac
  case "$environment" in *--mxcsr*) [ "$mxcsr" = "$(sed 's/.*--mxcsr \([0-9A-F]*\).*/\1/' <<<"$environment")" ] ;; esac
  echo "identity with $environment: identical, host state kept"
done
timeout 600 "$linux/tests/vorni_ceiling_identity" "$linux/src/ceiling/libvorni_ceiling.so" "$work/linux-ceiling.bin"
timeout 600 wine "$windows/bin/vorni_ceiling_identity.exe" "$windows/bin/vorni_ceiling.dll" \
  "$work/windows-ceiling.bin" </dev/null
cmp "$work/linux-ceiling.bin" "$work/windows-ceiling.bin"
echo "ceiling identity: $(stat -c %s "$work/linux-ceiling.bin") bytes, identical"

timeout 600 "$linux/tests/vorni_maths_hash" "$work/linux-maths.txt"
timeout 600 wine "$windows/bin/vorni_maths_hash.exe" "$work/windows-maths.txt" </dev/null
cmp "$work/linux-maths.txt" "$work/windows-maths.txt"
echo "maths: $(grep -c -v total "$work/linux-maths.txt") block hashes over" \
  "$(awk '$2 == "total" { n += $3 } END { print n }' "$work/linux-maths.txt") results, identical"

echo "== Windows DLL: speed next to the Linux library (an indication only)"
echo "Linux:";  timeout 300 "$linux/tests/vorni_identity" "$linux/src/libvorni.so" --bench
echo "Windows under Wine:"
timeout 300 wine "$windows/bin/vorni_identity.exe" "$windows/bin/vorni.dll" --bench </dev/null

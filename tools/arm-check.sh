#!/usr/bin/env bash
# The ARM Linux builds' checks, run after the x86-64 build (build/ci):
# builds the linux-aarch64 and linux-armhf presets with Debian's cross
# compilers, runs their tests under qemu-user (the disassembly checks among
# them), and compares their bytes with the x86-64 build's: the identity
# hosts' output files (the engine's and the output ceiling's) and the maths
# hash must be the same, byte for byte.
#   tools/arm-check.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
native=build/ci
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

timeout 600 "$native/tests/vorni_identity" "$native/src/libvorni.so" "$work/x86-64.bin" >/dev/null
timeout 600 "$native/tests/vorni_maths_hash" "$work/x86-64-maths.txt"
timeout 600 "$native/tests/vorni_ceiling_identity" "$native/src/ceiling/libvorni_ceiling.so" \
  "$work/x86-64-ceiling.bin" >/dev/null

for target in aarch64:aarch64-linux-gnu:qemu-aarch64 armhf:arm-linux-gnueabihf:qemu-arm; do
  IFS=: read -r name triple qemu <<<"$target"
  preset=linux-$name
  build=build/$preset
  run=("$qemu" -L "/usr/$triple")
  echo "== $preset: build"
  timeout 1800 cmake --preset "$preset" >/dev/null
  timeout 1800 cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests under $qemu"
  timeout 1800 ctest --preset "$preset" -j "$jobs" </dev/null

  echo "== $preset: the same bytes as the x86-64 library"
  timeout 600 "${run[@]}" "$build/tests/vorni_identity" "$build/src/libvorni.so" "$work/$name.bin" </dev/null
  cmp "$work/x86-64.bin" "$work/$name.bin"
  echo "identity: $(stat -c %s "$work/x86-64.bin") bytes, identical"
  timeout 600 "${run[@]}" "$build/tests/vorni_ceiling_identity" "$build/src/ceiling/libvorni_ceiling.so" \
    "$work/$name-ceiling.bin" </dev/null
  cmp "$work/x86-64-ceiling.bin" "$work/$name-ceiling.bin"
  echo "ceiling identity: $(stat -c %s "$work/x86-64-ceiling.bin") bytes, identical"
  timeout 600 "${run[@]}" "$build/tests/vorni_maths_hash" "$work/$name-maths.txt" </dev/null
  cmp "$work/x86-64-maths.txt" "$work/$name-maths.txt"
  echo "maths: $(grep -c -v total "$work/x86-64-maths.txt") block hashes over" \
    "$(awk '$2 == "total" { n += $3 } END { print n }' "$work/x86-64-maths.txt") results, identical"

  echo "== $preset: speed under $qemu next to x86-64 (an indication only)"
  echo "x86-64:"; timeout 300 "$native/tests/vorni_identity" "$native/src/libvorni.so" --bench
  echo "$name under $qemu:"
  timeout 300 "${run[@]}" "$build/tests/vorni_identity" "$build/src/libvorni.so" --bench </dev/null
done

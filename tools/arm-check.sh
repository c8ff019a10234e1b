#!/usr/bin/env bash
# The ARM Linux builds' checks: builds the linux-aarch64 and linux-armhf
# presets with Debian's cross compilers and runs their tests under
# qemu-user (the disassembly checks among them).
#   tools/arm-check.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

for preset in linux-aarch64 linux-armhf; do
  echo "== $preset: build"
  timeout 1800 cmake --preset "$preset" >/dev/null
  timeout 1800 cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests under qemu-user"
  timeout 1800 ctest --preset "$preset" -j "$jobs" </dev/null
done

#!/usr/bin/env bash
# Line coverage of the engine (src/) reached by the fuzzers' corpora: builds
# the fuzz-coverage preset, runs each fuzzer once over each input, and prints
# llvm-cov's report.
# Usage: fuzz/coverage.sh [CORPUS_ROOT]   (default fuzz/corpus; a run.sh
#        WORK_DIR works too, its corpus-NAME folders are read as well)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-fuzz/corpus}
cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage >/dev/null
bin=build/fuzz-coverage/fuzz
profiles=$(mktemp -d)
objects=()
for name in api wav_stream preset; do
  dirs=()
  for d in "fuzz/corpus/$name" "$root/$name" "$root/corpus-$name"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  LLVM_PROFILE_FILE="$profiles/$name-%p.profraw" \
    timeout 1800 "$bin/vorni_${name}_fuzzer" -runs=0 "${dirs[@]}" >/dev/null 2>&1
  objects+=(-object "$bin/vorni_${name}_fuzzer")
done
llvm-profdata-14 merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
llvm-cov-14 report "${objects[@]:1}" -instr-profile="$profiles/all.profdata" "$PWD/src"
rm -rf "$profiles"

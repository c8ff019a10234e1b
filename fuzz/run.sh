#!/usr/bin/env bash
# Runs every fuzzer for SECONDS (default 60) side by side, each from the
# seed corpus in fuzz/corpus/ plus what earlier runs kept in WORK_DIR, and
# fails on any finding (a crash, a failed check, a leak, an input slower
# than 25 s or an allocation beyond the limit). Build first with
#   cmake --preset fuzz && cmake --build --preset fuzz
# Usage: fuzz/run.sh [SECONDS] [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
work=${2:-$(mktemp -d)}
bin=build/fuzz/fuzz
mkdir -p "$work"

declare -A extra=(
  # The stream parser never needs more than a block of samples; a header that
  # makes it reserve more is a finding.
  [wav_stream]="-malloc_limit_mb=64"
)

pids=()
names=()
for name in api wav_stream preset ffmpeg_source; do
  mkdir -p "$work/corpus-$name" "$work/findings-$name"
  # libFuzzer stops itself at -max_total_time; the outer timeout only ends a
  # run that hangs outside an input (it then counts as a failure).
  timeout --kill-after=30 $((seconds + 120)) "$bin/vorni_${name}_fuzzer" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings-$name/" ${extra[$name]:-} \
    "$work/corpus-$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
  if [ "$status" = 0 ]; then
    echo "fuzz $name: ${runs:-?} executions in ${seconds} s, no finding"
  else
    failed=1
    echo "fuzz $name: FAILED (exit $status) after ${runs:-?} executions; log and input in $work"
    grep -E 'ERROR|SUMMARY|fuzzer: |Test unit written' "$work/$name.log" | head -n 20 || true
  fi
done
exit "$failed"

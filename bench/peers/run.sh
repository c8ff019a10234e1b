#!/bin/bash
# run.sh - the tool against the peer chains, and the library against the
# floor kernels, on one core, in one run; writes a Markdown report.
#
# usage: bench/peers/run.sh [-n RUNS] [-l SECONDS] [-c CPU] [-m CPUS] [-b BUILD]
#                           [-s BUILD] [-k KIT] [-p] [-t] [-L] WORKDIR
#
#   WORKDIR  scratch directory (input, outputs, raw times, report.md)
#   -n RUNS  timed rounds; every round runs each command once, in turn, so
#            that a change in the machine's load hits all alike (default 5)
#   -l SEC   input length in seconds (default 120)
#   -c CPU   the core every command is pinned to (default 2)
#   -b DIR   a build with the tool and the benchmarks (default build/bench,
#            from `cmake --preset bench && cmake --build --preset bench`)
#   -s DIR   a build of the baseline loops alone (-DVORNI_NO_DISPATCH, see
#            bench/README.md) whose vorni_process_bench is timed too, in
#            turn with the -b build's, for the ratio to the x86-64-v2 floor
#   -k DIR   a peer-comparison kit with the floor kernels (floor/) and the
#            room's impulse-response generator (ir/mkir.c); copied to WORKDIR
#            before anything in it is built or run. Without it the report
#            has no floor and the ffmpeg chain no room
#   -p       also time the peer chains (sox, ffmpeg, ffmpeg hosting LV2
#            plug-ins; each only if its program and plug-ins are present)
#   -m CPUS  also time the tool (report on, --jobs as its default: the
#            cores it may use) and the sox chain (its default threading)
#            both given the cores CPUS (e.g. 8-11), in the same rounds
#   -t       the tool and the sox chain only: no ffmpeg chains, library
#            or floor; the report is their table (tool-report.py)
#   -L       print the commands, run nothing
#
# The peer chains stand in for the engine's stages as the kit describes
# (its README and run-peers.sh): the same job by other means, not the same
# arithmetic, so their ratios are a compass. Every command has a time
# bound; a run that hits it is reported as failed.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
RUNS=5 LEN=120 CPU=2 CPUS="" BUILD="$ROOT/build/bench" BASELINE="" KIT="" PEERS=0 TOOL=0 LIST=0
while getopts "n:l:c:m:b:s:k:ptL" o; do
  case $o in
    n) RUNS=$OPTARG ;; l) LEN=$OPTARG ;; c) CPU=$OPTARG ;; m) CPUS=$OPTARG ;; b) BUILD=$OPTARG ;;
    s) BASELINE=$OPTARG ;; k) KIT=$OPTARG ;; p) PEERS=1 ;; t) TOOL=1 ;; L) LIST=1 ;;
    *) sed -n '2,33p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,33p' "$0"; exit 2; }
mkdir -p "$1"; WORK=$(cd "$1" && pwd)
BUILD=$(cd "$BUILD" 2>/dev/null && pwd || printf '%s' "$BUILD")
export LC_ALL=C LV2_PATH=/usr/lib/lv2
IN="$WORK/in$LEN-s16.wav" OUT="$WORK/out.wav" IR="$WORK/room-ir.wav"
PIN=(taskset -c "$CPU")

# --- the commands ------------------------------------------------------------
# name <TAB> cores <TAB> command (a bash word list, evaluated at run time)
CMDS=()
add() { CMDS+=("$1"$'\t'"${3:-$CPU}"$'\t'"$2"); }
add "vorni enhance --jobs 1 --quiet" \
  "\"$BUILD/cli/vorni\" enhance --jobs 1 --quiet --overwrite -o \"$OUT\" \"$IN\""
add "vorni enhance --jobs 1 (report on)" \
  "\"$BUILD/cli/vorni\" enhance --jobs 1 --overwrite -o \"$OUT\" \"$IN\" >/dev/null 2>&1"

# The peers' chains: the engine's default controls as the kit imitates them
# (crossover at 125 / 2932 Hz with the low band compressed, exciter on the
# high band, width 1.75 on the side, room at 8 % wet, limiter at -2 dB).
SOX="sox --single-threaded -D -V1"
FF="ffmpeg -hide_banner -nostdin -nostats -loglevel error -y -threads 1 -filter_threads 1 -filter_complex_threads 1"
SOX_CHAIN="mcompand \"0.025,0.25 -90,-90,-15.45,-15.45,0,-12.017 11 -90\" 125 \"0.001,0.001 -90,-90\" 2932 \"0.001,0.001 -90,-90\" overdrive 3 0 remix -m 1v1.375,2v-0.375 1v-0.375,2v1.375 reverb 41.9 30.7 100 0 0 -10 compand 0.025,0.25 -90,-90,-2,-2,0,-1.556 0.2 -90 0.0045352"
FF_GRAPH="[0:a]acrossover=split=125 2932:order=4th:precision=double[lo][mid][hi];[lo]asplit[lom][losc];[lom]adelay=delays=50S:all=1[lod];[lod][losc]sidechaincompress=threshold=0.16866:ratio=4.5:attack=100:release=1000:makeup=3.5481:knee=1:link=maximum:detection=peak[loc];[hi]aexciter=freq=2932[hix];[mid][hix]amix=inputs=2:normalize=0,extrastereo=m=1.75:c=0[mh];[loc][mh]amix=inputs=2:normalize=0,asplit[dry][ws];[ws]pan=stereo|c0=c0+c1|c1=c0+c1[wm];[wm][1:a]afir=gtype=none:irgain=1[wet];[dry][wet]amix=inputs=2:normalize=0,alimiter=limit=0.7943:attack=4.535:release=500:level=0:level_out=1.0233[out]"
LSP='http\\://lsp-plug.in/plugins/lv2' CALF='http\\://calf.sourceforge.net/plugins'
LV2_GRAPH="[0:a]lv2=p=$LSP/crossover_stereo:c=frs_1=1|sf_1=125|frs_2=1|sf_2=2932|frs_3=0|frs_4=0|frs_5=0|frs_6=0|frs_7=0|ife_l=0|ofe_l=0|ife_r=0|ofe_r=0,asplit=3[x0][x1][x2];[x0]pan=stereo|c0=c2|c1=c3,lv2=p=$LSP/compressor_stereo:c=sla=1.134|scm=0|scs=5|cr=4.5|al=0.16866|at=50|rt=500|kn=1|mk=3.5481[lo];[x1]pan=stereo|c0=c4|c1=c5[mid];[x2]pan=stereo|c0=c6|c1=c7,lv2=p=$CALF/Exciter:c=freq=2932[hi];[mid][hi]amix=inputs=2:normalize=0,lv2=p=$CALF/StereoTools:c=slev=1.75[mh];[lo][mh]amix=inputs=2:normalize=0,lv2=p=$CALF/Reverb:c=decay_time=1.3|amount=0.08|dry=1|predelay=0|bass_cut=100|treble_cut=7000,lv2=p=$LSP/limiter_stereo:c=th=0.7943|lk=4.535|rt=20|alr=0|boost=0|g_out=1.0233[out]"
if [ "$TOOL" = 1 ]; then
  add "sox chain" "$SOX \"$IN\" \"$OUT\" $SOX_CHAIN"
elif [ "$PEERS" = 1 ]; then
  if command -v sox >/dev/null; then add "sox chain" "$SOX \"$IN\" \"$OUT\" $SOX_CHAIN"; fi
  if command -v ffmpeg >/dev/null; then
    printf '%s' "$FF_GRAPH" >"$WORK/ff-chain.txt"
    add "ffmpeg chain" "$FF -i \"$IN\" -i \"$IR\" -filter_complex_script \"$WORK/ff-chain.txt\" -map '[out]' -c:a pcm_s16le \"$OUT\""
    if [ -d /usr/lib/lv2/lsp-plugins.lv2 ] || ls -d /usr/lib/lv2/lsp-plugins-*.lv2 >/dev/null 2>&1; then
      if [ -d /usr/lib/lv2/calf.lv2 ]; then
        printf '%s' "$LV2_GRAPH" >"$WORK/lv2-chain.txt"
        add "ffmpeg + LV2 chain" "$FF -i \"$IN\" -filter_complex_script \"$WORK/lv2-chain.txt\" -map '[out]' -c:a pcm_s16le \"$OUT\""
      fi
    fi
  fi
fi

if [ -n "$CPUS" ]; then
  # The same jobs given several cores: the tool's stages on threads of
  # their own, sox with its own threading.
  add "vorni enhance (report on), cores $CPUS" \
    "\"$BUILD/cli/vorni\" enhance --overwrite -o \"$OUT\" \"$IN\" >/dev/null 2>&1" "$CPUS"
  add "sox chain, cores $CPUS" "sox -D -V1 \"$IN\" \"$OUT\" $SOX_CHAIN" "$CPUS"
fi

if [ "$LIST" = 1 ]; then
  for c in "${CMDS[@]}"; do
    name=${c%%$'\t'*} rest=${c#*$'\t'}
    printf '## %s\ntaskset -c %s %s\n' "$name" "${rest%%$'\t'*}" "${rest#*$'\t'}"
  done
  exit 0
fi

# --- input -------------------------------------------------------------------
cc -O2 -o "$WORK/make-input" "$HERE/make-input.c" -lm
[ -f "$IN" ] || timeout 300 "$WORK/make-input" "$LEN" "$IN" "$WORK/in$LEN-f32.wav"
if [ "$PEERS" = 1 ] && [ ! -f "$IR" ] && [ -n "$KIT" ] && [ -f "$KIT/ir/mkir.c" ]; then
  cc -O2 -o "$WORK/mkir" "$KIT/ir/mkir.c" -lm
  (cd "$WORK" && timeout 300 ./mkir room-ir.wav 4 >/dev/null)
fi

# --- timed rounds ------------------------------------------------------------
RAW="$WORK/raw.tsv"
printf 'round\tname\tstatus\twall\n' >"$RAW"
for round in $(seq "$RUNS"); do
  for c in "${CMDS[@]}"; do
    name=${c%%$'\t'*} rest=${c#*$'\t'}
    cores=${rest%%$'\t'*} cmd=${rest#*$'\t'}
    start=$(date +%s%N)
    status=0
    eval "timeout 900 taskset -c $cores $cmd" || status=$?
    end=$(date +%s%N)
    printf '%s\t%s\t%s\t%s\n' "$round" "$name" "$status" "$(( (end - start) / 1000 ))e-6" >>"$RAW"
  done
done

if [ "$TOOL" = 1 ]; then
  {
    echo "### Machine"
    echo
    echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores online; one core: $CPU, several: ${CPUS:-none};" \
      "load average at the end $(cut -d' ' -f1-3 /proc/loadavg); $(gcc --version | head -n 1)."
    echo
    /usr/bin/python3 "$HERE/tool-report.py" "$RAW" "$LEN"
  } >"$WORK/report.md"
  cat "$WORK/report.md"
  exit 0
fi

# --- the library and the floor, same run -------------------------------------
# In rounds, the two builds in turn, so that a change in the machine's
# load falls on both alike; the report takes the median of the rounds.
library() {  # BUILD CSV
  timeout 1800 "${PIN[@]}" "$1/bench/vorni_process_bench" \
    --benchmark_filter='BM_Process_Int16Stereo_(Default|Eq)/(64|4096)$' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null | grep '_median' >>"$2" || true
}
: >"$WORK/library.csv"; : >"$WORK/library-baseline.csv"
for round in $(seq 1 "$(( RUNS < 3 ? 3 : RUNS ))"); do
  library "$BUILD" "$WORK/library.csv"
  [ -z "$BASELINE" ] || library "$BASELINE" "$WORK/library-baseline.csv"
done
FLOOR="$WORK/floor"
rm -rf "$FLOOR"; mkdir -p "$FLOOR"; : >"$FLOOR/floor-raw.txt"
if [ -n "$KIT" ] && [ -d "$KIT/floor" ]; then
  cp -r "$KIT/floor/." "$FLOOR"
  (cd "$FLOOR" && timeout 3600 "${PIN[@]}" ./run-floor.sh 3 >/dev/null 2>&1) || echo "floor kernels failed" >&2
else
  echo "no floor kernels (-k DIR with floor/): the report has no floor" >&2
fi

# --- report ------------------------------------------------------------------
{
  echo "### Machine"
  echo
  echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores online, pinned to core $CPU;" \
    "$(gcc --version | head -n 1)."
  echo
  echo "Flags: $(lscpu | sed -n 's/^Flags: *//p')"
  echo
  /usr/bin/python3 "$HERE/report.py" "$RAW" "$WORK/library.csv" "$FLOOR/floor-raw.txt" "$LEN" \
    "$WORK/library-baseline.csv"
} >"$WORK/report.md"
cat "$WORK/report.md"

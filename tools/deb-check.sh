#!/usr/bin/env bash
# The Debian packages, as a user gets them: builds them from a copy of the
# checkout's files (tools/build-debs.sh), runs lintian (no error allowed),
# installs them with apt-get, uses them from /usr alone (a clean
# environment, an empty directory, the build tree deleted), then purges them
# and checks that nothing of them is left. Root on Debian 12, after
# tools/install-deps.sh.
#   tools/deb-check.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
repo=$PWD
version=$(sed -n 's/^#define VORNI_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' include/vorni/vorni.h | paste -sd.)
packages=$(sed -n "s/^Package: //p" debian/control | tr "\n" " ")
work=$(mktemp -d)
installed=no
cleanup() {
  # A failed run must not leave the packages on the machine.
  if [ "$installed" = yes ]; then
    # shellcheck disable=SC2086
    timeout 600 apt-get -o DPkg::Lock::Timeout=300 purge -y -qq $packages >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$(id -u)" != 0 ]; then
  echo "deb-check: installing packages needs root" >&2
  exit 1
fi
for package in $packages; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "deb-check: $package is installed already; purge it first (apt-get purge $package)" >&2
    exit 1
  fi
done

echo "== deb: build $packages($version)"
mkdir "$work/debs" "$work/run"
tools/build-debs.sh "$work/debs" "$jobs" >/dev/null

echo "== deb: lintian (errors fail, warnings listed)"
timeout 900 lintian --fail-on error "$work"/debs/*.changes

# From here on only the packages: no build tree anywhere (build-debs.sh
# built them in a copy it has deleted). The debug symbols' packages come
# and go with the rest.
packages=$(for deb in "$work"/debs/*.deb; do dpkg-deb -f "$deb" Package; done | tr "\n" " ")

echo "== deb: apt-get install"
# (each apt-get waits up to five minutes for a lock another program holds)
installed=yes
(cd "$work/debs" && timeout 900 apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends ./*.deb >/dev/null)
for package in $packages; do
  dpkg-query -L "$package" >"$work/$package.files"
  echo "$package: $(grep -c . "$work/$package.files") paths"
done
all_files() { cat "$work"/*.files | grep -vx "/\." | sort -u; }

# Installed in /usr, nothing needs a private search path.
while IFS= read -r path; do
  if [ -f "$path" ] && [ ! -L "$path" ] && [ "${path#/usr/lib/debug/}" = "$path" ] &&
    head -c 4 "$path" | grep -q ELF; then
    if timeout 30 readelf -d "$path" | grep -E '\((RPATH|RUNPATH)\)'; then
      echo "$path carries a search path"
      exit 1
    fi
  fi
done < <(all_files)

# Each use runs in a clean environment (no LD_LIBRARY_PATH, PYTHONPATH,
# LV2_PATH or LADSPA_PATH) in a directory of its own.
run() {
  (cd "$work/run" && env -i PATH=/usr/bin:/bin HOME="$work/run" LANG=C.UTF-8 timeout 300 "$@")
}
frames() { run soxi -s "$1"; }
differs() {  # A B: same length, other samples
  if [ "$(frames "$1")" != "$(frames "$2")" ]; then
    echo "$2 has $(frames "$2") frames, $1 $(frames "$1")"
    exit 1
  fi
  if cmp -s "$1" "$2"; then
    echo "$2 equals $1: nothing was enhanced"
    exit 1
  fi
}

echo "== deb: the tool"
run vorni --version | tee "$work/version.txt"
grep -qF "$version" "$work/version.txt"
run vorni demo --out demo --quiet
differs "$work/run/demo/demo-original.wav" "$work/run/demo/demo-enhanced.wav"
run vorni enhance demo/demo-original.wav -o enhanced.flac --preset bass --quiet
run sox demo/demo-original.wav original.flac
differs "$work/run/original.flac" "$work/run/enhanced.flac"
run man -w vorni
run bash -c '. /usr/share/bash-completion/completions/vorni && complete -p vorni'
echo "the demo and a FLAC enhanced, $(frames "$work/run/enhanced.flac") frames"

echo "== deb: the library from C, through pkg-config and CMake"
run pkg-config --modversion vorni | grep -qxF "$version"
run pkg-config --modversion vorni-ceiling | grep -qxF "$version"
# shellcheck disable=SC2046
run cc -o enhance_demo "$repo/examples/enhance_demo.c" $(run pkg-config --cflags --libs vorni vorni-ceiling) -lm
run ./enhance_demo >/dev/null
# The output ceiling from C: a sine at 0.99 comes out under a ceiling of
# -1 dBTP (0.891) in sample peak too.
cat >"$work/run/ceiling.c" <<'C'
#include <math.h>
#include <stdio.h>
#include <vorni/vorni_ceiling.h>
int main(void) {
  enum { frames = 48000 };
  static float block[2 * frames];
  for (int i = 0; i < 2 * frames; ++i) block[i] = 0.99f * sinf((float)(i / 2) * 0.05f);
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(48000, 2, -1.0f);
  if (!ceiling) return 1;
  VORNI_CeilingProcess(ceiling, block, frames);
  float peak = 0.0f;
  for (int i = 0; i < 2 * frames; ++i) peak = fmaxf(peak, fabsf(block[i]));
  printf("ceiling: latency %u frames, sample peak %.4f, %llu frames reduced\n",
         VORNI_CeilingLatencyFrames(ceiling), peak, (unsigned long long)VORNI_CeilingReducedFrames(ceiling));
  VORNI_CeilingDestroy(ceiling);
  return !(peak > 0.5f && peak <= 0.8913f);
}
C
# shellcheck disable=SC2046
run cc -o ceiling ceiling.c $(run pkg-config --cflags --libs vorni-ceiling) -lm
run ./ceiling
mkdir "$work/run/consumer"
cp "$repo/examples/enhance_demo.c" "$work/run/ceiling.c" "$work/run/consumer/"
cat >"$work/run/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(vorni REQUIRED CONFIG)
add_executable(enhance_demo enhance_demo.c)
target_link_libraries(enhance_demo PRIVATE vorni::vorni vorni::vorni_ceiling m)
add_executable(ceiling ceiling.c)
target_link_libraries(ceiling PRIVATE vorni::vorni_ceiling m)
CMAKE
run cmake -S consumer -B consumer/build -G Ninja >/dev/null
run cmake --build consumer/build >/dev/null
run consumer/build/enhance_demo >/dev/null
run consumer/build/ceiling >/dev/null
echo "examples/enhance_demo.c and a ceiling host built and run both ways"

echo "== deb: the Python module"
run /usr/bin/python3 -c '
import sys, numpy, vorni
assert vorni.__file__.startswith("/usr/lib/python3/dist-packages/vorni/"), vorni.__file__
assert vorni.__version__ == sys.argv[1], vorni.__version__
block = (numpy.arange(2 * 4800, dtype=numpy.int64) * 7919 % 20001 - 10000).astype(numpy.int16).reshape(-1, 2)
with vorni.Engine(bass_boost=0.8) as engine:
    out = engine.process(block, 48000)
assert out.shape == block.shape and not numpy.array_equal(out, block)
print("imported", vorni.__file__, vorni.__version__)
' "$version"
# The module's suite on the installed copy, held to the installed library
# and tool.
run env PYTHONDONTWRITEBYTECODE=1 VORNI_LIBRARY="$(grep -E '/libvorni\.so\.[0-9]+$' "$work/libvorni0.files")" \
  VORNI_TOOL=/usr/bin/vorni /usr/bin/python3 -m pytest -q -p no:cacheprovider "$repo/python/tests"

echo "== deb: the plug-ins in their hosts, found where Debian looks"
# (sox by name: Debian builds it to search the multiarch LADSPA directory)
run lv2ls | grep -x 'urn:vorni:plugin:stereo'
run lv2apply -i demo/demo-original.wav -o lv2.wav -c bass_boost 0.8 urn:vorni:plugin:stereo
differs "$work/run/demo/demo-original.wav" "$work/run/lv2.wav"
run sox demo/demo-original.wav ladspa.wav ladspa vorni vorni_stereo 0.8 0.3 0.75 0.4 0.2 0 4 0 0 0 0 0 0 0 0 0
differs "$work/run/demo/demo-original.wav" "$work/run/ladspa.wav"
echo "lv2apply and sox ran the plug-ins"
# The plug-ins' host cases (plugins/tests/hosts.py) on the installed files:
# each host's output against the installed library's own.
for host in lv2apply ffmpeg-lv2 ffmpeg-ladspa sox-ladspa gst-lv2 gst-ladspa pipewire; do
  run /usr/bin/python3 "$repo/plugins/tests/hosts.py" \
    --lib "$(grep -E '/libvorni\.so\.[0-9]+$' "$work/libvorni0.files")" \
    --ceiling-lib "$(grep -E '/libvorni_ceiling\.so\.[0-9]+$' "$work/libvorni-ceiling0.files")" --lv2-path /usr/lib/lv2 \
    --ladspa /usr/lib/ladspa/vorni.so --pipewire-conf /usr/share/vorni/pipewire/vorni-sink.conf \
    --work "$work/hosts/$host" "$host" >"$work/host.log" 2>&1 || { cat "$work/host.log"; exit 1; }
done
echo "lv2apply, ffmpeg, sox, GStreamer and PipeWire ran the installed plug-ins as the library computes"
test -f /usr/share/vorni/pipewire/vorni-sink.conf

# Debian's flags (hardening, its own optimisation flags beside the
# project's) must not change a bit: the installed library against the ci
# build's, through the identity host's cases, when that build is there.
identity=$repo/build/ci/tests/vorni_identity
if [ -x "$identity" ]; then
  echo "== deb: the installed libraries compute the ci build's bytes"
  library=$(grep -E '/libvorni\.so\.[0-9]+$' "$work/libvorni0.files")
  timeout 600 "$identity" "$library" "$work/installed.bin" >/dev/null
  timeout 600 "$identity" "$repo/build/ci/src/libvorni.so" "$work/ci.bin" >/dev/null
  cmp "$work/ci.bin" "$work/installed.bin"
  echo "identity: $(stat -c %s "$work/installed.bin") bytes, identical"
  ceiling=$(grep -E '/libvorni_ceiling\.so\.[0-9]+$' "$work/libvorni-ceiling0.files")
  timeout 600 "$repo/build/ci/tests/vorni_ceiling_identity" "$ceiling" "$work/installed-ceiling.bin" >/dev/null
  timeout 600 "$repo/build/ci/tests/vorni_ceiling_identity" "$repo/build/ci/src/ceiling/libvorni_ceiling.so" \
    "$work/ci-ceiling.bin" >/dev/null
  cmp "$work/ci-ceiling.bin" "$work/installed-ceiling.bin"
  echo "ceiling identity: $(stat -c %s "$work/installed-ceiling.bin") bytes, identical"
else
  echo "== deb: no build/ci/tests/vorni_identity: the byte comparison with the ci build is skipped"
fi

echo "== deb: purge, and nothing of them left"
# shellcheck disable=SC2086
timeout 600 apt-get -o DPkg::Lock::Timeout=300 purge -y -qq $packages >/dev/null
installed=no
for package in $packages; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "$package is still installed"
    exit 1
  fi
done
# Every file the packages held is gone, and so is every directory no other
# package owns.
left=0
while IFS= read -r path; do
  if [ -L "$path" ] || [ -f "$path" ]; then
    echo "left behind: $path"
    left=1
  elif [ -d "$path" ] && ! dpkg-query -S "$path" >/dev/null 2>&1; then
    echo "left behind: the directory $path ($(ls -A "$path" | head -n 5 | tr '\n' ' '))"
    left=1
  fi
done < <(all_files)
stray=$(find /usr /etc /var/lib/dpkg/info -path /usr/local -prune -o -name '*vorni*' -print)
if [ -n "$stray" ]; then
  echo "left behind: $stray"
  left=1
fi
[ "$left" = 0 ]
echo "purged: $(all_files | grep -c .) paths checked, none left"

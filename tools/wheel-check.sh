#!/usr/bin/env bash
# The Python wheel, as a pip user gets it: `pip wheel --no-build-isolation .`
# builds it offline from Debian's packages; it must carry every vorni
# library its module loads, and the output ceiling's, and find them beside
# itself; installed into a
# fresh virtual environment it must pass python/tests, held to the ci
# build's library and tool (run after the ci build).
#   tools/wheel-check.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
repo=$PWD
native=$repo/build/ci
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== wheel: pip wheel --no-build-isolation ."
CMAKE_BUILD_PARALLEL_LEVEL=$jobs timeout 1800 /usr/bin/python3 -m pip wheel -q \
  --no-build-isolation --no-deps --no-index --no-cache-dir -w "$work/dist" .
wheel=$(echo "$work"/dist/vorni-*.whl)
ls "$wheel" >/dev/null
echo "$(basename "$wheel"): $(stat -c %s "$wheel") bytes"

# What the module asks the loader for, it must find inside the package.
mkdir "$work/unpacked"
timeout 60 /usr/bin/python3 -m zipfile -e "$wheel" "$work/unpacked"
module=$(echo "$work"/unpacked/vorni/_vorni.*.so)
needed=$(timeout 30 readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(libvorni.*\)\]/\1/p')
if [ -z "$needed" ]; then
  echo "the module links no vorni library"
  exit 1
fi
for library in $needed; do
  if [ ! -f "$work/unpacked/vorni/$library" ]; then
    echo "the wheel lacks $library, which its module needs"
    exit 1
  fi
done
if ! timeout 30 readelf -d "$module" | grep -qE '\((RPATH|RUNPATH)\).*\[\$ORIGIN\]'; then
  echo "the module does not look for its libraries beside itself"
  exit 1
fi
# The output ceiling goes with the engine, for code that loads it beside
# the module.
ceiling=$work/unpacked/vorni/libvorni_ceiling.so.0
timeout 60 /usr/bin/python3 -c '
import ctypes, sys
ctypes.CDLL(sys.argv[1]).VORNI_CeilingCreate
' "$ceiling"
echo "carries $(echo "$needed" | tr '\n' ' ')and $(basename "$ceiling")"
# The wheel's engine and ceiling compute the ci build's bytes (the identity
# hosts' cases).
timeout 600 "$native/tests/vorni_identity" "$work/unpacked/vorni/libvorni.so.0" "$work/wheel.bin" >/dev/null
timeout 600 "$native/tests/vorni_identity" "$native/src/libvorni.so" "$work/ci.bin" >/dev/null
cmp "$work/ci.bin" "$work/wheel.bin"
echo "identity: $(stat -c %s "$work/wheel.bin") bytes, identical to the ci build's"
timeout 600 "$native/tests/vorni_ceiling_identity" "$ceiling" "$work/wheel-ceiling.bin" >/dev/null
timeout 600 "$native/tests/vorni_ceiling_identity" "$native/src/ceiling/libvorni_ceiling.so" "$work/ci-ceiling.bin" >/dev/null
cmp "$work/ci-ceiling.bin" "$work/wheel-ceiling.bin"
echo "ceiling identity: $(stat -c %s "$work/wheel-ceiling.bin") bytes, identical to the ci build's"

echo "== wheel: installed into a fresh virtual environment, python/tests"
# The environment sees Debian's numpy and pytest (nothing is fetched) and
# no vorni but the wheel's.
timeout 120 /usr/bin/python3 -m venv --system-site-packages "$work/venv"
timeout 300 "$work/venv/bin/python" -m pip install -q --no-index --no-deps --no-cache-dir "$wheel"
mkdir "$work/run"
(cd "$work/run" && env -u PYTHONPATH -u LD_LIBRARY_PATH timeout 60 "$work/venv/bin/python" -c '
import sys, vorni
site = sys.argv[1]
assert vorni.__file__.startswith(site), vorni.__file__
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "libvorni" in line}
assert loaded and all(path.startswith(site) for path in loaded), loaded
print("module and library from", site)
' "$work/venv/")
(cd "$work/run" && env -u PYTHONPATH -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 \
  VORNI_LIBRARY="$native/src/libvorni.so" VORNI_TOOL="$native/cli/vorni" \
  timeout 900 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$repo/python/tests")

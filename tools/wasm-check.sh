#!/usr/bin/env bash
# The WebAssembly build's checks, run after the x86-64 build (build/ci):
# builds the wasm preset with Debian's emscripten, runs its tests under
# node (the JavaScript API's, and the identity host's cases and the maths
# hash, which must give the x86-64 build's bytes exactly) and the page's in
# headless Chromium (its downloads must be the tool's bytes), packs the npm
# package folder and uses the tarball from a throwaway node project, then
# prints the speed under node next to native and the module's size.
#   tools/wasm-check.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
native=build/ci
build=build/wasm
package=$build/wasm/package
repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# emscripten's own JavaScript tools find Debian's node modules here.
export NODE_PATH=/usr/share/nodejs

echo "== wasm: build"
timeout 1800 cmake --preset wasm >/dev/null
timeout 1800 cmake --build --preset wasm -j "$jobs"

echo "== wasm: tests under node, the same bytes as the x86-64 build"
# (the list is read whole first: grep -q leaving early would break the pipe)
registered=$(timeout 600 ctest --preset wasm -N)
if ! grep -q vorni_wasm_identity <<<"$registered"; then
  echo "the identity comparison is not registered: no $native/tests/vorni_identity"
  exit 1
fi
if ! grep -q vorni_wasm_page <<<"$registered"; then
  echo "the page's browser test is not registered: no chromium, chromedriver, ffmpeg or $native/cli/vorni"
  exit 1
fi
if ! timeout 1800 ctest --preset wasm -j "$jobs" -V </dev/null >"$work/ctest.log" 2>&1; then
  cat "$work/ctest.log"
  exit 1
fi
# the figures the tests print (node's reporters differ in how they show them)
grep -E '(identity|maths): .*identical|tests passed' "$work/ctest.log" | sed 's/^[0-9]*: # //' || true
echo "the page in Chromium: $build/wasm/page-test/page.png"

echo "== wasm: the npm package, packed and used by a node project"
(cd "$package" && timeout 300 npm pack --dry-run 2>&1) | grep -E 'vorni(-core)?\.(mjs|cjs|wasm|d\.ts)|package\.json|total files'
timeout 300 npm pack --silent --pack-destination "$work" "$repo/$package" >/dev/null
mkdir "$work/app"
cat >"$work/app/package.json" <<'JSON'
{ "name": "vorni-consumer", "version": "1.0.0", "type": "module", "private": true }
JSON
cat >"$work/app/main.js" <<'JS'
import { Engine } from 'vorni';
const engine = new Engine();
engine.bassBoost = 0.8;
const block = new Int16Array(2 * 4800).map((_, i) => ((i * 7919) % 20001) - 10000);
const before = Int16Array.from(block);
engine.process(block, 48000, 2);
engine.dispose();
if (block.every((value, i) => value === before[i])) throw new Error('the engine changed nothing');
console.log('a node project imported vorni and processed 4800 frames');
JS
cat >"$work/app/main.cjs" <<'JS'
const { Engine } = require('vorni');
const block = new Float32Array(2 * 4800).map((_, i) => Math.sin(i / 7) / 2);
const before = Float32Array.from(block);
new Engine().process(block, 44100, 2);
if (block.every((value, i) => value === before[i])) throw new Error('the engine changed nothing');
console.log("a CommonJS program required('vorni') and processed 4800 frames");
JS
(cd "$work/app" && timeout 300 npm install --offline --no-audit --no-fund --silent "$work"/vorni-*.tgz &&
  timeout 60 node main.js && timeout 60 node main.cjs)

echo "== wasm: speed under node next to x86-64 (an indication only), size"
echo "x86-64:"; timeout 300 "$native/tests/vorni_identity" "$native/src/libvorni.so" --bench
echo "WebAssembly under node $(node --version):"
timeout 300 node "$build/wasm/vorni_identity.js" - --bench </dev/null
echo "vorni.wasm: $(stat -c %s "$package/vorni.wasm") bytes, vorni-core.mjs: $(stat -c %s "$package/vorni-core.mjs") bytes, vorni.cjs: $(stat -c %s "$package/vorni.cjs") bytes"

// The WebAssembly engine and output ceiling compute the x86-64 libraries'
// bytes: the identity hosts (one C source each; linked statically here,
// loading the library elsewhere) write every output byte and getter value
// of their cases, the
// maths hash the engine's maths on a few million arguments, under node and
// natively, and the files must be equal byte for byte. ctest passes the
// programs' paths (wasm/CMakeLists.txt); tools/wasm-check.sh runs it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';

const programs = {};
for (const name of ['VORNI_NODE', 'VORNI_WASM_IDENTITY', 'VORNI_WASM_MATHS_HASH', 'VORNI_REFERENCE_IDENTITY',
  'VORNI_REFERENCE_LIBRARY', 'VORNI_REFERENCE_MATHS_HASH', 'VORNI_WASM_CEILING_IDENTITY',
  'VORNI_REFERENCE_CEILING_IDENTITY', 'VORNI_REFERENCE_CEILING_LIBRARY']) {
  if (!process.env[name]) throw new Error(`${name} must be set (see wasm/CMakeLists.txt)`);
  programs[name] = process.env[name];
}

const work = mkdtempSync(join(tmpdir(), 'vorni-wasm-identity-'));
after(() => rmSync(work, { recursive: true, force: true }));

/** Runs a program to completion, failing on a non-zero exit or after the timeout. */
function run(command, args) {
  const result = spawnSync(command, args, { timeout: 600_000, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  assert.equal(result.error, undefined, `${command}: ${result.error}`);
  assert.equal(result.status, 0, `${command} ${args.join(' ')} exited ${result.status}\n${result.stderr}`);
  return result.stdout;
}

/** Asserts equal files, naming the first differing byte. */
function assertSameBytes(referencePath, wasmPath) {
  const reference = readFileSync(referencePath);
  const wasm = readFileSync(wasmPath);
  assert.ok(reference.length > 0, `${referencePath} is empty`);
  const shorter = Math.min(reference.length, wasm.length);
  let first = 0;
  while (first < shorter && reference[first] === wasm[first]) ++first;
  assert.ok(first === shorter && reference.length === wasm.length,
    `first difference at byte ${first} of ${reference.length} (WebAssembly: ${wasm.length} bytes)`);
  return reference.length;
}

describe('the same bytes as the x86-64 build', () => {
  it('identity host: every case\'s output and getters', () => {
    const native = join(work, 'x86-64.bin'), wasm = join(work, 'wasm.bin');
    run(programs.VORNI_REFERENCE_IDENTITY, [programs.VORNI_REFERENCE_LIBRARY, native]);
    const report = run(programs.VORNI_NODE, [programs.VORNI_WASM_IDENTITY, '-', wasm]);
    const bytes = assertSameBytes(native, wasm);
    console.log(`identity: ${bytes} bytes identical (${report.trim()})`);
  });

  it('output ceiling\'s identity host: every case\'s output and state', () => {
    const native = join(work, 'ceiling-x86-64.bin'), wasm = join(work, 'ceiling-wasm.bin');
    run(programs.VORNI_REFERENCE_CEILING_IDENTITY, [programs.VORNI_REFERENCE_CEILING_LIBRARY, native]);
    const report = run(programs.VORNI_NODE, [programs.VORNI_WASM_CEILING_IDENTITY, '-', wasm]);
    const bytes = assertSameBytes(native, wasm);
    console.log(`ceiling identity: ${bytes} bytes identical (${report.trim()})`);
  });

  it('maths hash: every block of results', () => {
    const native = join(work, 'x86-64-maths.txt'), wasm = join(work, 'wasm-maths.txt');
    run(programs.VORNI_REFERENCE_MATHS_HASH, [native]);
    run(programs.VORNI_NODE, [programs.VORNI_WASM_MATHS_HASH, wasm]);
    assertSameBytes(native, wasm);
    const lines = readFileSync(native, 'utf8').trim().split('\n');
    const results = lines.filter((line) => line.split(' ')[1] === 'total')
      .reduce((sum, line) => sum + Number(line.split(' ')[2]), 0);
    assert.ok(results > 1_000_000, `only ${results} results hashed`);
    console.log(`maths: ${lines.length} lines over ${results} results identical`);
  });
});

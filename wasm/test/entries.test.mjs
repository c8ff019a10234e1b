// The module's ways in and its memory under node: require() of the CommonJS
// entry, vorni-core.mjs initialised from a compiled module in a scope with
// no URL and no fetch (as an AudioWorklet's), a 4e6-frame array in one
// call, and engines that are never disposed. Each way in runs in a child
// process of its own (one module instance each) and hands back the bytes
// it made, which must equal those of the ES entry here.
//   VORNI_PACKAGE=build/wasm/wasm/package node --test wasm/test/entries.test.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';

const packageDir = process.env.VORNI_PACKAGE;
if (!packageDir) throw new Error('VORNI_PACKAGE must name the built package folder');
const vorni = await import(pathToFileURL(join(packageDir, 'vorni.mjs')).href);

/** Runs node on a script, failing on a non-zero exit or after two minutes; returns stdout. */
function node(args, script) {
  const result = spawnSync(process.execPath, [...args, '-e', script],
    { cwd: packageDir, timeout: 120_000, encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(result.error, undefined, String(result.error));
  assert.equal(result.status, 0, `node exited ${result.status}\n${result.stderr}`);
  return result.stdout;
}

// The same pseudo-random stereo block in every process: 6000 frames, so
// that the engine is fed more than one block of processBlockFrames.
const makeInput = `
  const input = new Float32Array(2 * 6000);
  let state = 12345;
  for (let i = 0; i < input.length; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    input[i] = (state / 2 ** 32 - 0.5) * 1.2;
  }`;
const render = `
  const engine = new Engine();
  engine.bassBoost = 0.9;
  engine.setEqGain(7, 4);
  engine.process(input, 44100, 2);
  process.stdout.write(Buffer.from(input.buffer).toString('base64'));`;

function reference() {
  const input = new Float32Array(2 * 6000);
  let state = 12345;
  for (let i = 0; i < input.length; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    input[i] = (state / 2 ** 32 - 0.5) * 1.2;
  }
  const before = Buffer.from(Float32Array.from(input).buffer);
  const engine = new vorni.Engine();
  engine.bassBoost = 0.9;
  engine.setEqGain(7, 4);
  engine.process(input, 44100, 2);
  engine.dispose();
  const after = Buffer.from(input.buffer);
  assert.notDeepEqual(after, before, 'the chain changed nothing');
  return after.toString('base64');
}

describe('ways in', () => {
  const expected = reference();

  it("require('vorni') under node: the CommonJS entry, ready when require returns", () => {
    // The package's own name, resolved through its exports' "require" condition.
    // A project with the package folder as its node_modules/vorni.
    const project = mkdtempSync(join(tmpdir(), 'vorni-require-'));
    try {
      mkdirSync(join(project, 'node_modules'));
      symlinkSync(resolve(packageDir), join(project, 'node_modules', 'vorni'));
      writeFileSync(join(project, 'main.js'), `
        const { Engine } = require('vorni');
        if (require.resolve('vorni') !== require('node:fs').realpathSync(${JSON.stringify(join(resolve(packageDir), 'vorni.cjs'))}))
          throw new Error('require resolved ' + require.resolve('vorni'));
        ${makeInput}
        ${render}`);
      const out = spawnSync(process.execPath, [join(project, 'main.js')],
        { cwd: project, timeout: 120_000, encoding: 'utf8', maxBuffer: 1 << 26 });
      assert.equal(out.status, 0, out.stderr);
      assert.equal(out.stdout, expected);
    } finally {
      rmSync(project, { recursive: true, force: true });
    }
  });

  it('vorni-core.mjs from a compiled module where there is no URL, fetch or dynamic import, as in a worklet', () => {
    const script = `
      const bytes = require('node:fs').readFileSync('vorni.wasm');
      const source = require('node:fs').readFileSync('vorni-core.mjs', 'utf8');
      const compiled = new WebAssembly.Module(bytes);
      const vm = require('node:vm');
      // A context with only what an AudioWorkletGlobalScope has of these.
      const context = vm.createContext({ console, WebAssembly, FinalizationRegistry, compiled });
      const core = new vm.SourceTextModule(source, {
        context, identifier: 'vorni-core.mjs',
        initializeImportMeta(meta) { meta.url = 'file:///worklet/vorni-core.mjs'; },
        importModuleDynamically() { throw new Error('a dynamic import'); },
      });
      (async () => {
        await core.link(() => { throw new Error('an import'); });
        await core.evaluate();
        const main = new vm.SourceTextModule(\`
          import { initialiseSync, Engine } from 'vorni-core';
          if (typeof URL !== 'undefined' || typeof fetch !== 'undefined') throw new Error('URL or fetch is there');
          initialiseSync(compiled);
          ${makeInput.replace(/`/g, '\\\\`')}
          const engine = new Engine();
          engine.bassBoost = 0.9;
          engine.setEqGain(7, 4);
          engine.process(input, 44100, 2);
          globalThis.output = new Uint8Array(input.buffer);\`, { context });
        await main.link(() => core);
        await main.evaluate();
        process.stdout.write(Buffer.from(context.output).toString('base64'));
      })().catch((e) => { console.error(e); process.exit(1); });`;
    assert.equal(node(['--experimental-vm-modules', '--no-warnings'], script), expected);
  });

  it('initialise() rejects a source that is not a module or bytes, and the classes throw until it has run', () => {
    const script = `
      const core = await import('./vorni-core.mjs');
      let threw = false;
      try { new core.Engine(); } catch (e) { threw = /not initialised/.test(e.message); }
      if (!threw) throw new Error('an Engine before initialise()');
      threw = false;
      await core.initialise('vorni.wasm').catch((e) => { threw = e instanceof TypeError; });
      if (!threw) throw new Error('a string source');
      await core.initialise();
      ${makeInput}
      const { Engine } = core;
      ${render}`;
    assert.equal(node(['--input-type=module'], script), expected);
  });
});

describe('memory', () => {
  it('a 4e6-frame array in one call: the bytes of the same engine fed 4096 frames at a time', () => {
    const frames = 4_000_000;
    const input = new Float32Array(2 * frames);
    for (let i = 0; i < input.length; ++i) input[i] = 0.5 * Math.sin(i * 0.0123) * Math.sin(i * 0.00007);
    const whole = Float32Array.from(input);
    const one = new vorni.Engine();
    one.process(whole, 48000, 2);
    one.dispose();
    const blocks = Float32Array.from(input);
    const fed = new vorni.Engine();
    for (let at = 0; at < frames; at += 4096) fed.process(blocks.subarray(2 * at, 2 * Math.min(frames, at + 4096)), 48000, 2);
    fed.dispose();
    assert.ok(Buffer.from(whole.buffer).equals(Buffer.from(blocks.buffer)), 'one call and 4096-frame calls differ');
    assert.ok(!Buffer.from(whole.buffer).equals(Buffer.from(input.buffer)), 'the array came back unchanged');
    // the end of the input has been processed too, not only its start
    assert.ok(!Buffer.from(whole.buffer, 4 * (whole.length - 4096)).equals(Buffer.from(input.buffer, 4 * (input.length - 4096))));
  });

  it('with the module\'s memory spent, process throws a RangeError and leaves the samples as they were', () => {
    const script = `
      const { Engine } = await import('./vorni.mjs');
      const kept = [];
      for (;;) {
        const samples = new Float32Array(2 * 4096).map((_, i) => Math.sin(i / 5) / 3);
        const before = Float32Array.from(samples);
        let engine;
        try {
          engine = new Engine();
        } catch (e) {
          console.log('construction: ' + e.constructor.name);
          break;
        }
        kept.push(engine);
        try {
          engine.process(samples, 48000, 2);
        } catch (e) {
          const untouched = samples.every((v, i) => Object.is(v, before[i]));
          console.log(e.constructor.name + (untouched ? ' untouched' : ' changed') + ' after ' + kept.length);
          break;
        }
      }`;
    const out = node(['--input-type=module'], script);
    assert.match(out, /^RangeError untouched after \d+$/m);
  });

  it('engines and ceilings never disposed are reclaimed: 30000 of them, four times what the heap holds', () => {
    // An engine that has processed 256 frames holds about 360 kB of the
    // module's 2 GiB: kept, the 6000th fails.
    const script = `
      const { Engine, Ceiling } = await import('./vorni.mjs');
      for (let batch = 0; batch < 60; ++batch) {
        for (let i = 0; i < 500; ++i) {
          new Engine().process(new Float32Array(2 * 256).fill(0.25), 48000, 2);
          new Ceiling(48000, 2).process(new Float32Array(2 * 256).fill(0.25));
        }
        globalThis.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      console.log('made 30000');`;
    assert.match(node(['--expose-gc', '--input-type=module'], script), /made 30000/);
  });
});

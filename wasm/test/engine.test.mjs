// The JavaScript API of vorni.mjs under node: controls, bad arguments,
// processing of both array types, reset and dispose. The reference for
// processed bytes is a second instance of the same module driven through
// its raw exports, the way a C host calls the sixteen functions, so that
// any fault of the API's marshalling (format, byte count, channels, the
// copy in and out, memory growth) shows as a difference.
//   VORNI_PACKAGE=build/wasm/wasm/package node --test wasm/test/engine.test.mjs
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';

const packageDir = process.env.VORNI_PACKAGE;
if (!packageDir) throw new Error('VORNI_PACKAGE must name the built package folder');
const moduleUrl = pathToFileURL(join(packageDir, 'vorni.mjs')).href;
const vorni = await import(moduleUrl);
const { Engine, bandFrequenciesHz, chainLatencyFrames } = vorni;
const raw = await vorni.default({ wasmBinary: await readFile(join(packageDir, 'vorni.wasm')) });

const controls = ['bassBoost', 'sparkle', 'width', 'room', 'limiter'];
// the header's defaults, as floats
const defaults = { bassBoost: 0.5, sparkle: 0.3, width: 0.75, room: 0.4, limiter: 0.2 };
// The getters go through each control's internal mapping and back, which
// may cost one float rounding either way.
const controlTolerance = 2.5e-7;

/** A fixed pseudo-random signal: the same numbers on every run. */
function signal(ArrayType, length, seed) {
  const samples = new ArrayType(length);
  let state = seed >>> 0;
  for (let i = 0; i < length; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    const unit = state / 2 ** 32 - 0.5;  // [-0.5, 0.5)
    samples[i] = ArrayType === Int16Array ? Math.round(unit * 40000) : unit * 1.5;
  }
  return samples;
}

const formats = new Map([[Float32Array, [1, 32]], [Int16Array, [0, 16]]]);

/** What the raw exports make of the samples, on a fresh engine with the controls given. */
function rawProcess(samples, sampleRate, channels, setup = {}) {
  const [sampleFormat, bits] = formats.get(samples.constructor);
  const handle = raw._VORNI_Init(0);
  assert.notEqual(handle, 0);
  if (setup.bassBoost !== undefined) raw._VORNI_SetBassBoost(handle, setup.bassBoost);
  if (setup.room !== undefined) raw._VORNI_SetRoom(handle, setup.room);
  if (setup.band !== undefined) raw._VORNI_SetEQGain(handle, setup.band, setup.gainDb);
  const at = raw._malloc(samples.byteLength);
  raw.HEAPU8.set(new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength), at);
  raw._VORNI_Process(handle, at, samples.byteLength, sampleRate, channels, sampleFormat, bits);
  const out = new samples.constructor(raw.HEAPU8.slice(at, at + samples.byteLength).buffer);
  raw._free(at);
  raw._VORNI_Destroy(handle);
  return out;
}

function applySetup(engine, setup) {
  if (setup.bassBoost !== undefined) engine.bassBoost = setup.bassBoost;
  if (setup.room !== undefined) engine.room = setup.room;
  if (setup.band !== undefined) engine.setEqGain(setup.band, setup.gainDb);
}

function bytesOf(samples) {
  return Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
}

/** Index of the first differing byte, -1 if none. */
function firstDifference(a, b) {
  const x = bytesOf(a), y = bytesOf(b);
  if (x.length !== y.length) return Math.min(x.length, y.length);
  for (let i = 0; i < x.length; ++i) if (x[i] !== y[i]) return i;
  return -1;
}

describe('controls', () => {
  it('start at the defaults, with a flat equaliser and the chain\'s latency', () => {
    const engine = new Engine();
    for (const name of controls)
      assert.ok(Math.abs(engine[name] - Math.fround(defaults[name])) <= controlTolerance, name);
    for (let band = 0; band < 10; ++band) assert.equal(engine.getEqGain(band), 0);
    assert.equal(engine.latencyFrames, chainLatencyFrames);
    assert.equal(chainLatencyFrames, 200);
    engine.dispose();
  });

  // value set, then the value the getter must give (the header's clamping
  // and NaN rule); null: unchanged from before
  const cases = [
    [0, 0], [0.25, 0.25], [0.3, Math.fround(0.3)], [1, 1], [0.999, Math.fround(0.999)],
    [1.75, 1], [-0.5, 0], [Infinity, 1], [-Infinity, 0], [-0, 0], [NaN, null],
  ];
  for (const name of controls) {
    it(`${name} reads back as set, clamped to 0..1, a NaN ignored`, () => {
      const engine = new Engine();
      for (const [value, expected] of cases) {
        const before = engine[name];
        engine[name] = value;
        const want = expected === null ? before : expected;
        assert.ok(Math.abs(engine[name] - want) <= controlTolerance,
          `${name} = ${value}: got ${engine[name]}, want ${want}`);
        for (const other of controls)
          if (other !== name) assert.ok(Math.abs(engine[other] - Math.fround(defaults[other])) <= controlTolerance,
            `${name} = ${value} moved ${other}`);
      }
      engine.dispose();
    });
  }

  it('equaliser gains read back exactly as set, band by band; NaN and infinities ignored', () => {
    const engine = new Engine();
    assert.equal(bandFrequenciesHz.length, 10);
    assert.deepEqual([...bandFrequenciesHz], [30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000]);
    const gains = [6, -3.5, 0.1, 2.25, -12, 4.75, 0, -1, 9.5, -7.3];
    gains.forEach((gain, band) => engine.setEqGain(band, gain));
    gains.forEach((gain, band) => assert.equal(engine.getEqGain(band), Math.fround(gain), `band ${band}`));
    for (const ignored of [NaN, Infinity, -Infinity]) {
      engine.setEqGain(4, ignored);
      assert.equal(engine.getEqGain(4), -12, `gain ${ignored}`);
    }
    engine.dispose();
  });

  it('latencyFrames is 0 only with every control at or below 0.01', () => {
    const engine = new Engine();
    for (const name of controls) engine[name] = 0.01;
    assert.equal(engine.latencyFrames, 0);
    for (const name of controls) {
      engine[name] = 0.0101;
      assert.equal(engine.latencyFrames, chainLatencyFrames, name);
      engine[name] = 0;
      assert.equal(engine.latencyFrames, 0, name);
    }
    engine.dispose();
  });
});

describe('bad arguments', () => {
  const engine = new Engine();
  const stereo = new Float32Array(64);
  const calls = [
    ['a plain array', () => engine.process([0, 0], 48000, 2), TypeError],
    ['a Float64Array', () => engine.process(new Float64Array(4), 48000, 2), TypeError],
    ['an Int32Array', () => engine.process(new Int32Array(4), 48000, 2), TypeError],
    ['a Uint8Array', () => engine.process(new Uint8Array(4), 48000, 2), TypeError],
    ['null samples', () => engine.process(null, 48000, 2), TypeError],
    ['a string rate', () => engine.process(stereo, '48000', 2), TypeError],
    ['a negative rate', () => engine.process(stereo, -1, 2), RangeError],
    ['a fractional rate', () => engine.process(stereo, 44100.5, 2), RangeError],
    ['a rate of 2^32', () => engine.process(stereo, 2 ** 32, 2), RangeError],
    ['a NaN rate', () => engine.process(stereo, NaN, 2), RangeError],
    ['no channels', () => engine.process(stereo, 48000, 0), RangeError],
    ['fractional channels', () => engine.process(stereo, 48000, 1.5), RangeError],
    ['channels missing', () => engine.process(stereo, 48000), TypeError],
    ['a string control', () => { engine.bassBoost = '0.5'; }, TypeError],
    ['an undefined control', () => { engine.limiter = undefined; }, TypeError],
    ['band 10', () => engine.setEqGain(10, 1), RangeError],
    ['band -1', () => engine.getEqGain(-1), RangeError],
    ['band 1.5', () => engine.setEqGain(1.5, 1), RangeError],
    ['a string gain', () => engine.setEqGain(1, '3'), TypeError],
  ];
  for (const [what, call, type] of calls) {
    it(`${what} throws a ${type.name} and changes nothing`, () => {
      const before = [...controls.map((name) => engine[name]),
        ...Array.from({ length: 10 }, (_, band) => engine.getEqGain(band))];
      const samples = Float32Array.from(stereo);
      assert.throws(call, type);
      assert.deepEqual([...controls.map((name) => engine[name]),
        ...Array.from({ length: 10 }, (_, band) => engine.getEqGain(band))], before);
      assert.deepEqual(stereo, samples);
    });
  }
});

describe('process', () => {
  const cases = [
    { type: Float32Array, rate: 48000, channels: 2, frames: 4096 },
    { type: Float32Array, rate: 44100, channels: 1, frames: 3000, setup: { bassBoost: 1, room: 0.9 } },
    { type: Int16Array, rate: 44100, channels: 2, frames: 2500, setup: { band: 2, gainDb: 9 } },
    { type: Int16Array, rate: 22050, channels: 1, frames: 777 },
    // the stereo pair of a 4-channel frame is processed, the rest kept
    { type: Float32Array, rate: 96000, channels: 4, frames: 1024 },
    // a partial frame at the end is left as it is
    { type: Int16Array, rate: 48000, channels: 2, frames: 1000, extra: 1 },
    { type: Float32Array, rate: 8000, channels: 2, frames: 513, extra: 1 },
    // far more than the module's initial 16 MiB: its memory grows under the API
    { type: Float32Array, rate: 48000, channels: 2, frames: 1 << 21 },
  ];
  for (const { type, rate, channels, frames, extra = 0, setup = {} } of cases) {
    const name = `${type.name} ${channels} ch ${rate} Hz ${frames} frames` +
      (extra ? ' and a partial frame' : '') + (Object.keys(setup).length ? ` ${JSON.stringify(setup)}` : '');
    it(`${name}: the raw exports' bytes, in place`, () => {
      const input = signal(type, frames * channels + extra, frames + channels);
      const expected = rawProcess(input, rate, channels, setup);
      const engine = new Engine();
      applySetup(engine, setup);
      const samples = type.from(input);
      assert.equal(engine.process(samples, rate, channels), samples);
      assert.equal(firstDifference(samples, expected), -1);
      assert.notEqual(firstDifference(samples, input), -1, 'the chain changed nothing');
      if (extra) assert.equal(samples[samples.length - 1], input[input.length - 1]);
      if (channels > 2)
        for (let i = 0; i < samples.length; ++i)
          if (i % channels >= 2) assert.equal(samples[i], input[i], `sample ${i}`);
      engine.dispose();
    });
  }

  it('works on a view into a larger buffer, leaving the rest alone', () => {
    const whole = signal(Int16Array, 3000, 7);
    const before = Int16Array.from(whole);
    const view = new Int16Array(whole.buffer, 2 * 101, 2 * 1000);
    const expected = rawProcess(Int16Array.from(view), 48000, 2);
    const engine = new Engine();
    engine.process(view, 48000, 2);
    assert.equal(firstDifference(view, expected), -1);
    for (let i = 0; i < whole.length; ++i)
      if (i < 101 || i >= 101 + 2000) assert.equal(whole[i], before[i], `sample ${i} outside the view`);
    engine.dispose();
  });

  // [first frame, end frame, rate] of each block; one call on the raw
  // exports at the first block's rate is the reference
  const splits = [
    ['carries state from block to block as one long call does, the scratch growing', 6000,
      [[0, 700, 48000], [700, 4900, 48000], [4900, 5000, 48000], [5000, 6000, 48000]]],
    ['rate 0 keeps the rate before', 2000, [[0, 1000, 22050], [1000, 2000, 0]]],
  ];
  for (const [what, frames, blocks] of splits) {
    it(what, () => {
      const input = signal(Float32Array, 2 * frames, frames);
      const expected = rawProcess(input, blocks[0][2], 2);
      const engine = new Engine();
      const samples = Float32Array.from(input);
      for (const [from, to, rate] of blocks) engine.process(samples.subarray(2 * from, 2 * to), rate, 2);
      assert.equal(firstDifference(samples, expected), -1);
      engine.dispose();
    });
  }

  it('an empty array is accepted and stays empty', () => {
    const engine = new Engine();
    assert.equal(engine.process(new Float32Array(0), 48000, 2).length, 0);
    engine.dispose();
  });
});

describe('reset and dispose', () => {
  it('reset clears the state as VORNI_Reset does', () => {
    // A reset engine is not a fresh one (a reset envelope starts at rest,
    // a new one fades in): the reference is the raw exports' reset.
    const before = signal(Float32Array, 2 * 4000, 9);
    const input = signal(Float32Array, 2 * 1500, 5);
    const handle = raw._VORNI_Init(0);
    const at = raw._malloc(before.byteLength);
    raw.HEAPU8.set(bytesOf(before), at);
    raw._VORNI_Process(handle, at, before.byteLength, 48000, 2, 1, 32);
    raw._VORNI_Reset(handle);
    raw.HEAPU8.set(bytesOf(input), at);
    raw._VORNI_Process(handle, at, input.byteLength, 48000, 2, 1, 32);
    const expected = new Float32Array(raw.HEAPU8.slice(at, at + input.byteLength).buffer);
    raw._free(at);
    raw._VORNI_Destroy(handle);

    const engine = new Engine();
    engine.process(Float32Array.from(before), 48000, 2);
    engine.reset();
    assert.equal(firstDifference(engine.process(Float32Array.from(input), 48000, 2), expected), -1);
    // without the reset the state left by the first block shows
    const unreset = new Engine();
    unreset.process(Float32Array.from(before), 48000, 2);
    assert.notEqual(firstDifference(unreset.process(Float32Array.from(input), 48000, 2), expected), -1);
    engine.dispose();
    unreset.dispose();
  });

  it('engines are independent', () => {
    const a = new Engine(), b = new Engine();
    a.bassBoost = 1;
    b.setEqGain(0, 3);
    assert.ok(Math.abs(b.bassBoost - 0.5) <= controlTolerance);
    assert.equal(a.getEqGain(0), 0);
    a.dispose();
    b.dispose();
  });

  it('dispose twice does nothing the second time; every other use throws', () => {
    const engine = new Engine();
    engine.process(new Float32Array(256), 48000, 2);
    assert.equal(engine.disposed, false);
    engine.dispose();
    assert.equal(engine.disposed, true);
    assert.doesNotThrow(() => engine.dispose());
    const uses = [
      () => engine.bassBoost, () => { engine.sparkle = 0.5; }, () => engine.getEqGain(0),
      () => engine.setEqGain(0, 1), () => engine.process(new Float32Array(4), 48000, 2),
      () => engine.reset(), () => engine.latencyFrames,
    ];
    for (const use of uses) assert.throws(use, /disposed/);
  });

});

describe('Ceiling', () => {
  const { Ceiling } = vorni;

  /** What the raw exports make of interleaved frames, in one call on a fresh ceiling. */
  function rawCeiling(frames, rate, channels, dbtp) {
    const handle = raw._VORNI_CeilingCreate(rate, channels, dbtp);
    assert.notEqual(handle, 0);
    const at = raw._malloc(frames.byteLength);
    raw.HEAPU8.set(bytesOf(frames), at);
    raw._VORNI_CeilingProcess(handle, at, frames.length / channels);
    const out = new Float32Array(raw.HEAPU8.slice(at, at + frames.byteLength).buffer);
    const figures = { latency: raw._VORNI_CeilingLatencyFrames(handle), reduced: Number(raw._VORNI_CeilingReducedFrames(handle)) };
    raw._free(at);
    raw._VORNI_CeilingDestroy(handle);
    return { out, ...figures };
  }

  // loud enough that the ceiling reduces: the engine's own loud output
  const loud = (channels, frames) => {
    const samples = signal(Float32Array, channels * frames, 99);
    for (let i = 0; i < samples.length; ++i) samples[i] *= 2.5;
    return samples;
  };

  for (const [rate, channels, dbtp] of [[48000, 2, -1], [44100, 1, -3.5], [96000, 6, -0.1], [22050, 2, Infinity]]) {
    it(`${channels} ch ${rate} Hz at ${dbtp} dBTP: the raw exports' bytes, for any split of the stream`, () => {
      const input = loud(channels, 9000);
      const expected = rawCeiling(Float32Array.from(input), rate, channels, dbtp);
      for (const split of [1, 7, 64, 4096, 9000]) {
        const ceiling = new Ceiling(rate, channels, dbtp);
        assert.equal(ceiling.latencyFrames, expected.latency);
        assert.equal(ceiling.channels, channels);
        const samples = Float32Array.from(input);
        for (let at = 0; at < 9000; at += split) ceiling.process(samples.subarray(at * channels, Math.min(9000, at + split) * channels));
        assert.equal(firstDifference(samples, expected.out), -1, `blocks of ${split}`);
        assert.equal(ceiling.reducedFrames, expected.reduced);
        ceiling.dispose();
      }
      if (dbtp === Infinity) {
        // off: the input delayed, bit for bit
        assert.equal(expected.reduced, 0);
        const d = expected.latency * channels;
        assert.equal(firstDifference(expected.out.subarray(d), input.subarray(0, input.length - d)), -1);
      } else {
        assert.ok(expected.reduced > 0, 'nothing was reduced');
      }
    });
  }

  it('the ceiling reads back as set, a NaN ignored, +Infinity turning it off', () => {
    const ceiling = new Ceiling(48000, 2);
    assert.equal(ceiling.ceilingDbtp, -1);
    ceiling.ceilingDbtp = -2.5;
    assert.equal(ceiling.ceilingDbtp, -2.5);
    ceiling.ceilingDbtp = NaN;
    assert.equal(ceiling.ceilingDbtp, -2.5);
    ceiling.ceilingDbtp = Infinity;
    assert.equal(ceiling.ceilingDbtp, Infinity);
    ceiling.dispose();
  });

  it('reset clears the state: the first call\'s bytes again', () => {
    const input = loud(2, 3000);
    const ceiling = new Ceiling(48000, 2);
    const first = ceiling.process(Float32Array.from(input));
    ceiling.reset();
    assert.equal(firstDifference(ceiling.process(Float32Array.from(input)), first), -1);
    ceiling.dispose();
  });

  const bad = [
    ['rate 0', () => new Ceiling(0, 2), RangeError], ['0 channels', () => new Ceiling(48000, 0), RangeError],
    ['65 channels', () => new Ceiling(48000, 65), RangeError], ['a rate of 1000001', () => new Ceiling(1000001, 2), RangeError],
    ['a NaN ceiling', () => new Ceiling(48000, 2, NaN), RangeError], ['a string ceiling', () => new Ceiling(48000, 2, '-1'), TypeError],
    ['an Int16Array', () => new Ceiling(48000, 2).process(new Int16Array(4)), TypeError],
    ['a string set', () => { new Ceiling(48000, 2).ceilingDbtp = '-3'; }, TypeError],
  ];
  for (const [what, call, type] of bad) it(`${what} throws a ${type.name}`, () => assert.throws(call, type));

  it('dispose twice does nothing the second time; every other use throws', () => {
    const ceiling = new Ceiling(48000, 2);
    ceiling.dispose();
    assert.equal(ceiling.disposed, true);
    assert.doesNotThrow(() => ceiling.dispose());
    for (const use of [() => ceiling.process(new Float32Array(4)), () => ceiling.latencyFrames, () => ceiling.reset(),
      () => ceiling.ceilingDbtp, () => ceiling.reducedFrames, () => ceiling.channels])
      assert.throws(use, /disposed/);
  });
});

describe('DcFilter', () => {
  const { DcFilter } = vorni;
  const rate = 48000;

  /** The gain of the filter on a stereo sine at hz, over its last whole second, after 4 s settling. */
  function gainAt(hz) {
    const frames = 5 * rate;
    const x = new Float32Array(2 * frames);
    for (let i = 0; i < frames; ++i) x[2 * i] = x[2 * i + 1] = 0.5 * Math.sin(2 * Math.PI * hz * i / rate);
    const y = x.slice();
    const filter = new DcFilter(rate, 2);
    filter.process(y);
    filter.dispose();
    let inPower = 0, outPower = 0;
    for (let i = 2 * (frames - rate); i < 2 * frames; ++i) {
      inPower += x[i] * x[i];
      outPower += y[i] * y[i];
    }
    return Math.sqrt(outPower / inPower);
  }

  it('is a fourth-order Butterworth high-pass at cornerHz, by the magnitude that defines one', () => {
    assert.equal(DcFilter.cornerHz, 10);
    assert.equal(DcFilter.minimumRateHz, 1000);
    for (const hz of [5, 10, 20, 100, 1000]) {
      const butterworth = 1 / Math.sqrt(1 + (DcFilter.cornerHz / hz) ** 8);
      assert.ok(Math.abs(20 * Math.log10(gainAt(hz) / butterworth)) < 0.01, `${hz} Hz`);
    }
  });

  it('takes out an offset; any split gives the same bytes; channels past the second pass as they are', () => {
    const channels = 3, frames = 2 * rate;
    const input = signal(Float32Array, channels * frames, 5).map((v) => 0.2 * v + 0.25);
    const whole = input.slice();
    const filter = new DcFilter(rate, channels);
    filter.process(whole);
    let sum = 0;
    for (let i = frames - rate; i < frames; ++i) sum += whole[i * channels];
    assert.ok(Math.abs(sum / rate) < 1e-4, `mean ${sum / rate}`);
    for (let i = 0; i < frames; ++i) assert.equal(whole[i * channels + 2], input[i * channels + 2]);
    filter.reset();
    const split = input.slice();
    for (let at = 0, n = 1; at < frames; at += n, n = 3 * n + 1)
      filter.process(split.subarray(at * channels, Math.min(frames, at + n) * channels));
    assert.deepEqual(split, whole);
    filter.dispose();
  });

  it('rejects what it cannot take; dispose twice does nothing the second time', () => {
    assert.throws(() => new DcFilter(0, 2), RangeError);
    assert.throws(() => new DcFilter(rate, 0), RangeError);
    const filter = new DcFilter(rate, 1);
    assert.throws(() => filter.process(new Int16Array(4)), TypeError);
    filter.dispose();
    filter.dispose();
    assert.equal(filter.disposed, true);
    assert.throws(() => filter.process(new Float32Array(4)), /disposed/);
  });
});

describe('types', () => {
  it('vorni.d.ts declares exactly what the module exports and what each class has', async () => {
    const declarations = await readFile(join(packageDir, 'vorni.d.ts'), 'utf8');
    const declared = [...declarations.matchAll(/^export declare (?:const|class|function) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual(declared.sort(), Object.keys(vorni).filter((name) => name !== 'default').sort());
    for (const [name, type] of [['Engine', Engine], ['Ceiling', vorni.Ceiling], ['DcFilter', vorni.DcFilter]]) {
      const start = declarations.indexOf(`export declare class ${name}`);
      const body = declarations.slice(start, declarations.indexOf('\n}', start));
      const members = [...body.matchAll(/^ {2}(?:readonly )?(\w+)\??(?:<[^>]*>)?[(:]/gm)].map((m) => m[1])
        .filter((member) => member !== 'constructor');
      const prototype = Object.getOwnPropertyNames(type.prototype).filter((member) => member !== 'constructor');
      assert.deepEqual(members.sort(), prototype.sort(), name);
      // the getters only, no setter, for the read-only ones
      for (const member of [...body.matchAll(/^ {2}readonly (\w+)/gm)].map((m) => m[1]))
        assert.equal(Object.getOwnPropertyDescriptor(type.prototype, member).set, undefined, `${name}.${member}`);
    }
  });
});

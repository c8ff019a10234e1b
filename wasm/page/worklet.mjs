// The live chain, in the audio thread: the high-pass the tool runs before
// the engine, the engine and the output stage on
// each 128-frame quantum, beside the original delayed by as much, so that
// switching between them (A/B) keeps the music where it is. Each side has
// its own gain, set by the page so that both play at the same integrated
// loudness; a switch fades across in 20 ms.
//
// New controls would change the engine's output from one sample to the next
// (a new limiter level is a step in gain): two engines take the same input,
// one heard and one standing by; the one standing by takes the new controls,
// settles, and the output fades over to it, so that the step is never heard.
//
// The page hands over the compiled module (processorOptions.module): a
// worklet has no fetch, no URL and no dynamic import.
import { initialiseSync, Engine, Ceiling, DcFilter } from './vorni-core.mjs';
import { applySettings } from './render.mjs';

const switchSeconds = 0.02;
// The engine standing by settles this long on its new controls (a new bass
// boost rings for a moment), then the output fades over to it.
const settleSeconds = 0.025;
const settingsSeconds = 0.05;

/** An engine tuned to the rate and reset as the tool starts one, its delay kept whatever its controls. */
class DelayedEngine {
  constructor(channels, settings, delayFrames) {
    this.engine = new Engine();
    this.channels = channels;
    this.apply(settings);
    this.engine.process(new Float32Array(0), sampleRate, channels);
    this.engine.reset();
    // With every control off the engine adds no delay: a line of its own adds it.
    this.pad = new Float32Array(delayFrames * channels);
    this.padAt = 0;
  }

  /** The controls, and whether the high-pass comes before the engine. */
  apply(settings) {
    applySettings(this.engine, settings);
    this.dcFilter = settings.dcFilter;
  }

  /**
   * block: the input, processed in place; filtered: the same through the
   * high-pass (null where the rate has none), taken in its place as the
   * tool takes it: when on, and the engine is not in bypass.
   */
  process(block, filtered) {
    const latency = this.engine.latencyFrames;
    if (latency !== 0) {
      // The line keeps the input, so that output goes on where the delay
      // stops should every control go off.
      for (let i = 0; i < block.length; ++i) {
        this.pad[this.padAt] = block[i];
        this.padAt = this.padAt + 1 === this.pad.length ? 0 : this.padAt + 1;
      }
      if (this.dcFilter && filtered) block.set(filtered);
      this.engine.process(block, 0, this.channels);
      return;
    }
    this.engine.process(block, 0, this.channels);
    for (let i = 0; i < block.length; ++i) {
      const v = this.pad[this.padAt];
      this.pad[this.padAt] = block[i];
      block[i] = v;
      this.padAt = this.padAt + 1 === this.pad.length ? 0 : this.padAt + 1;
    }
  }

  reset() {
    this.engine.reset();
    this.pad.fill(0);
  }
}

class VorniProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { module, channels, settings, ceilingDbtp } = options.processorOptions;
    initialiseSync(module);
    this.channels = channels;
    const engineDelay = 200;
    this.engines = [0, 1].map(() => new DelayedEngine(channels, settings, engineDelay));
    this.heard = 0;
    this.fade = null;       // while fading to the other engine: { at, frames }
    this.pending = null;    // controls that came during a fade
    this.ceiling = new Ceiling(sampleRate, channels, ceilingDbtp);
    // Always running, so that it is settled whenever an engine takes it.
    this.filter = sampleRate >= DcFilter.minimumRateHz ? new DcFilter(sampleRate, channels) : null;
    this.filtered = new Float32Array(128 * channels);
    this.delay = engineDelay + this.ceiling.latencyFrames;
    this.dry = new Float32Array(this.delay * channels);
    this.dryAt = 0;
    this.blocks = [new Float32Array(128 * channels), new Float32Array(128 * channels)];
    this.original = new Float32Array(128 * channels);
    this.gains = { original: 1, enhanced: 1 };
    this.enhanced = 1;  // 1: the enhanced side, 0: the original
    this.mix = 1;       // where the fade between them is
    this.port.onmessage = ({ data }) => this.#message(data);
    this.port.postMessage({ type: 'ready', latencyFrames: this.delay });
  }

  #message(data) {
    if (data.type === 'settings') {
      if (this.fade) this.pending = data.settings;
      else this.#fadeTo(data.settings);
    } else if (data.type === 'gains') {
      this.gains = data.gains;
    } else if (data.type === 'side') {
      this.enhanced = data.enhanced ? 1 : 0;
      if (data.at_once) this.mix = this.enhanced;
    } else if (data.type === 'ceiling') {
      this.ceiling.ceilingDbtp = data.ceilingDbtp;
    } else if (data.type === 'ping') {
      this.port.postMessage({ type: 'pong' });
    } else if (data.type === 'reset') {
      for (const engine of this.engines) engine.reset();
      if (this.filter) this.filter.reset();
      this.ceiling.reset();
      this.dry.fill(0);
    }
  }

  #fadeTo(settings) {
    this.engines[1 - this.heard].apply(settings);
    const settle = Math.round(settleSeconds * sampleRate);
    this.fade = { at: -settle, frames: Math.round(settingsSeconds * sampleRate), settings };
  }

  process(inputs, outputs) {
    const input = inputs[0], output = outputs[0];
    const channels = this.channels;
    const frames = output[0].length;
    const samples = frames * channels;
    if (samples !== this.original.length) {
      this.blocks = [new Float32Array(samples), new Float32Array(samples)];
      this.original = new Float32Array(samples);
      this.filtered = new Float32Array(samples);
    }
    const [block, other] = [this.blocks[this.heard], this.blocks[1 - this.heard]];
    const original = this.original;
    for (let c = 0; c < channels; ++c) {
      const from = input[c] ?? input[0];
      for (let i = 0; i < frames; ++i) block[i * channels + c] = from ? from[i] : 0;
    }
    other.set(block);
    let filtered = null;
    if (this.filter) {
      filtered = this.filtered;
      filtered.set(block);
      this.filter.process(filtered);
    }
    // The original, delayed as the enhanced side is.
    for (let i = 0; i < samples; ++i) {
      original[i] = this.dry[this.dryAt];
      this.dry[this.dryAt] = block[i];
      this.dryAt = this.dryAt + 1 === this.dry.length ? 0 : this.dryAt + 1;
    }
    this.engines[this.heard].process(block, filtered);
    this.engines[1 - this.heard].process(other, filtered);
    if (this.fade) {
      const fade = this.fade;
      let i = 0;
      for (; i < frames && fade.at < fade.frames; ++i, ++fade.at) {
        if (fade.at < 0) continue;
        const w = 0.5 - 0.5 * Math.cos(Math.PI * (fade.at + 1) / fade.frames);
        for (let c = 0; c < channels; ++c) {
          const k = i * channels + c;
          block[k] = (1 - w) * block[k] + w * other[k];
        }
      }
      if (fade.at === fade.frames) {
        // The rest of the quantum is the other engine's alone; it is heard
        // from now on, and the one that was takes its controls, unheard.
        block.set(other.subarray(i * channels), i * channels);
        this.engines[this.heard].apply(fade.settings);
        this.heard = 1 - this.heard;
        this.fade = null;
        if (this.pending) {
          this.#fadeTo(this.pending);
          this.pending = null;
        }
      }
    }
    this.ceiling.process(block);
    const step = 1 / (switchSeconds * sampleRate);
    const { original: originalGain, enhanced: enhancedGain } = this.gains;
    for (let i = 0; i < frames; ++i) {
      if (this.mix < this.enhanced) this.mix = Math.min(this.enhanced, this.mix + step);
      else if (this.mix > this.enhanced) this.mix = Math.max(this.enhanced, this.mix - step);
      const m = this.mix;
      for (let c = 0; c < channels; ++c) {
        const k = i * channels + c;
        // Bit for bit the chain's output where the enhanced side plays alone at gain 1.
        output[c][i] = m === 1 ? block[k] * enhancedGain : m === 0 ? original[k] * originalGain
          : m * block[k] * enhancedGain + (1 - m) * original[k] * originalGain;
      }
    }
    return true;
  }
}

registerProcessor('vorni', VorniProcessor);

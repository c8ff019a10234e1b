// The live chain, in the audio thread: the engine and the output stage on
// each 128-frame quantum, beside the original delayed by as much, so that
// switching between them (A/B) keeps the music where it is. Each side has
// its own gain, set by the page so that both play at the same integrated
// loudness; a switch fades across in 20 ms.
//
// The page hands over the compiled module (processorOptions.module): a
// worklet has no fetch, no URL and no dynamic import.
import { initialiseSync, Engine, Ceiling } from './vorni-core.mjs';
import { applySettings } from './render.mjs';

const fadeSeconds = 0.02;

class VorniProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { module, channels, settings, ceilingDbtp } = options.processorOptions;
    initialiseSync(module);
    this.channels = channels;
    this.engine = new Engine();
    applySettings(this.engine, settings);
    this.engine.process(new Float32Array(0), sampleRate, channels);
    this.engine.reset();
    this.ceiling = new Ceiling(sampleRate, channels, ceilingDbtp);
    // The delay is the engine's longest and the ceiling's, whatever the
    // controls: the engine's own is 0 only with every control off, and
    // then its output is padded to the same delay.
    this.engineDelay = this.engine.latencyFrames === 0 ? 200 : this.engine.latencyFrames;
    this.delay = this.engineDelay + this.ceiling.latencyFrames;
    this.dry = new Float32Array(this.delay * channels);
    this.pad = new Float32Array(this.engineDelay * channels);
    this.dryAt = 0;
    this.padAt = 0;
    this.block = new Float32Array(128 * channels);
    this.original = new Float32Array(128 * channels);
    this.gains = { original: 1, enhanced: 1 };
    this.enhanced = 1;  // 1: the enhanced side, 0: the original
    this.mix = 1;       // where the fade between them is
    this.port.onmessage = ({ data }) => this.#message(data);
    this.port.postMessage({ type: 'ready', latencyFrames: this.delay });
  }

  #message(data) {
    if (data.type === 'settings') {
      applySettings(this.engine, data.settings);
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
      this.engine.reset();
      this.ceiling.reset();
      this.dry.fill(0);
      this.pad.fill(0);
    }
  }

  process(inputs, outputs) {
    const input = inputs[0], output = outputs[0];
    const channels = this.channels;
    const frames = output[0].length;
    const block = frames * channels === this.block.length ? this.block : new Float32Array(frames * channels);
    const original = frames * channels === this.original.length ? this.original : new Float32Array(frames * channels);
    for (let c = 0; c < channels; ++c) {
      const from = input[c] ?? input[0];
      for (let i = 0; i < frames; ++i) block[i * channels + c] = from ? from[i] : 0;
    }
    // The original, delayed as the enhanced side is.
    for (let i = 0; i < block.length; ++i) {
      original[i] = this.dry[this.dryAt];
      this.dry[this.dryAt] = block[i];
      this.dryAt = this.dryAt + 1 === this.dry.length ? 0 : this.dryAt + 1;
    }
    const engineLatency = this.engine.latencyFrames;
    this.engine.process(block, 0, channels);
    if (engineLatency === 0) {
      // Every control off: the engine adds no delay, so the line does.
      for (let i = 0; i < block.length; ++i) {
        const v = this.pad[this.padAt];
        this.pad[this.padAt] = block[i];
        block[i] = v;
        this.padAt = this.padAt + 1 === this.pad.length ? 0 : this.padAt + 1;
      }
    }
    this.ceiling.process(block);
    const step = 1 / (fadeSeconds * sampleRate);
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

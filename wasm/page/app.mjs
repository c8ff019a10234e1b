// The page: a file opened or dropped, played live through the chain in an
// AudioWorklet, A/B at equal integrated loudness, the response picture, and
// the whole file rendered as the tool renders it and saved as WAV.
// Everything is served from this folder; nothing is fetched from elsewhere.
import * as vorni from './vorni-core.mjs';
import { readWav, writeWav, encodeSamples, TpdfDither, wavLayouts } from './wav.mjs';
import { integratedLoudness, truePeak } from './loudness.mjs';
import { applySettings, filtersBefore, renderFile } from './render.mjs';
import { equaliserResponse, chainResponse, responseSvg } from './response.mjs';

const $ = (id) => document.getElementById(id);
const controlNames = [
  ['bassBoost', 'Bass boost'], ['sparkle', 'Sparkle'], ['width', 'Width'], ['room', 'Room'], ['limiter', 'Limiter'],
];
const bandLabels = ['30 Hz', '60 Hz', '120 Hz', '250 Hz', '500 Hz', '1 kHz', '2 kHz', '4 kHz', '8 kHz', '16 kHz'];
const presetKeys = { 'bass-boost': 'bassBoost', sparkle: 'sparkle', width: 'width', room: 'room', limiter: 'limiter' };

const state = {
  module: null,           // the compiled WebAssembly.Module, for the worklets
  presets: [],
  track: null,            // { name, sampleRate, channels, frames, data }
  context: null,          // the AudioContext of the track's rate
  node: null,             // the AudioWorkletNode
  source: null,           // the AudioBufferSourceNode while playing
  buffer: null,           // the track as an AudioBuffer
  playing: false,
  startedAt: 0,           // context time at which position 0 would have played
  position: 0,            // seconds, while paused
  enhanced: true,         // B: enhanced; A: original
  figures: { originalLufs: NaN, originalPeak: NaN, enhancedLufs: NaN, enhancedPeak: NaN, gains: null },
  generation: 0,          // of the settings, so that stale measurements are dropped
  busy: 0,
  idle: [],
};

function settingsNow() {
  const settings = { eq: [], dcFilter: $('dc-filter').checked };
  for (const [name] of controlNames) settings[name] = Number($(`control-${name}`).value);
  for (let band = 0; band < 10; ++band) settings.eq.push(Number($(`eq-${band}`).value));
  return settings;
}

function ceilingNow() {
  if (!$('ceiling-on').checked) return Infinity;
  const value = Number($('ceiling').value);
  return Number.isFinite(value) ? value : -1;
}

const formatDb = (value, unit) => (Number.isFinite(value) ? `${value.toFixed(1)} ${unit}` : `— ${unit}`);
const formatTime = (seconds) => `${Math.floor(seconds / 60)}:${String(Math.floor(seconds % 60)).padStart(2, '0')}`;

function status(text) {
  $('status').textContent = text;
}

// Work the page does in the background: counted, so that a caller (the
// tests) can wait until all of it is done.
async function background(work) {
  ++state.busy;
  try {
    return await work();
  } finally {
    if (--state.busy === 0) for (const resolve of state.idle.splice(0)) resolve();
  }
}

function whenIdle() {
  return state.busy === 0 ? Promise.resolve() : new Promise((resolve) => state.idle.push(resolve));
}

function buildControls() {
  const controls = $('controls');
  for (const [name, label] of controlNames) {
    const wrap = document.createElement('div');
    wrap.className = 'control';
    wrap.innerHTML = `<label for="control-${name}">${label}</label><output id="control-${name}-value" for="control-${name}"></output>` +
      `<input type="range" id="control-${name}" min="0" max="1" step="0.01">`;
    controls.append(wrap);
  }
  const eq = $('eq');
  bandLabels.forEach((label, band) => {
    const wrap = document.createElement('div');
    wrap.className = 'control';
    wrap.innerHTML = `<label for="eq-${band}">${label}</label><output id="eq-${band}-value" for="eq-${band}"></output>` +
      `<input type="range" id="eq-${band}" min="-12" max="12" step="0.5" aria-valuetext="0 dB">`;
    eq.append(wrap);
  });
  for (const input of document.querySelectorAll('#controls input, #eq input'))
    input.addEventListener('input', () => { $('preset').value = ''; settingsChanged(); });
  const select = $('preset');
  select.append(new Option('(custom)', ''));
  for (const preset of state.presets) select.append(new Option(`${preset.name}: ${preset.description}`, preset.name));
  select.addEventListener('change', () => {
    const preset = state.presets.find((p) => p.name === select.value);
    if (preset) showPreset(preset);
    settingsChanged();
  });
  for (const [name, layout] of Object.entries(wavLayouts)) $('format').append(new Option(layout.label, name));
}

function showPreset(preset) {
  for (const [key, name] of Object.entries(presetKeys)) $(`control-${name}`).value = preset[key];
  preset.eq.forEach((gain, band) => { $(`eq-${band}`).value = gain; });
  $('preset').value = preset.name;
  showValues();
}

function showValues() {
  const settings = settingsNow();
  for (const [name] of controlNames) $(`control-${name}-value`).textContent = settings[name].toFixed(2);
  settings.eq.forEach((gain, band) => {
    $(`eq-${band}-value`).textContent = `${gain > 0 ? '+' : ''}${gain.toFixed(1)}`;
    $(`eq-${band}`).setAttribute('aria-valuetext', `${gain} dB`);
  });
}

let settleTimer = 0;
function settingsChanged() {
  showValues();
  const settings = settingsNow();
  if (state.node) {
    state.node.port.postMessage({ type: 'settings', settings });
    state.node.port.postMessage({ type: 'ceiling', ceilingDbtp: ceilingNow() });
  }
  // The picture and the loudness of the enhanced side follow once the
  // controls have rested a moment.
  const generation = ++state.generation;
  if (settleTimer !== 0) clearTimeout(settleTimer);
  else ++state.busy;  // counted once while a settle is pending
  settleTimer = setTimeout(() => {
    settleTimer = 0;
    --state.busy;
    background(async () => {
      drawResponse(settings);
      if (state.track) await measureEnhanced(generation);
    });
  }, 250);
}

function drawResponse(settings) {
  $('response').innerHTML = responseSvg(equaliserResponse(vorni, settings), chainResponse(vorni, settings), settings);
}

/** The whole track through the chain as the tool renders it, at the settings shown. */
function renderTrack(onProgress) {
  const { data, sampleRate, channels } = state.track;
  const ceiling = ceilingNow();
  return renderFile(vorni, data, sampleRate, channels, settingsNow(), ceiling, onProgress);
}

async function measureEnhanced(generation) {
  const rendered = await renderTrack();
  if (generation !== state.generation) return;
  const { sampleRate, channels } = state.track;
  state.figures.enhancedLufs = integratedLoudness(rendered, sampleRate, channels);
  state.figures.enhancedPeak = truePeak(rendered, channels);
  balance();
}

// Each side at the lower of the two loudnesses: the louder one is turned
// down, so that neither is pushed over its peaks.
function balance() {
  const { originalLufs, enhancedLufs } = state.figures;
  let gains = { original: 1, enhanced: 1 };
  if (Number.isFinite(originalLufs) && Number.isFinite(enhancedLufs)) {
    const target = Math.min(originalLufs, enhancedLufs);
    gains = { original: 10 ** ((target - originalLufs) / 20), enhanced: 10 ** ((target - enhancedLufs) / 20) };
  }
  state.figures.gains = gains;
  if (state.node) state.node.port.postMessage({ type: 'gains', gains });
  const f = state.figures;
  $('original-lufs').textContent = formatDb(f.originalLufs, 'LUFS');
  $('original-peak').textContent = formatDb(f.originalPeak, 'dBTP');
  $('enhanced-lufs').textContent = formatDb(f.enhancedLufs, 'LUFS');
  $('enhanced-peak').textContent = formatDb(f.enhancedPeak, 'dBTP');
  $('original-gain').textContent = formatDb(20 * Math.log10(gains.original), 'dB');
  $('enhanced-gain').textContent = formatDb(20 * Math.log10(gains.enhanced), 'dB');
}

/**
 * The rate a FLAC file declares (its STREAMINFO block), so that the
 * browser's decoder, which converts to the rate of the context it runs in,
 * is given that rate and changes nothing; 48 kHz for anything else.
 */
function declaredRate(bytes) {
  const view = new DataView(bytes);
  const isFlac = view.byteLength >= 42 && view.getUint32(0) === 0x664c6143 && (view.getUint8(4) & 0x7f) === 0;
  const rate = isFlac ? view.getUint32(18) >>> 12 : 0;
  return rate >= 8000 && rate <= 384000 ? rate : 48000;
}

/** The file's samples: a WAV file read here exactly, anything else through the browser's decoder. */
async function decode(file) {
  const bytes = await file.arrayBuffer();
  const wav = readWav(bytes);
  if (wav !== null) return { ...wav, fromWav: true };
  const context = new OfflineAudioContext(1, 1, declaredRate(bytes));
  const decoded = await context.decodeAudioData(bytes);
  const channels = Math.min(decoded.numberOfChannels, 2);
  const frames = decoded.length;
  const data = new Float32Array(frames * channels);
  for (let c = 0; c < channels; ++c) {
    const plane = decoded.getChannelData(c);
    for (let i = 0; i < frames; ++i) data[i * channels + c] = plane[i];
  }
  return { sampleRate: decoded.sampleRate, channels, frames, data, fromWav: false };
}

function planar(context, track, frames = track.frames) {
  const buffer = context.createBuffer(track.channels, Math.max(frames, 1), track.sampleRate);
  for (let c = 0; c < track.channels; ++c) {
    const plane = new Float32Array(frames);
    for (let i = 0; i < frames; ++i) plane[i] = track.data[i * track.channels + c];
    buffer.copyToChannel(plane, c);
  }
  return buffer;
}

/** A worklet node with the chain at the settings shown, in context. */
async function chainNode(context, channels) {
  await context.audioWorklet.addModule('worklet.mjs');
  const node = new AudioWorkletNode(context, 'vorni', {
    numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [channels],
    channelCount: channels, channelCountMode: 'explicit', channelInterpretation: 'discrete',
    processorOptions: { module: state.module, channels, settings: settingsNow(), ceilingDbtp: ceilingNow() },
  });
  const latencyFrames = await new Promise((resolve) => {
    node.port.onmessage = ({ data }) => { if (data.type === 'ready') resolve(data.latencyFrames); };
  });
  return { node, latencyFrames };
}

async function open(file) {
  stop();
  status(`Opening ${file.name}…`);
  let track;
  try {
    track = await decode(file);
  } catch (error) {
    status(`${file.name}: this browser cannot decode it (${error.message}).`);
    return;
  }
  if (track.channels > 2) {
    status(`${file.name}: ${track.channels} channels; the page plays mono and stereo files.`);
    return;
  }
  state.track = { ...track, name: file.name };
  if (state.context) await state.context.close();
  state.context = new AudioContext({ sampleRate: track.sampleRate, latencyHint: 'playback' });
  state.buffer = planar(state.context, track);
  const { node, latencyFrames } = await chainNode(state.context, track.channels);
  state.node = node;
  state.latencyFrames = latencyFrames;
  state.latencySeconds = latencyFrames / track.sampleRate;
  node.connect(state.context.destination);
  state.position = 0;
  const seconds = track.frames / track.sampleRate;
  $('seek').max = seconds.toFixed(1);
  $('seek').value = 0;
  for (const id of ['play', 'seek', 'ab', 'save']) $(id).disabled = false;
  state.figures.originalLufs = integratedLoudness(track.data, track.sampleRate, track.channels);
  state.figures.originalPeak = truePeak(track.data, track.channels);
  status(`${file.name}: ${track.sampleRate} Hz, ${track.channels === 1 ? 'mono' : 'stereo'}, ${formatTime(seconds)}` +
    `${track.fromWav ? '' : ' (decoded by the browser)'}. Measuring…`);
  await background(() => measureEnhanced(state.generation));
  status(`${file.name}: ${track.sampleRate} Hz, ${track.channels === 1 ? 'mono' : 'stereo'}, ${formatTime(seconds)}` +
    `${track.fromWav ? '' : ' (decoded by the browser)'}. Ready.`);
  showTime();
}

function currentPosition() {
  if (!state.playing) return state.position;
  // What is heard lags what goes in by the chain's delay.
  return Math.max(0, state.context.currentTime - state.startedAt - state.latencySeconds);
}

function showTime() {
  if (!state.track) return;
  const total = state.track.frames / state.track.sampleRate;
  const at = Math.min(currentPosition(), total);
  $('time').textContent = `${formatTime(at)} / ${formatTime(total)}`;
  if (document.activeElement !== $('seek')) $('seek').value = at.toFixed(1);
  if (state.playing && at >= total) {
    stop();
    state.position = 0;
  }
}

function start(offset) {
  const source = state.context.createBufferSource();
  source.buffer = state.buffer;
  source.connect(state.node);
  state.node.port.postMessage({ type: 'reset' });
  source.start(0, offset);
  state.source = source;
  state.startedAt = state.context.currentTime - offset;
  state.playing = true;
  $('play').textContent = 'Pause';
}

function stop() {
  if (!state.playing) return;
  state.position = currentPosition();
  state.source.stop();
  state.source.disconnect();
  state.source = null;
  state.playing = false;
  $('play').textContent = 'Play';
}

async function togglePlay() {
  if (!state.track) return;
  if (state.playing) {
    stop();
    return;
  }
  await state.context.resume();
  start(state.position >= state.track.frames / state.track.sampleRate ? 0 : state.position);
}

function toggleSide() {
  if (!state.node) return;
  state.enhanced = !state.enhanced;
  state.node.port.postMessage({ type: 'side', enhanced: state.enhanced });
  $('ab').setAttribute('aria-pressed', String(state.enhanced));
  $('ab').textContent = state.enhanced ? 'Hearing: enhanced (B)' : 'Hearing: original (A)';
}

function seek() {
  const to = Number($('seek').value);
  if (state.playing) {
    state.source.stop();
    state.source.disconnect();
    start(to);
  } else {
    state.position = to;
  }
  showTime();
}

/** The whole file rendered and encoded as the layout's WAV file. */
async function wavBytes(layoutName) {
  const rendered = await renderTrack((fraction) => status(`Rendering… ${Math.round(100 * fraction)} %`));
  const layout = wavLayouts[layoutName];
  // The tool's default dither: every sample the chain changed.
  const { bytes, clipped } = encodeSamples(rendered, layoutName, layout.isFloat ? null : new TpdfDither(true));
  const { sampleRate, channels } = state.track;
  return { bytes: writeWav(bytes, layoutName, sampleRate, channels, Math.floor(Date.now() / 1000)), clipped };
}

async function save() {
  const layoutName = $('format').value;
  const { bytes, clipped } = await background(() => wavBytes(layoutName));
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
  link.download = `${state.track.name.replace(/\.[^.]*$/, '')}-vorni.wav`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
  status(`Saved ${link.download}${clipped ? `; ${clipped} samples at full scale` : ''}.`);
}

/**
 * The first seconds of the track through the worklet in an
 * OfflineAudioContext, interleaved; side 'A' or 'B' at the A/B gains when
 * matched, else the enhanced side at gain 1 (the chain's own output).
 */
async function offlineWorklet(seconds, side, matched) {
  const { track } = state;
  const frames = Math.min(track.frames, Math.round(seconds * track.sampleRate));
  const context = new OfflineAudioContext(track.channels, frames, track.sampleRate);
  const { node } = await chainNode(context, track.channels);
  node.port.postMessage({ type: 'side', enhanced: side === 'B', at_once: true });
  node.port.postMessage({ type: 'gains', gains: matched ? state.figures.gains : { original: 1, enhanced: 1 } });
  // The messages are taken before the first quantum is rendered.
  await new Promise((resolve) => {
    node.port.onmessage = ({ data }) => { if (data.type === 'pong') resolve(); };
    node.port.postMessage({ type: 'ping' });
  });
  const source = context.createBufferSource();
  source.buffer = planar(context, track, frames);
  source.connect(node);
  node.connect(context.destination);
  source.start(0);
  const rendered = await context.startRendering();
  const out = new Float32Array(frames * track.channels);
  for (let c = 0; c < track.channels; ++c) {
    const plane = rendered.getChannelData(c);
    for (let i = 0; i < frames; ++i) out[i * track.channels + c] = plane[i];
  }
  return out;
}

/**
 * Two seconds of a quiet 220 Hz tone through the worklet, the controls
 * changed to `to` at the first quantum from 1 s on while it renders; and the same through the module
 * directly with the controls set at once: [worklet, direct], interleaved.
 */
async function controlChange(to) {
  const { channels, sampleRate } = state.track;
  const frames = 2 * sampleRate, at = Math.ceil(sampleRate / 128) * 128;
  const tone = new Float32Array(frames * channels);
  for (let i = 0; i < frames; ++i) for (let c = 0; c < channels; ++c) tone[i * channels + c] = 0.1 * Math.sin(2 * Math.PI * 220 * i / sampleRate);
  const context = new OfflineAudioContext(channels, frames, sampleRate);
  const { node } = await chainNode(context, channels);
  const ping = () => new Promise((resolve) => {
    node.port.onmessage = ({ data }) => { if (data.type === 'pong') resolve(); };
    node.port.postMessage({ type: 'ping' });
  });
  const source = context.createBufferSource();
  source.buffer = planar(context, { channels, sampleRate, frames, data: tone });
  source.connect(node);
  node.connect(context.destination);
  source.start(0);
  context.suspend(at / sampleRate).then(async () => {
    node.port.postMessage({ type: 'settings', settings: to });
    await ping();
    await context.resume();
  });
  const rendered = await context.startRendering();
  const worklet = new Float32Array(frames * channels);
  for (let c = 0; c < channels; ++c) {
    const plane = rendered.getChannelData(c);
    for (let i = 0; i < frames; ++i) worklet[i * channels + c] = plane[i];
  }
  const engine = new vorni.Engine();
  applySettings(engine, settingsNow());
  engine.process(new Float32Array(0), sampleRate, channels);
  engine.reset();
  const ceiling = new vorni.Ceiling(sampleRate, channels, ceilingNow());
  const filter = filtersBefore(vorni, engine, settingsNow(), sampleRate) ? new vorni.DcFilter(sampleRate, channels) : null;
  const direct = tone.slice();
  for (let from = 0; from < frames; from += 128) {
    if (from === at) applySettings(engine, to);
    const block = direct.subarray(from * channels, Math.min(frames, from + 128) * channels);
    if (filter) filter.process(block);
    engine.process(block, 0, channels);
    ceiling.process(block);
  }
  engine.dispose();
  ceiling.dispose();
  if (filter) filter.dispose();
  return [worklet, direct];
}

/** The same seconds through the module directly, as the worklet sets it up: its bytes must be the worklet's. */
function directRender(seconds) {
  const { track } = state;
  const frames = Math.min(track.frames, Math.round(seconds * track.sampleRate));
  const engine = new vorni.Engine();
  applySettings(engine, settingsNow());
  engine.process(new Float32Array(0), track.sampleRate, track.channels);
  engine.reset();
  const out = track.data.slice(0, frames * track.channels);
  if (filtersBefore(vorni, engine, settingsNow(), track.sampleRate)) {
    const filter = new vorni.DcFilter(track.sampleRate, track.channels);
    filter.process(out);
    filter.dispose();
  }
  engine.process(out, 0, track.channels);
  engine.dispose();
  const ceiling = new vorni.Ceiling(track.sampleRate, track.channels, ceilingNow());
  ceiling.process(out);
  ceiling.dispose();
  return out;
}

async function main() {
  const [compiled, presets] = await Promise.all([
    fetch('vorni.wasm').then((r) => r.arrayBuffer()).then((bytes) => WebAssembly.compile(bytes)),
    fetch('presets.json').then((r) => r.json()),
  ]);
  state.module = compiled;
  await vorni.initialise(compiled);
  state.presets = presets;
  buildControls();
  showPreset(presets.find((p) => p.name === 'default') ?? presets[0]);
  drawResponse(settingsNow());

  $('file').addEventListener('change', () => { if ($('file').files[0]) open($('file').files[0]); });
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    if (event.dataTransfer.files[0]) open(event.dataTransfer.files[0]);
  });
  $('play').addEventListener('click', togglePlay);
  $('ab').addEventListener('click', toggleSide);
  $('seek').addEventListener('change', seek);
  $('save').addEventListener('click', save);
  $('ceiling').addEventListener('change', settingsChanged);
  $('ceiling-on').addEventListener('change', settingsChanged);
  $('dc-filter-hz').textContent = String(vorni.DcFilter.cornerHz);
  $('dc-filter').addEventListener('change', settingsChanged);
  document.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const typing = ['INPUT', 'SELECT', 'TEXTAREA'].includes(event.target.tagName) && event.target.type !== 'range';
    if (typing) return;
    if (event.key === 'b' || event.key === 'B') {
      toggleSide();
    } else if (event.key === ' ' && event.target.tagName !== 'BUTTON') {
      event.preventDefault();
      togglePlay();
    }
  });
  setInterval(showTime, 250);
  status('No file yet: open or drop one.');
}

// For the tests: what the page measured, and its renders.
window.vorniPage = {
  ready: main(),
  whenIdle,
  get figures() { return state.figures; },
  get ceilingDbtp() { return ceilingNow(); },
  get latencyFrames() { return state.latencyFrames; },
  offlineWorklet,
  directRender,
  controlChange,
  settings: settingsNow,
};

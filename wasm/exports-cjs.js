// The CommonJS module's end (vorni.cjs, what require('vorni') loads under
// node): it reads vorni.wasm beside it and instantiates it at once, so that
// the classes are ready when require() returns.

function vorniReadOwnBinary() {
  return require('node:fs').readFileSync(require('node:path').join(__dirname, 'vorni.wasm'));
}

initialiseSync(vorniReadOwnBinary());

module.exports = {
  initialise, initialiseSync, bandFrequenciesHz, chainLatencyFrames, processBlockFrames, Engine, Ceiling, DcFilter,
  default: createVorniCore,
};

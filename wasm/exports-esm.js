// The ES module's end (vorni-core.mjs): where it finds vorni.wasm when
// initialise() is given nothing, and its exports. vorni.mjs imports this
// module and initialises it before anything else runs.

async function vorniReadOwnBinary() {
  const url = new URL('vorni.wasm', import.meta.url);
  if (vorniOnNode) {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(`vorni: ${url} could not be fetched (${response.status})`);
  return response.arrayBuffer();
}

export {
  initialise, initialiseSync, bandFrequenciesHz, chainLatencyFrames, processBlockFrames, Engine, Ceiling, DcFilter,
};

// The package's ES entry: the module, initialised from vorni.wasm beside it
// (read under node, fetched in a page), so that `new Engine()` needs no
// promise of its own. An AudioWorklet, which can neither fetch nor build a
// URL, imports vorni-core.mjs instead and initialises it from the bytes or
// compiled module its page hands over.
import { initialise } from './vorni-core.mjs';

export * from './vorni-core.mjs';
export { default } from './vorni-core.mjs';

await initialise();

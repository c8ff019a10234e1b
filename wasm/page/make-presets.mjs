// Writes the page's presets.json: the project's preset table when the
// source has it (presets/presets.json), else the tool's built-in presets as
// `vorni presets --show NAME` prints them.
//   node make-presets.mjs OUTPUT SOURCE_TABLE VORNI_TOOL
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';

const [output, table, tool] = process.argv.slice(2);
let presets;
if (existsSync(table)) {
  const parsed = JSON.parse(readFileSync(table, 'utf8'));
  presets = Array.isArray(parsed) ? parsed : parsed.presets;
} else {
  const run = (args) => execFileSync(tool, args, { encoding: 'utf8', timeout: 60_000 });
  // The listing's rows start with a name; the lines under them describe.
  const names = run(['presets']).split('\n').slice(1).filter((line) => /^\S/.test(line)).map((line) => line.split(/\s+/)[0]);
  presets = names.map((name) => JSON.parse(run(['presets', '--show', name])));
}
if (!Array.isArray(presets) || presets.length === 0 || !presets.every((p) => typeof p.name === 'string' && Array.isArray(p.eq) && p.eq.length === 10))
  throw new Error('make-presets: no presets, or one without a name and ten gains');
writeFileSync(output, `${JSON.stringify(presets, null, 1)}\n`);

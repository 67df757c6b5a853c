// Answers every URL of the shared table with npm pac-resolver, for each PAC
// file: prints {"file": {"url": "answer"}} as JSON. Argument: the table.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

// The global npm folder (NODE_PATH); pac-resolver brings its QuickJS along.
const root = process.env.NODE_PATH;
const resolverDir = join(root, 'pac-resolver');
const { createPacResolver } = await import(join(resolverDir, 'dist/index.js'));
const nested = join(resolverDir, 'node_modules/quickjs-wasi');
const quickjsDir = existsSync(nested) ? nested : join(root, 'quickjs-wasi');
const { QuickJS } = await import(join(quickjsDir, 'dist/index.js'));

const table = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = {};
for (const file of table.files) {
  const qjs = await QuickJS.create({ wasm: readFileSync(join(quickjsDir, 'quickjs.wasm')) });
  const find = createPacResolver(qjs, file.text);
  out[file.name] = {};
  for (const url of table.urls) out[file.name][url] = await find(url);
}
console.log(JSON.stringify(out));

// Builds the chat page into a dist folder: index.html, assets/app.js and assets/app.css, each
// with its Brotli (.br) and gzip (.gz) form beside it, so the server never compresses them per
// request.
//   node build.mjs [--out DIR]   (default: ../build/bin/dist)
import { build } from 'esbuild';
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const at = process.argv.indexOf('--out');
const out = path.resolve(at > 0 ? process.argv[at + 1] : path.join(here, '../build/bin/dist'));

await mkdir(path.join(out, 'assets'), { recursive: true });
await build({
  entryPoints: [path.join(here, 'src/main.js')],
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['es2022'],
  outfile: path.join(out, 'assets/app.js'),
  legalComments: 'none',
});
// Code colours are the page's own (styles.css), chosen for contrast in both themes.
await writeFile(path.join(out, 'assets/app.css'), await readFile(path.join(here, 'src/styles.css'), 'utf8'));
await copyFile(path.join(here, 'index.html'), path.join(out, 'index.html'));
for (const name of ['index.html', 'assets/app.js', 'assets/app.css']) {
  const file = path.join(out, name);
  const content = await readFile(file);
  await writeFile(`${file}.br`, brotliCompressSync(content, {
    params: { [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT, [constants.BROTLI_PARAM_QUALITY]: 11 },
  }));
  await writeFile(`${file}.gz`, gzipSync(content, { level: 9 }));
}
console.log(`chat page built into ${out}`);

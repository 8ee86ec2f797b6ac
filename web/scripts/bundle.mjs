// Makes the listening page one self-contained HTML file: the style sheet, the
// page's modules, the lark-codec package (with its WebAssembly) and the sample
// inline, so that it works from file:// where a browser loads no module files.
//
//   node bundle.mjs --page DIR --pkg DIR --sample speech.raw --out index.html
//
// Each module becomes an async function scope whose exports are returned as an
// object; `import ... from './x.js'` becomes a destructuring of x's object. The
// modules are this project's own, written for that: static imports of sibling
// files only, `export` only in front of top-level declarations.
import { readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    page: { type: 'string' }, pkg: { type: 'string' }, sample: { type: 'string' }, out: { type: 'string' },
  },
});
for (const name of ['page', 'pkg', 'sample', 'out']) {
  if (!args[name]) throw new Error(`bundle: --${name} is required`);
}

const sources = new Map();  // module file name -> source text
const sample = readFileSync(args.sample);
sources.set('sample.js', `export const SAMPLE_PCM_BASE64 = '${sample.toString('base64')}';\n`);

function source(name) {
  if (!sources.has(name)) {
    const dir = ['lark.js', 'lark_wasm.mjs'].includes(name) ? args.pkg : args.page;
    sources.set(name, readFileSync(join(dir, name), 'utf8'));
  }
  return sources.get(name);
}

const importRe = /^import\s+(?:(\w+)|\{([^}]*)\}|\*\s+as\s+(\w+))\s+from\s+'\.\/([\w.-]+)';[ \t]*$/gm;
const exportRe = /^export\s+((?:async\s+)?(?:function\*?|class|const|let|var)\s+)(\w+)/gm;

function scopeName(file) { return `__module_${basename(file).replace(/\W/g, '_')}`; }

// Modules in dependency order, each after what it imports.
const order = [];
function visit(file, path = []) {
  if (order.includes(file)) return;
  if (path.includes(file)) throw new Error(`bundle: import cycle ${[...path, file].join(' -> ')}`);
  for (const m of source(file).matchAll(importRe)) visit(m[4], [...path, file]);
  order.push(file);
}
visit('app.js');

function rewrite(file) {
  let text = source(file);
  const exported = [];
  text = text.replace(importRe, (_, def, named, star, from) => {
    const scope = scopeName(from);
    if (def) return `const ${def} = ${scope}.default;`;
    if (star) return `const ${star} = ${scope};`;
    const names = named.split(',').map((n) => n.trim()).filter(Boolean)
      .map((n) => n.replace(/^(\w+)\s+as\s+(\w+)$/, '$1: $2'));
    return `const { ${names.join(', ')} } = ${scope};`;
  });
  text = text.replace(exportRe, (_, kind, name) => { exported.push(name); return `${kind}${name}`; });
  text = text.replace(/^export\s+default\s+(\w+);?[ \t]*$/m, (_, name) => { exported.push(`default: ${name}`); return ''; });
  if (/^\s*export\s/m.test(text)) throw new Error(`bundle: ${file} has an export form this bundler does not take`);
  if (/<\/script/i.test(text)) throw new Error(`bundle: ${file} contains a closing script tag`);
  return `const ${scopeName(file)} = await (async () => {\n${text}\nreturn { ${exported.join(', ')} };\n})();\n`;
}

const script = order.map(rewrite).join('\n');
const style = readFileSync(join(args.page, 'style.css'), 'utf8');
let html = readFileSync(join(args.page, 'index.html'), 'utf8');
const link = '<link rel="stylesheet" href="style.css">';
const tag = '<script type="module" src="app.js"></script>';
if (!html.includes(link) || !html.includes(tag)) throw new Error('bundle: index.html lacks the style link or the app script tag');
html = html.replace(link, () => `<style>\n${style}</style>`);
html = html.replace(tag, () => `<script type="module">\n${script}</script>`);
writeFileSync(args.out, html);

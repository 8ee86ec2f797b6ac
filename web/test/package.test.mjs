// The npm package as a user gets it: packed with `npm pack`, installed from the
// tarball into an empty project, imported by its name from node, and its type
// declarations checked by compiling a strict TypeScript program against it.
//   LARK_PKG=build-wasm/web/pkg node --test web/test/package.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const pkg = resolve(process.env.LARK_PKG ?? join(root, 'build-wasm/web/pkg'));
const work = mkdtempSync(join(tmpdir(), 'lark-package-'));
after(() => rmSync(work, { recursive: true, force: true }));

const run = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

test('the packed package installs, imports by name and has the project version', () => {
  const tarball = run('npm', ['pack', '--silent', '--pack-destination', work, pkg], work).trim().split('\n').pop();
  const project = join(work, 'project');
  cpSync(join(here, 'consumer'), project, { recursive: true });
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
  run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--ignore-scripts', join(work, tarball)], project);
  const files = JSON.parse(readFileSync(join(project, 'node_modules/lark-codec/package.json'), 'utf8'));
  const cmake = readFileSync(join(root, 'CMakeLists.txt'), 'utf8').match(/project\(lark VERSION (\d+\.\d+\.\d+)/)[1];
  assert.equal(files.version, cmake);
  const out = run('node', ['--input-type=module', '-e', `
    import { LarkEncoder, LarkDecoder, version } from 'lark-codec';
    const e = new LarkEncoder({ bitrate: 11800 });
    const [p] = e.encode(new Int16Array(80).fill(1000));
    console.log(version, p.length, new LarkDecoder().decode(p).length);`], project);
  assert.equal(out.trim(), `${cmake} 15 80`);

  // The declarations, with a strict TypeScript program.
  const tsc = join(here, 'node_modules/typescript/bin/tsc');
  try {
    run('node', [tsc, '-p', join(project, 'tsconfig.json')], project);
  } catch (e) {
    assert.fail(`tsc: ${e.stdout}${e.stderr}`);
  }
});

// What an npm install of the package brings, and where it looks for the helper.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { helperCandidates } from '../src/index.js';
import { packageRoot } from '../src/locate.js';

const run = promisify(execFile);

test('npm pack ships the README, the licence, the client with its types and the tolve command, and no tests', async () => {
  const { stdout } = await run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: packageRoot });
  const files: string[] = JSON.parse(stdout)[0].files.map((f: { path: string }) => f.path);
  for (const wanted of ['README.md', 'LICENSE', 'package.json', 'dist/src/index.js', 'dist/src/index.d.ts',
    'dist/src/client.js', 'dist/src/locate.js', 'dist/src/cli.js']) {
    assert.ok(files.includes(wanted), `${wanted} is not in the package: ${files.join(', ')}`);
  }
  assert.deepEqual(files.filter((f) => f.includes('test')), []);
  // The source maps point into src/, so that a host's stack traces show the TypeScript.
  assert.ok(files.includes('dist/src/client.js.map') && files.includes('src/client.ts'));

  const manifest = JSON.parse(readFileSync(join(packageRoot, 'package.json'), 'utf8'));
  assert.equal(manifest.license, 'MIT');
  const licence = readFileSync(join(packageRoot, 'LICENSE'), 'utf8');
  assert.equal(licence, readFileSync(join(packageRoot, '..', '..', 'LICENSE'), 'utf8'), 'the package and the repository differ');
  assert.match(licence, /^MIT License\n\nCopyright \(c\) 2027 the tolve developers\n/);
});

test('the helper is looked for as the README says: named, beside the package or the app, on PATH, then where the Debian package puts it', () => {
  const app = '/opt/Meetings/resources';
  const candidates = helperCandidates(
    [`${app}/app.asar/node_modules/tolve/dist/src`],
    { TOLVE_HELPER: 'bin/tolve-helper', PATH: '/usr/local/bin::/opt/bin' },
    app,
  );
  assert.equal(candidates[0], join(process.cwd(), 'bin/tolve-helper'));
  assert.deepEqual(candidates.slice(1, 3), [
    // Inside an asar archive nothing can be run: the unpacked copy beside it is.
    `${app}/app.asar.unpacked/node_modules/tolve/dist/src/tolve-helper`,
    `${app}/tolve-helper`,
  ]);
  assert.deepEqual(candidates.slice(-3), ['/usr/local/bin/tolve-helper', '/opt/bin/tolve-helper', '/usr/bin/tolve-helper']);
  assert.ok(candidates.includes(join(packageRoot, 'tolve-helper')));
});

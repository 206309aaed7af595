// tolve record as a person meets it: in a narrow terminal, stopped by an impatient
// Ctrl-C, or after a given number of seconds; on the private sound server.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, type TestContext } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { cliPath, helperEnv, needsSound, tempDir, tolve } from './support.js';

const run = promisify(execFile);

function wavSizes(path: string) {
  const bytes = readFileSync(path);
  return { size: bytes.length, riffSize: bytes.readUInt32LE(4), dataSize: bytes.readUInt32LE(40) };
}

test('--seconds N records exactly N seconds and says so', { skip: needsSound }, async (t) => {
  const dir = tempDir(t);
  const wav = join(dir, 'three.wav');
  const result = await tolve(['record', wav, '--seconds', '3', '--no-mic'], helperEnv(dir));
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(wavSizes(wav), { size: 96_044, riffSize: 96_036, dataSize: 96_000 });
  assert.equal(result.stdout.trim().split('\n').at(-1), `Recorded 00:00:03 (96044 bytes) to ${wav}`);
});

test('two Ctrl-C in quick succession still leave one complete WAV file and nothing else', { skip: needsSound }, async (t) => {
  for (const gapMs of [10, 60]) {
    const dir = tempDir(t);
    const wav = join(dir, 'cc.wav');
    const child = spawn(process.execPath, [cliPath, 'record', wav], { env: helperEnv(tempDir(t)) });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (text: string) => (out += text));
    child.stderr.setEncoding('utf8').on('data', (text: string) => (err += text));
    const exited = new Promise<number | null>((resolve) => child.on('exit', resolve));
    while (!out.includes('recording to')) await sleep(20);
    await sleep(300);
    child.kill('SIGINT');
    await sleep(gapMs);
    child.kill('SIGINT');
    assert.equal(await exited, 0, `gap ${gapMs} ms: ${err}`);
    assert.deepEqual(readdirSync(dir), ['cc.wav'], `gap ${gapMs} ms`);
    const sizes = wavSizes(wav);
    assert.deepEqual(sizes, { size: sizes.size, riffSize: sizes.size - 8, dataSize: sizes.size - 44 }, `gap ${gapMs} ms`);
    assert.ok(sizes.dataSize > 0, `gap ${gapMs} ms: no samples`);
  }
});

const quote = (text: string) => `'${text.replace(/'/g, `'\\''`)}'`;

async function tmux(t: TestContext, dir: string, command: string[], env: NodeJS.ProcessEnv) {
  const socket = join(dir, 'tmux.sock');
  const script = join(dir, 'run.sh');
  const exports = Object.entries(env).map(([k, v]) => `export ${k}=${quote(v ?? '')}`);
  writeFileSync(script, [...exports, `cd ${quote(dir)}`, `exec ${command.map(quote).join(' ')}`, ''].join('\n'));
  const tmuxCommand = (...args: string[]) => run('tmux', ['-S', socket, '-f', '/dev/null', ...args], { env: { ...env, TERM: 'xterm' } });
  // The pane stays, with what it showed, after the command ends.
  await tmuxCommand('new-session', '-d', '-x', '40', '-y', '12', 'sh', script, ';', 'set-option', 'remain-on-exit', 'on');
  const pid = Number((await tmuxCommand('display-message', '-p', '#{pid}')).stdout.trim());
  t.after(() => {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  });
  return {
    /** The pane's rows, those scrolled away included; `joined`: rows that wrapped joined into one. */
    screen: async (joined = false) => (await tmuxCommand('capture-pane', '-p', '-S', '-', ...(joined ? ['-J'] : []))).stdout,
    keys: (...keys: string[]) => tmuxCommand('send-keys', ...keys),
  };
}

test('the meter stays on one line cut to a 40-column terminal', { skip: needsSound }, async (t) => {
  const dir = tempDir(t);
  const name = 'quarterly-planning-meeting-with-the-whole-team.wav';
  const pane = await tmux(t, dir, [process.execPath, cliPath, 'record', name], helperEnv(dir));
  let screen = '';
  for (let i = 0; i < 100 && !screen.includes('00:00:03'); i++) {
    await sleep(100);
    screen = await pane.screen();
  }
  const meters = screen.split('\n').filter((line) => line.includes('REC'));
  assert.equal(meters.length, 1, screen);
  assert.match(meters[0]!, /^● REC 00:00:0\d {2}[█·]{5} {2}quarterly-\S+…$/);
  // Room is left for the terminal's "^C" echo.
  assert.ok([...meters[0]!].length <= 37, screen);

  await pane.keys('C-c');
  for (let i = 0; i < 100 && !screen.includes('Recorded'); i++) {
    await sleep(100);
    screen = await pane.screen(true);
  }
  assert.match(screen.trim().split('\n')[0]!, /^Recorded 00:00:0\d \(\d+ bytes\) to \S+whole-team\.wav$/, screen);
  assert.ok(statSync(join(dir, name)).size > 44);
});

test('a recording whose raw file is deleted says so, and leaves no empty WAV file', { skip: needsSound }, async (t) => {
  const dir = tempDir(t);
  const wav = join(dir, 'gone.wav');
  const child = spawn(process.execPath, [cliPath, 'record', wav, '--seconds', '5'], { env: helperEnv(tempDir(t)) });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (text: string) => (out += text));
  child.stderr.setEncoding('utf8').on('data', (text: string) => (err += text));
  const exited = new Promise<number | null>((resolve) => child.on('exit', resolve));
  while (!out.includes('recording to')) await sleep(20);
  const raw = readdirSync(dir).filter((n) => n.endsWith('.pcm'));
  assert.equal(raw.length, 1);
  rmSync(join(dir, raw[0]!));
  assert.equal(await exited, 1);
  assert.equal(err, `tolve: the recording's file ${join(dir, raw[0]!)} went away (No such file or directory); nothing was recorded\n`);
  assert.deepEqual(readdirSync(dir), []);
});

test('--echo-cancel --tracks: each source alone beside the file, as long as it, in its format', { skip: needsSound }, async (t) => {
  const dir = tempDir(t);
  const env = helperEnv(tempDir(t));
  const wav = join(dir, 'meeting.wav');
  const result = await tolve(['record', wav, '--seconds', '2', '--echo-cancel', '--tracks', '--json'], env);
  assert.equal(result.code, 0, result.stderr);
  const tracks = { system: join(dir, 'meeting.system.wav'), mic: join(dir, 'meeting.mic.wav') };
  assert.deepEqual(JSON.parse(result.stdout), { file: wav, format: 'wav', bytes: 64_044, seconds: 2, tracks });
  for (const path of [wav, tracks.system, tracks.mic]) {
    assert.deepEqual(wavSizes(path), { size: 64_044, riffSize: 64_036, dataSize: 64_000 }, path);
  }
  assert.deepEqual(readdirSync(dir).sort(), ['meeting.mic.wav', 'meeting.system.wav', 'meeting.wav']);

  // Raw, the microphone off: only the system sound's track, named after the file.
  const raw = join(dir, 'talk');
  const plain = await tolve(['record', raw, '--seconds', '1', '--no-mic', '--tracks'], env);
  assert.equal(plain.code, 0, plain.stderr);
  assert.equal(plain.stdout.trim().split('\n').at(-1), `The computer's sound alone in ${raw}.system`);
  assert.deepEqual([statSync(raw).size, statSync(`${raw}.system`).size], [32_000, 32_000]);
});

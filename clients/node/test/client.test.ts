// The client against the real helper: requests in flight together, replies out of
// order, timeouts, a helper that dies, and a real recording.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Socket } from 'node:net';
import { join } from 'node:path';
import { test, type TestContext } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { TolveClient, TolveError, type ClientOptions, type ExitInfo } from '../src/index.js';
import { DAY_MS, helperEnv, helperPath, MONDAY, needsSound, tempDir, writeStore } from './support.js';

function client(t: TestContext, home: string, options: ClientOptions = {}): TolveClient {
  const c = new TolveClient({ helperPath, env: helperEnv(home), ...options });
  t.after(() => c.close(2000));
  return c;
}

/** A sound server address that takes connections and never answers. */
async function silentSoundServer(t: TestContext, dir: string): Promise<string> {
  const path = join(dir, 'silent');
  const sockets: Socket[] = [];
  const server = createServer((socket) => sockets.push(socket));
  await new Promise<void>((done) => server.listen(path, done));
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    server.close();
  });
  return `unix:${path}`;
}

/** Stops a process and returns once every thread of it has stopped (kill() does not wait). */
async function freeze(pid: number): Promise<void> {
  process.kill(pid, 'SIGSTOP');
  const taskDir = `/proc/${pid}/task`;
  const stopped = () =>
    readdirSync(taskDir).every((task) => readFileSync(join(taskDir, task, 'stat'), 'utf8').replace(/^.*\) /s, '').startsWith('T'));
  for (let i = 0; i < 200 && !stopped(); i++) await sleep(10);
  assert.ok(stopped(), `process ${pid} did not stop`);
}

async function rejection(promise: Promise<unknown>): Promise<TolveError> {
  const error = await promise.then(
    () => assert.fail('expected the request to fail'),
    (e: unknown) => e,
  );
  assert.ok(error instanceof TolveError, String(error));
  return error;
}

test('pairs replies by id while requests overlap and replies come out of order', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  // Starting a recording on a server that never answers takes the helper's full
  // connection timeout, on a thread of its own: everything sent after it is
  // answered first.
  const silent = await silentSoundServer(t, home);
  const c = client(t, home, { env: helperEnv(home, { PULSE_SERVER: silent }) });
  assert.equal(await c.start(), 'full');

  const order: string[] = [];
  const started = rejection(c.startRecording(join(home, 'never.pcm'))).finally(() => order.push('audio.start'));
  const [pong, calendars, week1, week2, saved, savedAgain] = await Promise.all([
    c.ping(),
    c.calendars(),
    c.events(MONDAY, new Date(MONDAY.getTime() + 7 * DAY_MS)),
    c.events(new Date(MONDAY.getTime() + 7 * DAY_MS), new Date(MONDAY.getTime() + 14 * DAY_MS)),
    // Two saves of one event share its id as their request id.
    c.save({ id: 'team/calendar/dentist', title: 'Dentist (first)' }),
    c.save({ id: 'team/calendar/dentist', title: 'Dentist (second)' }),
  ]).finally(() => order.push('the rest'));

  assert.deepEqual(pong, { pong: true, calendar: 'full' });
  assert.deepEqual(calendars.map((cal) => cal.id), ['team/calendar', 'team/feed']);
  assert.deepEqual(week1.map((e) => e.title), ['Standup', 'Dentist', 'Offsite', 'Holiday']);
  assert.deepEqual(week2.map((e) => [e.title, e.start.toISOString()]), [['Standup', '2026-03-09T08:30:00.000Z']]);
  assert.equal(saved, 'team/calendar/dentist');
  assert.equal(savedAgain, 'team/calendar/dentist');
  const tuesday = new Date(MONDAY.getTime() + DAY_MS);
  assert.deepEqual((await c.events(tuesday, new Date(tuesday.getTime() + DAY_MS))).map((e) => e.title), ['Dentist (second)']);

  const error = await started;
  assert.equal(error.code, 'ENOSOUNDSERVER');
  assert.equal(error.message, 'the sound server did not answer in time');
  assert.equal(error.command, 'audio.start');
  assert.deepEqual(order, ['the rest', 'audio.start']);
});

test('a request that gets no reply in time fails, and its late reply goes to nobody else', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home, { timeoutMs: 300 });
  await c.start();
  const pid = c.pid!;

  await freeze(pid);
  const late = await rejection(c.remove({ id: 'team/calendar/dentist' }));
  const lateToo = await rejection(c.ping());
  process.kill(pid, 'SIGCONT');
  assert.deepEqual([late.code, late.command], ['ETIMEOUT', 'cal.delete']);
  assert.deepEqual([lateToo.code, lateToo.command], ['ETIMEOUT', 'ping']);

  // The helper now answers the first delete ({"deleted": true}) and then this one,
  // with the same id: this one must get the second answer.
  const again = await rejection(c.remove({ id: 'team/calendar/dentist' }));
  assert.deepEqual([again.code, again.message], ['ENOTFOUND', 'event not found']);
  assert.equal((await c.ping()).pong, true);
});

test('a helper that dies fails what is pending at once, is reported once, and can be started again', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home, { timeoutMs: 30_000 });
  const exits: ExitInfo[] = [];
  c.on('exit', (info) => exits.push(info));
  await c.start();

  await freeze(c.pid!);
  const pending = [c.calendars(), c.status()].map(rejection);
  await sleep(100);
  const killedAt = Date.now();
  c.kill('SIGKILL');
  for (const error of await Promise.all(pending)) {
    assert.equal(error.code, 'EEXIT');
    assert.equal(error.message, 'tolve-helper exited on signal SIGKILL');
  }
  assert.ok(Date.now() - killedAt < 5000, 'pending requests waited for their timeout');
  assert.deepEqual(exits, [{ code: null, signal: 'SIGKILL', expected: false }]);
  assert.equal(c.running, false);
  assert.equal((await rejection(c.ping())).code, 'ENOTRUNNING');

  assert.equal(await c.start(), 'full');
  assert.equal((await c.ping()).pong, true);
  assert.deepEqual(await c.close(), { code: 0, signal: null, expected: true });
  assert.deepEqual(exits.length, 2);
});

test('records: the byte count is the file size, levels flow, and close() completes a recording', { skip: needsSound }, async (t) => {
  const home = tempDir(t);
  const c = client(t, home);
  const levels: number[] = [];
  c.on('audioLevel', (level) => levels.push(level));
  const errors: string[] = [];
  c.on('audioError', (message) => errors.push(message));
  await c.start();
  assert.equal(await c.audioPermission(), true);

  const first = join(home, 'first.pcm');
  await c.startRecording(first, { system: true, mic: true });
  await sleep(700);
  const bytes = await c.stopRecording();
  assert.equal(bytes, statSync(first).size);
  // 16,000 two-byte samples a second; the mixer may still hold half a second.
  assert.ok(bytes >= 0.2 * 32_000 && bytes % 2 === 0, `bytes: ${bytes}`);
  assert.ok(levels.length > 0 && levels.every((l) => l >= 0 && l <= 1), `levels: ${levels}`);
  assert.equal(await c.stopRecording(), 0);

  const second = join(home, 'second.pcm');
  await c.startRecording(second, { mic: false });
  await sleep(700);
  const exit = await c.close();
  assert.deepEqual(exit, { code: 0, signal: null, expected: true });
  const size = statSync(second).size;
  assert.ok(size >= 0.2 * 32_000 && size % 2 === 0, `size: ${size}`);
  await sleep(200);
  assert.equal(statSync(second).size, size, 'the file grew after the helper exited');
  assert.deepEqual(errors, []);
});

test('clean speech: each source in a track as long as the recording, and a track that cannot be opened fails the start', { skip: needsSound }, async (t) => {
  const home = tempDir(t);
  const c = client(t, home);
  await c.start();

  const path = join(home, 'meeting.pcm');
  const systemPath = join(home, 'them.pcm');
  const micPath = join(home, 'me.pcm');
  await c.startRecording(path, { echoCancel: true, systemPath, micPath });
  await sleep(700);
  const bytes = await c.stopRecording();
  assert.ok(bytes >= 0.2 * 32_000, `bytes: ${bytes}`);
  assert.deepEqual([path, systemPath, micPath].map((p) => statSync(p).size), [bytes, bytes, bytes]);

  const unopenable = join(home, 'no-such-folder', 'me.pcm');
  const other = join(home, 'them-again.pcm');
  const error = await c.startRecording(path, { systemPath: other, micPath: unopenable }).then(
    () => assert.fail('the start succeeded'),
    (e: unknown) => e,
  );
  assert.ok(error instanceof TolveError, String(error));
  assert.deepEqual([error.code, error.message], ['EIO', `cannot open ${unopenable}`]);
  assert.deepEqual(readdirSync(home).filter((n) => n.startsWith('them-again')), [], 'a track was left behind');
  assert.equal(await c.stopRecording(), 0);
});

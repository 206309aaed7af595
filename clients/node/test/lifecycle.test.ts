// The client's life around its helper: a stop that overlaps a start, aborted calls,
// events as an async iterable, and a helper that dies and is started again.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { once } from 'node:events';
import { createServer, type Socket } from 'node:net';
import { join } from 'node:path';
import { test, type TestContext } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { TolveClient, TolveError, type ClientEvent, type ClientOptions } from '../src/index.js';
import { DAY_MS, helperEnv, helperPath, MONDAY, needsSound, tempDir, writeStore } from './support.js';

function client(t: TestContext, home: string, options: ClientOptions = {}): TolveClient {
  const c = new TolveClient({ helperPath, env: helperEnv(home), ...options });
  t.after(() => c.close(2000));
  return c;
}

async function rejection(promise: Promise<unknown>): Promise<TolveError> {
  const error = await promise.then(
    () => assert.fail('expected the request to fail'),
    (e: unknown) => e,
  );
  assert.ok(error instanceof TolveError, String(error));
  return error;
}

/** Stops a process and returns once every thread of it has stopped. */
async function freeze(pid: number): Promise<void> {
  process.kill(pid, 'SIGSTOP');
  const taskDir = `/proc/${pid}/task`;
  const stopped = () =>
    readdirSync(taskDir).every((task) => readFileSync(join(taskDir, task, 'stat'), 'utf8').replace(/^.*\) /s, '').startsWith('T'));
  for (let i = 0; i < 200 && !stopped(); i++) await sleep(10);
  assert.ok(stopped(), `process ${pid} did not stop`);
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

/** Runs both calls at once and tells in which order they settled. */
async function settleOrder(calls: Record<string, Promise<unknown>>): Promise<string[]> {
  const order: string[] = [];
  await Promise.allSettled(Object.entries(calls).map(([name, p]) => p.finally(() => order.push(name))));
  return order;
}

test('a stop right after a start that fails waits for its failure', async (t) => {
  const home = tempDir(t);
  const c = client(t, home, { env: helperEnv(home, { PULSE_SERVER: `unix:${join(home, 'no-sound-server')}` }) });
  await c.start();
  const start = c.startRecording(join(home, 'x.pcm'));
  const stop = c.stopRecording();
  assert.deepEqual(await settleOrder({ start, stop }), ['start', 'stop']);
  assert.equal((await rejection(start)).code, 'ENOSOUNDSERVER');
  assert.equal(await stop, 0);
});

test('a stop right after a start stops that recording, with its bytes', { skip: needsSound }, async (t) => {
  const home = tempDir(t);
  const c = client(t, home);
  await c.start();
  for (const wait of [0, 150]) {
    const path = join(home, `rec-${wait}.pcm`);
    const start = c.startRecording(path);
    if (wait) await sleep(wait);
    const stop = c.stopRecording();
    assert.deepEqual(await settleOrder({ start, stop }), ['start', 'stop'], `wait ${wait}`);
    assert.equal(await stop, statSync(path).size, `wait ${wait}`);
  }
  // Nothing is left recording: a new start is accepted.
  await c.startRecording(join(home, 'after.pcm'));
  assert.ok((await c.stopRecording()) >= 0);
});

test('an aborted call rejects at once; aborted before it is sent, it is never sent', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home, { timeoutMs: 30_000 });
  await c.start();

  const early = new AbortController();
  early.abort();
  const before = await rejection(c.remove({ id: 'team/calendar/dentist' }, { signal: early.signal }));
  assert.deepEqual([before.code, before.command], ['EABORTED', 'cal.delete']);
  const tuesday = new Date(MONDAY.getTime() + DAY_MS);
  assert.deepEqual((await c.events(tuesday, new Date(tuesday.getTime() + DAY_MS))).map((e) => e.title), ['Dentist']);

  await freeze(c.pid!);
  const late = new AbortController();
  const pending = rejection(c.ping({ signal: late.signal }));
  const waiting = rejection(c.status({ signal: late.signal }));
  await sleep(50);
  const abortedAt = Date.now();
  late.abort();
  for (const error of await Promise.all([pending, waiting])) assert.equal(error.code, 'EABORTED');
  assert.ok(Date.now() - abortedAt < 1000);
  process.kill(c.pid!, 'SIGCONT');
  // The late replies go to nobody: the next call gets its own.
  assert.deepEqual(await c.calendars().then((cals) => cals.map((cal) => cal.id)), ['team/calendar', 'team/feed']);
});

test('an aborted start that the helper carries out is stopped again', { skip: needsSound }, async (t) => {
  const home = tempDir(t);
  const c = client(t, home);
  await c.start();
  const abort = new AbortController();
  const start = rejection(c.startRecording(join(home, 'aborted.pcm'), {}, { signal: abort.signal }));
  abort.abort();
  assert.equal((await start).code, 'EABORTED');
  // The helper's own start went ahead; the client stopped it, so this one is accepted.
  await c.startRecording(join(home, 'next.pcm'));
  assert.ok((await c.stopRecording()) >= 0);
});

test('for await runs over the events, and ends when the helper is closed', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home);
  const seen: string[] = [];
  const all = (async () => {
    for await (const event of c) seen.push(event.type);
  })();
  const untilChange = (async () => {
    for await (const event of c) if (event.type === 'calendarChanged') return event;
    return undefined;
  })();
  await c.start();
  // A save right after "ready" can come before the helper watches the store, and then
  // brings no notice; access waits for the watches.
  await c.requestAccess();
  await c.save({ id: 'team/calendar/dentist', title: 'Dentist (moved)' });
  assert.deepEqual(await untilChange, { type: 'calendarChanged' });

  const stop = new AbortController();
  const stopped = (async () => {
    const got: ClientEvent[] = [];
    for await (const event of c.watch({ signal: stop.signal })) got.push(event);
    return got;
  })();
  stop.abort();
  assert.deepEqual(await stopped, []);

  await c.close();
  await all;
  assert.deepEqual(seen, ['ready', 'calendarChanged', 'exit']);
});

test('with restart on, a helper that dies fails what is pending and the next call gets a new one', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home, { restart: true, timeoutMs: 30_000 });
  const events: string[] = [];
  c.on('exit', (info) => events.push(`exit ${info.signal ?? info.code}`));
  c.on('ready', () => events.push('ready'));
  c.on('calendarChanged', () => events.push('calendarChanged'));
  await c.start();
  const first = c.pid!;

  await freeze(first);
  const pending = rejection(c.calendars());
  await sleep(50);
  c.kill('SIGKILL');
  const error = await pending;
  assert.deepEqual([error.code, error.message], ['EEXIT', 'tolve-helper exited on signal SIGKILL']);
  // Sent at once, this waits for the new helper's "ready".
  assert.deepEqual(await c.ping(), { pong: true, calendar: 'full' });
  assert.notEqual(c.pid, first);
  // Changes made while no helper ran went unreported: the client says the calendars changed.
  assert.deepEqual(events, ['ready', 'exit SIGKILL', 'ready', 'calendarChanged']);

  // A close is not a death: no new helper.
  await c.close();
  assert.equal(c.running, false);
  assert.equal((await rejection(c.ping())).code, 'ENOTRUNNING');
});

test('with restart on, a helper that keeps dying is given up on after five restarts in a minute', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home, { restart: true });
  await c.start();
  let deaths = 0;
  while (await c.ping().then(() => true, () => false)) {
    const exited = once(c, 'exit');
    c.kill('SIGKILL');
    await exited;
    assert.ok(++deaths < 10, 'still restarting');
  }
  assert.equal(deaths, 6);
  assert.equal(c.running, false);
  assert.equal((await rejection(c.ping())).code, 'ENOTRUNNING');
  // Started by hand it runs again.
  assert.equal(await c.start(), 'full');
});

test('close() waits for a start still under way, then ends the helper', async (t) => {
  const home = tempDir(t);
  const silent = await silentSoundServer(t, home);
  const c = client(t, home, { env: helperEnv(home, { PULSE_SERVER: silent }) });
  await c.start();
  const start = rejection(c.startRecording(join(home, 'never.pcm')));
  const exit = await c.close(10_000);
  assert.deepEqual(exit, { code: 0, signal: null, expected: true });
  const error = await start;
  assert.deepEqual([error.code, error.message], ['ENOSOUNDSERVER', 'the sound server did not answer in time']);
});

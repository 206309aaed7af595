#!/usr/bin/env node
// The examples of docs/protocol.md are transcripts of the built helper. This script
// runs the helper through each of them on a fixture store and either writes them
// into the document or checks that the document still shows what the helper says.
//
//   node scripts/protocol-transcripts.mjs --check   (default) exit 1 on a difference
//   node scripts/protocol-transcripts.mjs --write   rewrite the transcript blocks
//
// The helper is $TOLVE_BUILD_DIR/tolve-helper (default build/). The recording
// examples need a sound server: $TOLVE_TEST_PULSE_SERVER, else a private one that
// this script starts (scripts/sound-server.sh) and stops again.
//
// In the document a transcript is the fenced block after <!-- transcript NAME -->.
// "-> " lines are what the host writes, "<- " lines what the helper writes, "-- "
// lines say what happens around them. What differs from run to run is not
// compared: generated identifiers (UUIDs), "audio-level" lines (how many and how
// loud) and non-zero byte counts of recordings.

import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const docPath = join(repo, 'docs', 'protocol.md');
const helperPath = join(resolve(process.env.TOLVE_BUILD_DIR || join(repo, 'build')), 'tolve-helper');

// Temporary paths are shown as if they were this directory.
const SHOWN_DIR = '/tmp/tolve-doc';
const WAIT_MS = 10_000;

// --- the fixture store -------------------------------------------------------------

function ics(uid, lines) {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//example//doc//EN', 'BEGIN:VEVENT', `UID:${uid}`,
    'DTSTAMP:20260201T120000Z', ...lines, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
}

function put(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// One account "Work" (the user is ann@example.org there) with the default calendar
// and a read-only holiday subscription, in the week of Monday 2 March 2026.
function writeFixture(calendars) {
  put(join(calendars, 'default'), 'work/calendar\n');
  put(join(calendars, 'work/displayname'), 'Work\n');
  put(join(calendars, 'work/email'), 'ann@example.org\n');
  put(join(calendars, 'work/calendar/displayname'), 'Calendar\n');
  put(join(calendars, 'work/calendar/color'), '#3a7bd5\n');
  put(join(calendars, 'work/calendar/standup.ics'), ics('standup@example.org', [
    'DTSTART;TZID=Europe/Berlin:20260302T093000', 'DTEND;TZID=Europe/Berlin:20260302T094500',
    'RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR', 'SUMMARY:Standup', 'URL:https://meet.example.org/standup',
  ]));
  put(join(calendars, 'work/calendar/review.ics'), ics('review@example.org', [
    'DTSTART;TZID=Europe/Berlin:20260303T140000', 'DTEND;TZID=Europe/Berlin:20260303T150000',
    'SUMMARY:Design review', 'LOCATION:Room 4', 'DESCRIPTION:Bring the mock-ups.', 'STATUS:TENTATIVE',
    'ORGANIZER;CN=Bob Stone:mailto:bob@example.org',
    'ATTENDEE;CN=Bob Stone;PARTSTAT=ACCEPTED:mailto:bob@example.org',
    'ATTENDEE;CN=Ann Lee;PARTSTAT=TENTATIVE:MAILTO:Ann@Example.org',
  ]));
  put(join(calendars, 'work/holidays/displayname'), 'Holidays\n');
  put(join(calendars, 'work/holidays/color'), '#E67E22\n');
  put(join(calendars, 'work/holidays/type'), 'subscription\n');
  put(join(calendars, 'work/holidays/readonly'), '');
  put(join(calendars, 'work/holidays/day-off.ics'), ics('day-off@example.org', [
    'DTSTART;VALUE=DATE:20260306', 'DTEND;VALUE=DATE:20260307', 'SUMMARY:Company day off',
  ]));
}

// Times of that week in Berlin (UTC+1), as the wire carries them.
const T = {
  mon: Date.parse('2026-03-02T00:00:00+01:00'),
  monStandup: Date.parse('2026-03-02T09:30:00+01:00'),
  wedStandup: Date.parse('2026-03-04T09:30:00+01:00'),
  friStandup: Date.parse('2026-03-06T09:30:00+01:00'),
  wedAt10: Date.parse('2026-03-04T10:00:00+01:00'),
  wedAt1015: Date.parse('2026-03-04T10:15:00+01:00'),
  tue: Date.parse('2026-03-03T00:00:00+01:00'),
  wed: Date.parse('2026-03-04T00:00:00+01:00'),
  nextMon: Date.parse('2026-03-09T00:00:00+01:00'),
  lunch: Date.parse('2026-03-05T12:00:00+01:00'),
  lunchEnd: Date.parse('2026-03-05T13:00:00+01:00'),
};

// --- one helper and what passes between it and the host -----------------------------

class Session {
  constructor(executable, env, dir) {
    this.dir = dir;
    this.lines = [];
    this.messages = []; // every message received, in order
    this.child = spawn(executable, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.exited = new Promise((done) => this.child.on('exit', (code, signal) => done(signal ?? code)));
    let buffer = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      for (let at; (at = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(at + 1)) {
        const line = buffer.slice(0, at);
        this.lines.push(`<- ${line}`);
        this.messages.push(JSON.parse(line));
        this.wake?.();
      }
    });
  }

  static async start(executable, env, dir) {
    const session = new Session(executable, env, dir);
    await session.until(() => session.messages.some((m) => m.event === 'ready'), 'ready');
    return session;
  }

  async until(test, what) {
    const deadline = Date.now() + WAIT_MS;
    while (!test()) {
      if (Date.now() > deadline) throw new Error(`no ${what} within ${WAIT_MS} ms:\n${this.lines.join('\n')}`);
      await Promise.race([new Promise((wake) => (this.wake = wake)), sleep(50), this.exited]);
    }
  }

  write(text) {
    this.lines.push(`-> ${text}`);
    this.child.stdin.write(`${text}\n`);
  }

  // Sends a request and waits for its reply and for the events named in `events`
  // (each name once per occurrence in the list), then a little longer for strays.
  async send(request, { events = [], reply = true, settle = 60 } = {}) {
    const from = this.messages.length;
    this.write(JSON.stringify(request));
    const id = JSON.stringify('id' in request ? request.id : 0);
    const since = () => this.messages.slice(from);
    if (reply) await this.until(() => since().some((m) => 'ok' in m && JSON.stringify(m.id) === id), `reply to ${id}`);
    for (const [i, name] of events.entries()) {
      const count = events.slice(0, i + 1).filter((n) => n === name).length;
      await this.until(() => since().filter((m) => m.event === name).length >= count, `"${name}" event`);
    }
    await sleep(settle);
  }

  // Sends a request line as written (numbers spelled as JSON allows, members given
  // twice) and waits for the reply whose id is `id`.
  async sendText(text, id) {
    const from = this.messages.length;
    this.write(text);
    await this.until(() => this.messages.slice(from).some((m) => 'ok' in m && JSON.stringify(m.id) === JSON.stringify(id)),
      `reply to ${JSON.stringify(id)}`);
    await sleep(60);
  }

  // Sends a line the helper drops: nothing comes back, as the next reply shows.
  async drop(text) {
    this.write(text);
    await sleep(100);
  }

  async endInput() {
    this.lines.push('-- end of input');
    this.child.stdin.end();
    const status = await Promise.race([this.exited, sleep(WAIT_MS).then(() => 'still running')]);
    this.lines.push(`-- the helper exits with status ${status}`);
  }

  transcript() {
    return this.lines.join('\n').replaceAll(this.dir, SHOWN_DIR);
  }
}

// --- the transcripts ----------------------------------------------------------------

const TRANSCRIPTS = {
  async basics(run) {
    const s = await run({ store: 'fixture' });
    await s.send({ id: 1, cmd: 'ping' });
    await s.send({ cmd: 'ping' });
    await s.send({ id: 'any JSON value', cmd: 'ping' });
    await s.send({ id: [7, { x: null }], cmd: 'ping' });
    await s.drop('this is not JSON');
    await s.drop('["cmd", "ping"]');
    await s.drop('{"id":2}');
    await s.drop('{"id":3,"cmd":42}');
    await s.send({ id: 4, cmd: 'Ping' });
    await s.send({ id: 5, cmd: 'cal.Status' });
    await s.send({ id: 6, cmd: 'audio.record' });
    await s.endInput();
  },

  async ids(run) {
    const s = await run({ store: 'fixture' });
    await s.sendText('{"id":1e2,"cmd":"ping"}', 100);
    await s.sendText('{"id":1.50,"cmd":"ping"}', 1.5);
    await s.sendText('{"id":"1e2","cmd":"ping"}', '1e2');
    await s.sendText('{"id":18446744073709551615,"cmd":"ping"}', 18446744073709551615);
    await s.sendText('{"id":1,"id":2,"cmd":"ping"}', 2);
    await s.sendText('{"id":3,"cmd":"cal.nothing","cmd":"ping"}', 3);
    await s.drop('{"id":4,"cmd":"ping","x":1e400}');
    await s.send({ id: 5, cmd: 'ping' });
  },

  async access(run) {
    const s = await run({ store: 'none' });
    await s.send({ id: 1, cmd: 'cal.status' });
    await s.send({ id: 2, cmd: 'cal.calendars' });
    await s.send({ id: 3, cmd: 'cal.save', title: 'Lunch', start: T.lunch, end: T.lunchEnd });
    await s.send({ id: 4, cmd: 'cal.access' }, { events: ['calendar-changed'] });
    await s.send({ id: 5, cmd: 'cal.calendars' });
  },

  async calendars(run) {
    const s = await run({ store: 'fixture' });
    await s.send({ id: 1, cmd: 'cal.status' });
    await s.send({ id: 2, cmd: 'cal.calendars' });
  },

  async events(run) {
    const s = await run({ store: 'fixture' });
    await s.send({ id: 1, cmd: 'cal.events', from: T.mon, to: T.nextMon });
    await s.send({ id: 2, cmd: 'cal.events', from: T.mon, to: T.nextMon, calendars: ['work/holidays'] });
    await s.send({ id: 3, cmd: 'cal.events', from: T.mon, to: T.nextMon, calendars: [] });
    await s.send({ id: 4, cmd: 'cal.events', from: T.mon });
    await s.send({ id: 5, cmd: 'cal.events', from: '2026-03-02', to: T.nextMon });
  },

  async save(run) {
    const s = await run({ store: 'fixture' });
    await s.send({ id: 1, cmd: 'cal.save', title: 'Lunch with Bob', start: T.lunch, end: T.lunchEnd,
      location: 'Canteen', rrule: 'FREQ=WEEKLY;COUNT=4' }, { events: ['calendar-changed'] });
    await s.send({ id: 'work/calendar/standup@example.org', cmd: 'cal.save', occurrence: T.wedStandup,
      start: T.wedAt10, end: T.wedAt1015, title: 'Standup (moved)' }, { events: ['calendar-changed'] });
    await s.send({ id: 2, cmd: 'cal.events', from: T.wed, to: T.wed + 86_400_000, calendars: ['work/calendar'] });
    await s.send({ id: 'work/calendar/review@example.org', cmd: 'cal.save', notes: 'Mock-ups are in the shared folder.',
      allDay: 'no', url: '' }, { events: ['calendar-changed'] });
    await s.send({ id: 3, cmd: 'cal.save', calendarId: 'work/holidays', title: 'Mine', start: T.lunch, end: T.lunchEnd });
    await s.send({ id: 4, cmd: 'cal.save', title: 'No times' });
    await s.send({ id: 5, cmd: 'cal.save', title: 'Backwards', start: T.lunchEnd, end: T.lunch });
    await s.send({ id: 6, cmd: 'cal.save', title: 'Never', start: T.lunch, end: T.lunchEnd, rrule: 'FREQ=DAILY;INTERVAL=0' });
    await s.send({ id: 7, cmd: 'cal.save', title: 'Too rare', start: T.lunch, end: T.lunchEnd, rrule: 'FREQ=DAILY;INTERVAL=40000' });
    await s.send({ id: 8, cmd: 'cal.save', title: 'Zero times', start: T.lunch, end: T.lunchEnd, rrule: 'FREQ=DAILY;COUNT=0' });
  },

  async 'save-range'(run) {
    const s = await run({ store: 'fixture' });
    const year3001 = Date.parse('3001-01-01T00:00:00Z');
    await s.send({ id: 1, cmd: 'cal.save', title: 'Year 10000', start: 253402300800000, end: 253402304400000 });
    await s.send({ id: 2, cmd: 'cal.save', title: 'Far', start: 1e300, end: 1e300 });
    await s.send({ id: 3, cmd: 'cal.save', title: 'Year 0', start: -62135600000000, end: T.lunch });
    // 23:30 UTC is already 3001 in Berlin, where a new event is written.
    await s.send({ id: 4, cmd: 'cal.save', title: 'New Year', start: year3001 - 1_800_000, end: year3001 - 600_000 });
    await s.send({ id: 5, cmd: 'cal.save', title: 'Last day', allDay: true, start: year3001 - 86_400_000 - 3_600_000,
      end: year3001 - 3_600_000 });
    await s.send({ id: 'work/calendar/review@example.org', cmd: 'cal.save', end: 8.64e15 });
    await s.send({ id: 6, cmd: 'cal.save', title: 'Last hour', start: year3001 - 10_800_000, end: year3001 - 7_200_000 },
      { events: ['calendar-changed'] });
  },

  async delete(run) {
    const s = await run({ store: 'fixture' });
    await s.send({ id: 'work/calendar/standup@example.org', cmd: 'cal.delete', occurrence: T.wedStandup },
      { events: ['calendar-changed'] });
    await s.send({ id: 'work/calendar/standup@example.org', cmd: 'cal.delete', occurrence: T.friStandup,
      span: 'future' }, { events: ['calendar-changed'] });
    await s.send({ id: 1, cmd: 'cal.events', from: T.mon, to: T.nextMon + 7 * 86_400_000, calendars: ['work/calendar'] });
    await s.send({ id: 'work/holidays/day-off@example.org', cmd: 'cal.delete' });
    await s.send({ id: 'work/calendar/no-such-event', cmd: 'cal.delete' });
    await s.send({ id: 2, cmd: 'cal.delete' });
  },

  async recording(run) {
    const s = await run({ store: 'fixture', sound: 'server' });
    const file = join(s.dir, 'meeting.pcm');
    await s.send({ id: 1, cmd: 'audio.permission' });
    await s.send({ id: 2, cmd: 'audio.start', path: file, system: true, mic: true });
    await playTone(s.sound, 1);
    await s.send({ id: 3, cmd: 'audio.start', path: file });
    await s.send({ id: 4, cmd: 'audio.start' });
    await s.send({ id: 5, cmd: 'audio.stop' });
    await s.send({ id: 6, cmd: 'audio.stop' });
    await s.send({ id: 7, cmd: 'audio.start', path: join(s.dir, 'no-such-folder', 'meeting.pcm') });
  },

  async 'clean-speech'(run) {
    const s = await run({ store: 'fixture', sound: 'server' });
    const file = join(s.dir, 'meeting.pcm');
    await s.send({
      id: 1, cmd: 'audio.start', path: file, echoCancel: true,
      systemPath: join(s.dir, 'meeting.them.pcm'), micPath: join(s.dir, 'meeting.me.pcm'),
    });
    await playTone(s.sound, 1);
    await s.send({ id: 2, cmd: 'audio.stop' });
    await s.send({ id: 3, cmd: 'audio.start', path: file, micPath: file });
    await s.send({ id: 4, cmd: 'audio.start', path: file, systemPath: join(s.dir, 'no-such-folder', 'them.pcm') });
  },

  async 'end-of-input'(run) {
    const s = await run({ store: 'fixture', sound: 'server' });
    await s.send({ id: 1, cmd: 'audio.start', path: join(s.dir, 'meeting.pcm'), mic: false });
    await sleep(300);
    await s.endInput();
  },

  async 'sound-server-dies'(run) {
    const s = await run({ store: 'fixture', sound: 'own' });
    await s.send({ id: 1, cmd: 'audio.start', path: join(s.dir, 'meeting.pcm') });
    await sleep(300);
    s.lines.push('-- the sound server is killed');
    s.killSound();
    await s.until(() => s.messages.some((m) => m.event === 'audio-error'), '"audio-error" event');
    await sleep(200);
    await s.send({ id: 2, cmd: 'audio.stop' });
  },

  async 'no-sound-server'(run) {
    const s = await run({ store: 'fixture', sound: 'none' });
    await s.send({ id: 1, cmd: 'audio.permission' });
    await s.send({ id: 2, cmd: 'audio.start', path: join(s.dir, 'meeting.pcm') });
  },

  async 'no-audio-module'(run) {
    const s = await run({ store: 'fixture', lone: true });
    await s.send({ id: 1, cmd: 'audio.permission' });
    await s.send({ id: 2, cmd: 'audio.start', path: join(s.dir, 'meeting.pcm') });
    await s.send({ id: 3, cmd: 'ping' });
  },

  async 'silent-sound-server'(run) {
    const s = await run({ store: 'fixture', sound: 'silent' });
    s.write(JSON.stringify({ id: 1, cmd: 'audio.start', path: join(s.dir, 'meeting.pcm') }));
    await s.send({ id: 2, cmd: 'ping' });
    await s.until(() => s.messages.some((m) => m.id === 1), 'reply to 1');
  },
};

// --- running them -------------------------------------------------------------------

let soundServer; // { address, stop }

// The shared server of the test run, or a private one; `own` always starts one.
async function startSoundServer(own = false) {
  if (!own && process.env.TOLVE_TEST_PULSE_SERVER) return { address: process.env.TOLVE_TEST_PULSE_SERVER, stop() {} };
  const dir = mkdtempSync(join(tmpdir(), 'tolve-doc-sound-'));
  const script = join(repo, 'scripts', 'sound-server.sh');
  const server = spawn(script, [dir], { stdio: 'ignore' });
  const waited = spawn(script, ['--wait', dir], { stdio: 'ignore' });
  const ok = await new Promise((done) => waited.on('exit', (code) => done(code === 0)));
  const stop = (signal = 'SIGTERM') => {
    server.kill(signal);
    rmSync(dir, { recursive: true, force: true });
  };
  if (!ok) {
    stop();
    throw new Error('the private sound server did not start');
  }
  return { address: `unix:${dir}/native`, stop, kill: () => server.kill('SIGKILL') };
}

// Plays a quiet tone into the default sink for `seconds`, as a meeting would.
async function playTone(server, seconds) {
  const file = join(tmpdir(), `tolve-doc-tone-${process.pid}.wav`);
  const run = (argv) => new Promise((done) => spawn(argv[0], argv.slice(1), { stdio: 'ignore' }).on('exit', done));
  await run(['sox', '-q', '-n', '-r', '48000', '-c', '2', file, 'synth', String(seconds), 'sine', '440', 'vol', '0.1']);
  await run(['paplay', `--server=${server}`, file]);
  rmSync(file, { force: true });
}

// A unix socket that takes connections and never answers.
async function silentServer(path) {
  const sockets = [];
  const server = createServer((socket) => sockets.push(socket));
  await new Promise((done) => server.listen(path, done));
  return () => {
    for (const socket of sockets) socket.destroy();
    server.close();
  };
}

async function transcript(name) {
  const dir = mkdtempSync(join(tmpdir(), 'tolve-doc-'));
  const cleanups = [];
  const runs = [];
  try {
    const run = async ({ store, sound = 'none', lone = false }) => {
      const home = join(dir, 'home');
      mkdirSync(home, { recursive: true });
      if (store === 'fixture') writeFixture(join(home, '.local/share/calendars'));
      let pulse = `unix:${join(dir, 'no-sound-server')}`;
      let killSound;
      if (sound === 'server') {
        soundServer ??= await startSoundServer();
        pulse = soundServer.address;
      } else if (sound === 'own') {
        const own = await startSoundServer(true);
        cleanups.push(() => own.stop());
        pulse = own.address;
        killSound = own.kill;
      } else if (sound === 'silent') {
        cleanups.push(await silentServer(join(dir, 'silent')));
        pulse = `unix:${join(dir, 'silent')}`;
      }
      const runtime = join(dir, 'runtime');
      mkdirSync(runtime, { recursive: true, mode: 0o700 });
      // Only what the helper reads: a private home, the vdir store, a fixed zone.
      const env = {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: home,
        XDG_DATA_HOME: join(home, '.local/share'),
        XDG_CONFIG_HOME: join(home, '.config'),
        XDG_RUNTIME_DIR: runtime,
        TZ: 'Europe/Berlin',
        TOLVE_CALENDAR_STORE: 'vdir',
        PULSE_SERVER: pulse,
      };
      // A helper installed without the audio module beside it.
      let executable = helperPath;
      if (lone) copyFileSync(helperPath, (executable = join(dir, 'tolve-helper')));
      const session = await Session.start(executable, env, dir);
      session.sound = pulse;
      session.killSound = killSound;
      cleanups.push(async () => {
        if (session.child.exitCode === null && session.child.signalCode === null) {
          session.child.stdin.end();
          await Promise.race([session.exited, sleep(WAIT_MS)]);
          session.child.kill('SIGKILL');
        }
      });
      runs.push(session);
      return session;
    };
    await TRANSCRIPTS[name](run);
    return runs.map((s) => s.transcript()).join('\n');
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- the document -------------------------------------------------------------------

// The block's text runs up to the line that closes the fence.
const BLOCK = /(<!-- transcript ([\w-]+) -->\n```text\n)((?:(?!```)[\s\S])*)(```)/g;

function blocksOf(doc) {
  return new Map([...doc.matchAll(BLOCK)].map((m) => [m[2], m[3].replace(/\n$/, '')]));
}

// What may differ between two runs of the same transcript, made equal.
function comparable(text) {
  const uuids = new Map();
  return text
    .split('\n')
    .filter((line) => !line.startsWith('<- {"event":"audio-level"'))
    .join('\n')
    .replace(/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}/gi, (uuid) => {
      if (!uuids.has(uuid)) uuids.set(uuid, `<uuid ${uuids.size + 1}>`);
      return uuids.get(uuid);
    })
    .replace(/"bytes":[1-9]\d*/g, '"bytes":<n>');
}

function firstDifference(expected, actual) {
  const a = expected.split('\n');
  const b = actual.split('\n');
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if (a[i] !== b[i]) return `  line ${i + 1}\n  document: ${a[i] ?? '(nothing)'}\n  helper:   ${b[i] ?? '(nothing)'}`;
  }
  return '';
}

async function main() {
  const mode = process.argv[2] ?? '--check';
  if (mode !== '--check' && mode !== '--write') {
    process.stderr.write('usage: protocol-transcripts.mjs [--check | --write]\n');
    return 2;
  }
  const doc = readFileSync(docPath, 'utf8');
  const shown = blocksOf(doc);
  const missing = Object.keys(TRANSCRIPTS).filter((name) => !shown.has(name));
  const unknown = [...shown.keys()].filter((name) => !(name in TRANSCRIPTS));
  if (missing.length || unknown.length) {
    process.stderr.write(`docs/protocol.md: transcripts missing: ${missing.join(', ') || '-'}; unknown: ${unknown.join(', ') || '-'}\n`);
    return 1;
  }
  const fresh = new Map();
  const took = new Map();
  try {
    for (const name of Object.keys(TRANSCRIPTS)) {
      const began = Date.now();
      fresh.set(name, await transcript(name));
      took.set(name, Date.now() - began);
    }
  } finally {
    soundServer?.stop();
  }
  if (mode === '--write') {
    writeFileSync(docPath, doc.replace(BLOCK, (all, head, name, body, tail) => `${head}${fresh.get(name)}\n${tail}`));
    process.stdout.write(`wrote ${fresh.size} transcripts into docs/protocol.md\n`);
    return 0;
  }
  const levels = (text) => text.includes('<- {"event":"audio-level"');
  let failed = 0;
  for (const [name, text] of fresh) {
    let difference = firstDifference(comparable(shown.get(name)), comparable(text));
    if (!difference && levels(shown.get(name)) && !levels(text)) difference = '  the helper sent no "audio-level" events';
    if (difference) {
      failed++;
      process.stdout.write(`not ok - transcript "${name}" differs from what the helper says:\n${difference}\n`);
    } else {
      process.stdout.write(`ok - transcript "${name}" (${took.get(name)} ms)\n`);
    }
  }
  if (failed) process.stdout.write('(scripts/protocol-transcripts.mjs --write shows the helper\'s transcripts in the document)\n');
  process.stdout.write(`transcripts: ${fresh.size - failed} passed, ${failed} failed\n`);
  return failed ? 1 : 0;
}

process.exitCode = await main();

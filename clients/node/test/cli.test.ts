// The tolve command through its output, on a fixture store and on the private
// sound server.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, statSync, writeFileSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { cliPath, helperEnv, needsSound, tempDir, tolve, writeStore } from './support.js';

test('calendars and agenda show the store in local time', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const env = helperEnv(home);

  const calendars = await tolve(['calendars'], env);
  assert.equal(calendars.stderr, '');
  assert.equal(calendars.stdout, [
    'team/calendar  Calendar  #1A2B3C  Team  (default)',
    'team/feed      Feed      #59C3D9  Team  (read-only, subscribed)',
    '',
  ].join('\n'));

  const agenda = await tolve(['agenda', '--from', '2026-03-02', '--days', '8'], env);
  assert.equal(agenda.stdout, [
    'Monday 2 March 2026',
    '  09:30-09:45  ↻ Standup  [Calendar]',
    'Tuesday 3 March 2026',
    '  08:00-09:00    Dentist @ Main St 1  [Calendar]',
    'Thursday 5 March 2026',
    '  all day        Offsite (2 days)  [Calendar]',
    'Friday 6 March 2026',
    '  all day        Holiday  [Feed]',
    'Monday 9 March 2026',
    '  09:30-09:45  ↻ Standup  [Calendar]',
    '',
  ].join('\n'));

  const json = await tolve(['agenda', '--from', '2026-03-02 12:00', '--days', '1', '--calendar', 'team/feed', '--json'], env);
  assert.equal(json.code, 0);
  assert.deepEqual(JSON.parse(json.stdout), []);
  const week = JSON.parse((await tolve(['agenda', '--from', '2026-03-09', '--days', '8', '--json'], env)).stdout);
  assert.deepEqual(week.map((e: { id: string; start: string; recurring: boolean }) => [e.id, e.start, e.recurring]), [
    ['team/calendar/standup', '2026-03-09T08:30:00.000Z', true],
    ['team/calendar/standup', '2026-03-16T08:30:00.000Z', true],
  ]);
});

test('add and delete change the store; mistakes fail with a message and status 1', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const env = helperEnv(home);

  const added = await tolve(['add', 'Team lunch', '--start', '2026-03-04 12:00', '--repeat', 'weekly', '--location', 'Canteen'], env);
  assert.equal(added.code, 0, added.stderr);
  const [summary, id] = added.stdout.trim().split('\n');
  assert.equal(summary, 'Added "Team lunch": Wednesday 4 March 2026 12:00-13:00, repeating weekly');
  assert.match(id!, /^team\/calendar\/[0-9A-F-]{36}$/);

  const deleted = await tolve(['delete', id!, '--occurrence', '2026-03-11 12:00', '--json'], env);
  assert.deepEqual(JSON.parse(deleted.stdout), { deleted: true, id });
  const lunches = JSON.parse((await tolve(['agenda', '--from', '2026-03-04', '--days', '15', '--json'], env)).stdout)
    .filter((e: { id: string }) => e.id === id)
    .map((e: { start: string; location: string }) => [e.start, e.location]);
  assert.deepEqual(lunches, [['2026-03-04T11:00:00.000Z', 'Canteen'], ['2026-03-18T11:00:00.000Z', 'Canteen']]);

  const failures: Array<[string[], string]> = [
    [['delete', 'team/calendar/nothing'], 'tolve: event not found: team/calendar/nothing\n'],
    // A time with no occurrence must not fall back to deleting the first one.
    [['delete', id!, '--occurrence', '2026-03-11 12:30'],
      `tolve: event not found: ${id} has no occurrence at 2026-03-11 12:30\n`],
    [['add', 'Mine', '--start', '2026-03-04 12:00', '--calendar', 'team/feed'],
      'tolve: cannot add the event: The calendar "Feed" is read-only.\n'],
    [['add', 'Backwards', '--start', '2026-03-04 12:00', '--end', '2026-03-04 11:00'],
      'tolve: cannot add the event: The start date must be before the end date.\n'],
    [['agenda', '--calendar', 'team/nothing'], 'tolve: no calendar "team/nothing" (tolve calendars lists them)\n'],
  ];
  for (const [args, stderr] of failures) {
    const run = await tolve(args, env);
    assert.deepEqual([run.code, run.stderr, run.stdout], [1, stderr, ''], args.join(' '));
  }
  assert.deepEqual(readdirSync(join(home, '.local/share/calendars/team/calendar')).filter((n) => n.endsWith('.ics')).length, 4);
  const json = await tolve(['delete', 'team/calendar/nothing', '--json'], env);
  assert.deepEqual([json.code, JSON.parse(json.stdout)], [1, { error: 'event not found: team/calendar/nothing' }]);
});

test('access: reading commands create no store, the first add does; an unusable one is refused', async (t) => {
  const fresh = tempDir(t);
  const root = join(fresh, '.local', 'share', 'calendars');
  const hint = '(no calendar store found; "tolve add" creates one)';
  const reads: Array<[string[], string]> = [
    [['calendars'], `No calendars ${hint}.\n`],
    [['calendars', '--json'], '[]\n'],
    [['agenda', '--from', '2026-03-02', '--days', '2'], `No events from Monday 2 March 2026 to Tuesday 3 March 2026 ${hint}.\n`],
    [['agenda', '--json'], '[]\n'],
  ];
  for (const [args, stdout] of reads) {
    const run = await tolve(args, helperEnv(fresh));
    assert.deepEqual([run.code, run.stdout, run.stderr], [0, stdout, ''], args.join(' '));
    assert.equal(existsSync(root), false, `${args.join(' ')} created the store`);
  }
  const added = await tolve(['add', 'First', '--start', '2026-03-02 10:00'], helperEnv(fresh));
  assert.equal(added.code, 0, added.stderr);
  const created = await tolve(['calendars'], helperEnv(fresh));
  assert.deepEqual([created.code, created.stdout], [0, 'local/calendar  Calendar  #59C3D9  Local  (default)\n']);

  const blocked = tempDir(t);
  mkdirSync(join(blocked, '.local', 'share'), { recursive: true });
  writeFileSync(join(blocked, '.local', 'share', 'calendars'), 'not a directory');
  for (const command of [['agenda'], ['add', 'x', '--start', 'today 10:00'], ['delete', 'a/b']]) {
    const run = await tolve(command, helperEnv(blocked));
    assert.deepEqual([run.code, run.stderr], [1, 'tolve: no access to the calendars (the store says "denied")\n'], command[0]);
  }
});

test('wrong usage gets status 2 and a hint; a missing helper status 1', async (t) => {
  const home = tempDir(t);
  const env = helperEnv(home);
  const cases: Array<[string[], string]> = [
    [['frobnicate'], 'unknown command "frobnicate"'],
    [['agenda', '--days', 'two'], '--days needs a positive whole number, not "two"'],
    [['agenda', '--days', '-1'], '--days needs a positive whole number, not "-1"'],
    [['agenda', '--days'], '--days needs a value'],
    [['agenda', '--from', '--ids'], '--from needs a value'],
    [['record', 'x.wav', '--seconds', '-3'], '--seconds needs a positive number, not "-3"'],
    [['add', 'Lunch'], 'add needs --start WHEN'],
    [['add', 'Lunch', '--start', '2026-02-30'], '--start: cannot read "2026-02-30" as a time (see tolve --help)'],
    [['add', 'Lunch', '--start', 'today', '--repeat', 'hourly'], '--repeat is one of daily, weekly, monthly, yearly, not "hourly"'],
    [['record', 'x.wav', '--no-mic', '--no-system'], 'nothing to record: --no-system and --no-mic together'],
    [['record', 'x.wav', '--no-mic', '--echo-cancel'], "--echo-cancel needs both the computer's sound and the microphone"],
    [['calendars', '--colour'], "Unknown option '--colour'"],
  ];
  for (const [args, message] of cases) {
    const run = await tolve(args, env);
    assert.equal(run.code, 2, args.join(' '));
    assert.ok(run.stderr.startsWith(`tolve: ${message}`), `${args.join(' ')}: ${run.stderr}`);
  }
  const missing = await tolve(['calendars'], { ...env, TOLVE_HELPER: join(home, 'no-helper') });
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /^tolve: cannot find tolve-helper/);
});

test('add describes the span as agenda shows it', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const env = helperEnv(home);
  const cases: Array<[string[], string, string]> = [
    [['add', 'Retreat', '--start', '2026-03-10', '--end', '2026-03-11'],
      'Tuesday 10 March 2026, all day (2 days)', '  all day        Retreat (2 days)  [Calendar]'],
    [['add', 'Holiday', '--start', '2026-03-12', '--all-day'], 'Thursday 12 March 2026, all day', '  all day        Holiday  [Calendar]'],
    [['add', 'Late show', '--start', '2026-03-13 22:00', '--end', '2026-03-14 01:00'],
      'Friday 13 March 2026 22:00-01:00+1d', '  22:00-01:00+1d   Late show  [Calendar]'],
    [['add', 'Coffee', '--start', '2026-03-16 10:00', '--end', '2026-03-16 10:15'],
      'Monday 16 March 2026 10:00-10:15', '  10:00-10:15    Coffee  [Calendar]'],
  ];
  for (const [args, said, line] of cases) {
    const added = await tolve(args, env);
    assert.equal(added.stdout.split('\n')[0], `Added "${args[1]}": ${said}`);
    const agenda = await tolve(['agenda', '--from', args[3]!.slice(0, 10), '--days', '1'], env);
    assert.ok(agenda.stdout.split('\n').includes(line), agenda.stdout);
  }
});

function wavFields(path: string) {
  const bytes = readFileSync(path);
  return {
    size: bytes.length,
    riff: bytes.toString('ascii', 0, 4),
    riffSize: bytes.readUInt32LE(4),
    format: bytes.readUInt16LE(20),
    channels: bytes.readUInt16LE(22),
    rate: bytes.readUInt32LE(24),
    bits: bytes.readUInt16LE(34),
    data: bytes.toString('ascii', 36, 40),
    dataSize: bytes.readUInt32LE(40),
  };
}

test('record writes a WAV file whose header gives its sizes, or raw samples', { skip: needsSound }, async (t) => {
  const dir = tempDir(t);
  const env = helperEnv(dir);

  const wav = join(dir, 'meeting.wav');
  const run = await tolve(['record', wav, '--seconds', '1.2', '--json'], env);
  assert.equal(run.code, 0, run.stderr);
  const result = JSON.parse(run.stdout);
  const fields = wavFields(wav);
  assert.deepEqual(result, { file: wav, format: 'wav', bytes: fields.size, seconds: (fields.size - 44) / 32_000 });
  assert.deepEqual(fields, {
    size: fields.size, riff: 'RIFF', riffSize: fields.size - 8, format: 1, channels: 1, rate: 16_000, bits: 16,
    data: 'data', dataSize: fields.size - 44,
  });
  assert.equal(fields.dataSize, 38_400, 'not 1.2 seconds');
  assert.deepEqual(readdirSync(dir).filter((n) => n.endsWith('.pcm')), [], 'the raw samples were left behind');

  const raw = join(dir, 'meeting.raw');
  const plain = await tolve(['record', raw, '--seconds', '1.5', '--no-mic'], env);
  assert.equal(plain.code, 0, plain.stderr);
  const lines = plain.stdout.trim().split('\n');
  assert.equal(lines[0], `recording to ${raw}`);
  assert.match(lines[1]!, /^recording 00:00:01 {2}level \d\.\d\d$/);
  assert.equal(statSync(raw).size, 48_000, 'not 1.5 seconds');
  assert.equal(lines.at(-1), `Recorded 00:00:01 (48000 bytes) to ${raw}`);
});

test('record stops on Ctrl-C and still completes the file; without a sound server it fails', { skip: needsSound }, async (t) => {
  const dir = tempDir(t);
  const wav = join(dir, 'interrupted.wav');
  const child = spawn(process.execPath, [cliPath, 'record', wav], { env: helperEnv(dir) });
  let out = '';
  child.stdout.setEncoding('utf8');
  const recording = new Promise<void>((resolve) => child.stdout.on('data', (text: string) => {
    out += text;
    if (out.includes('recording 00:00:01')) resolve();
  }));
  await recording;
  child.kill('SIGINT');
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0, out);
  const fields = wavFields(wav);
  assert.equal(fields.dataSize, fields.size - 44);
  // It was stopped after a second: more than half of it reached the file.
  assert.ok(fields.dataSize >= 16_000, `data: ${fields.dataSize}`);

  const none = await tolve(['record', join(dir, 'x.wav')], helperEnv(dir, { PULSE_SERVER: `unix:${join(dir, 'nothing')}` }));
  assert.equal(none.code, 1);
  assert.match(none.stderr, /^tolve: no sound server answers/);
});

// What the client refuses or mends before a request goes out, and the codes it gives
// the helper's refusals, against the real helper on a fixture store.

import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test, type TestContext } from 'node:test';

import { errorCode, TolveClient, TolveError, type ClientOptions, type ErrorCode } from '../src/index.js';
import { DAY_MS, helperEnv, helperPath, loneHelper, MONDAY, tempDir, writeStore } from './support.js';

function client(t: TestContext, home: string, options: ClientOptions = {}): TolveClient {
  // A request the helper drops never gets a reply: fail in seconds, not ten.
  const c = new TolveClient({ helperPath, env: helperEnv(home), timeoutMs: 3000, ...options });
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

const TUESDAY = new Date(MONDAY.getTime() + DAY_MS);
const hours = (from: Date, n: number) => new Date(from.getTime() + n * 3_600_000);

test('texts with lone surrogates are sent well-formed, in values and keys alike', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home);
  await c.start();

  const broken = '😀 Party'.slice(1); // a low surrogate alone, then " Party"
  const id = await c.save({ title: broken, location: `Room \ud83d`, start: hours(TUESDAY, 12), end: hours(TUESDAY, 13) });
  const saved = (await c.events(TUESDAY, hours(TUESDAY, 24))).find((e) => e.id === id);
  assert.deepEqual([saved?.title, saved?.location], ['\ufffd Party', 'Room \ufffd']);

  // Through call() too, where the texts are anywhere in the request.
  const events = (await c.call('cal.events', {
    from: MONDAY.getTime(), to: MONDAY.getTime() + 7 * DAY_MS, calendars: ['team/calendar', 'x\udc00'], ['k\ud800']: 1,
  })) as Array<{ title: string }>;
  assert.deepEqual(events.map((e) => e.title), ['Standup', 'Dentist', '\ufffd Party', 'Offsite']);
});

test('an Invalid Date is refused before anything is sent, on every call that takes dates', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home);
  await c.start();

  const nope = new Date('nope');
  const cases: Array<[string, () => Promise<unknown>, string]> = [
    ['events from', () => c.events(nope, TUESDAY), 'from'],
    ['events to', () => c.events(MONDAY, nope), 'to'],
    ['new event start', () => c.save({ title: 'New', start: nope, end: hours(TUESDAY, 1) }), 'start'],
    ['new event end', () => c.save({ title: 'New', start: hours(TUESDAY, 1), end: nope }), 'end'],
    // Sent, these would change the title and keep the old start.
    ['edit start', () => c.save({ id: 'team/calendar/dentist', title: 'Changed', start: nope }), 'start'],
    ['edit occurrence', () => c.save({ id: 'team/calendar/standup', title: 'Changed', occurrence: nope }), 'occurrence'],
    ['remove occurrence', () => c.remove({ id: 'team/calendar/standup', occurrence: nope }), 'occurrence'],
    ['call with a date', () => c.call('cal.events', { from: nope, to: TUESDAY }), 'from'],
    ['call with NaN', () => c.call('cal.events', { from: Number.NaN, to: TUESDAY.getTime() }), 'from'],
  ];
  for (const [name, run, member] of cases) {
    const error = await rejection(run());
    const command = /^events|call/.test(name) ? 'cal.events' : name.startsWith('remove') ? 'cal.delete' : 'cal.save';
    assert.deepEqual([error.code, error.command], ['EINVAL', command], name);
    assert.equal(error.message, `${member} is not a valid time (an Invalid Date or a number that is not finite)`, name);
  }
  const week = await c.events(MONDAY, new Date(MONDAY.getTime() + 7 * DAY_MS));
  assert.deepEqual(week.map((e) => e.title), ['Standup', 'Dentist', 'Offsite', 'Holiday']);
  assert.equal(readdirSync(join(home, '.local/share/calendars/team/calendar')).filter((n) => n.endsWith('.ics')).length, 3);
  // A valid Date in call() goes out as the time value it stands for.
  assert.equal(((await c.call('cal.events', { from: MONDAY, to: TUESDAY })) as unknown[]).length, 1);
});

test('rule parts the helper would ignore are refused, unless the caller allows them', async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home);
  await c.start();
  const supported =
    'the helper reads FREQ (DAILY, WEEKLY, MONTHLY or YEARLY), INTERVAL and COUNT (whole numbers) and BYDAY ' +
    '(plain weekdays: SU, MO, TU, WE, TH, FR, SA); pass allowIgnoredRuleParts to save it as the helper reads it';
  const refused: Array<[string, string]> = [
    ['FREQ=DAILY;UNTIL=20260401T000000Z', 'UNTIL'],
    ['FREQ=MONTHLY;BYMONTHDAY=15', 'BYMONTHDAY'],
    ['FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1', 'BYSETPOS'],
    ['FREQ=MONTHLY;BYDAY=1MO', 'BYDAY entry "1MO"'],
    ['FREQ=MONTHLY;BYDAY=-1FR,MO', 'BYDAY entry "-1FR"'],
    ['FREQ=YEARLY;BYMONTH=3;BYWEEKNO=10;WKST=SU', 'BYMONTH, BYWEEKNO, WKST=SU'],
    ['FREQ=WEEKLY;BYDAY=mo', 'BYDAY entry "mo"'],
    ['FREQ=weekly', 'FREQ "weekly"'],
    ['FREQ=DAILY;COUNT=ten', 'COUNT "ten"'],
    ['FREQ=DAILY;INTERVAL=2 ', 'INTERVAL "2 "'],
    ['FREQ=DAILY;FREQ=YEARLY', 'FREQ given twice'],
    ['FREQ=WEEKLY;BYDAY=MO=TU', 'part "BYDAY=MO=TU"'],
    ['RRULE:FREQ=DAILY', 'RRULE:FREQ, no FREQ'],
    ['COUNT=3', 'no FREQ'],
  ];
  for (const [rrule, named] of refused) {
    const error = await rejection(c.save({ title: 'Rule', start: hours(TUESDAY, 12), end: hours(TUESDAY, 13), rrule }));
    assert.equal(error.code, 'EINVAL', rrule);
    assert.equal(error.message, `rrule "${rrule}" holds what the helper would not follow: ${named}; ${supported}`, rrule);
  }
  const edit = await rejection(c.save({ id: 'team/calendar/standup', rrule: 'FREQ=WEEKLY;UNTIL=20260320' }));
  assert.equal(edit.code, 'EINVAL');
  assert.equal(readdirSync(join(home, '.local/share/calendars/team/calendar')).filter((n) => n.endsWith('.ics')).length, 3);
  const standups = await c.events(MONDAY, new Date(MONDAY.getTime() + 21 * DAY_MS));
  assert.equal(standups.filter((e) => e.title === 'Standup').length, 3, 'the refused edit changed the series');

  // What the helper follows goes through as it is.
  for (const rrule of ['FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6', 'freq=DAILY;interval=+2;count=3', 'FREQ=WEEKLY;WKST=MO', '', null]) {
    assert.match(await c.save({ title: 'Fine', start: hours(TUESDAY, 12), end: hours(TUESDAY, 13), rrule }), /^team\/calendar\//);
  }
  // Opted in, the helper's own reading applies: UNTIL is dropped and the series has no end.
  const id = await c.save(
    { title: 'Open-ended', start: hours(TUESDAY, 7), end: hours(TUESDAY, 8), rrule: 'FREQ=DAILY;UNTIL=20260304T000000Z' },
    { allowIgnoredRuleParts: true },
  );
  const later = await c.events(new Date(TUESDAY.getTime() + 30 * DAY_MS), new Date(TUESDAY.getTime() + 31 * DAY_MS));
  assert.ok(later.some((e) => e.id === id));
});

test("the helper's refusals carry a code, and the text as the helper wrote it", async (t) => {
  const home = tempDir(t);
  writeStore(home);
  const c = client(t, home, { env: helperEnv(home, { PULSE_SERVER: `unix:${join(home, 'no-sound-server')}` }) });
  await c.start();
  const start = hours(TUESDAY, 12);
  const cases: Array<[() => Promise<unknown>, ErrorCode, string]> = [
    [() => c.remove({ id: 'team/calendar/nothing' }), 'ENOTFOUND', 'event not found'],
    [() => c.remove({ id: 'team/feed/holiday' }), 'EREADONLY', 'The calendar "Feed" is read-only.'],
    [() => c.save({ title: 'x', calendarId: 'team/feed', start, end: hours(start, 1) }), 'EREADONLY', 'The calendar "Feed" is read-only.'],
    [() => c.save({ title: 'No end', start }), 'EINVAL', 'No end date has been set.'],
    [() => c.save({ title: 'Backwards', start, end: hours(start, -1) }), 'EINVAL', 'The start date must be before the end date.'],
    [() => c.save({ title: 'x', start, end: hours(start, 1), rrule: 'FREQ=DAILY;INTERVAL=0' }), 'EINVAL', 'The recurrence interval must be at least 1.'],
    [() => c.call('cal.events', {}), 'EINVAL', 'from/to required'],
    [() => c.call('audio.start', {}), 'EINVAL', 'path required'],
    [() => c.call('cal.frobnicate'), 'EUNKNOWNCOMMAND', 'unknown command cal.frobnicate'],
    [() => c.startRecording(join(home, 'x.pcm')), 'ENOSOUNDSERVER', 'Connection refused'],
  ];
  for (const [run, code, message] of cases) {
    const error = await rejection(run());
    assert.deepEqual([error.code, error.message], [code, message]);
  }

  // Without its audio module the helper still serves calendars; audio fails with a code.
  const lone = new TolveClient({ helperPath: loneHelper(t), env: helperEnv(home), timeoutMs: 3000 });
  t.after(() => lone.close(2000));
  await lone.start();
  const noAudio = await rejection(lone.audioPermission());
  assert.equal(noAudio.code, 'ENOAUDIO');
  assert.match(noAudio.message, /^audio is not available: .*tolve-audio\.so/);
});

test('the texts of both stores, and those of the sound server, map to the same codes', () => {
  const table: Array<[string, ErrorCode]> = [
    ['event not found', 'ENOTFOUND'],
    ['The event no longer exists in the calendar store.', 'ENOTFOUND'],
    ['Object not found', 'ENOTFOUND'],
    ['No calendar has been set.', 'ENOCALENDAR'],
    ['The calendar "Work" does not exist.', 'ENOCALENDAR'],
    ['No such calendar', 'ENOCALENDAR'],
    ['The calendar "Holidays" is read-only.', 'EREADONLY'],
    ['Permission denied', 'EREADONLY'],
    ['start out of range', 'EOUTOFRANGE'],
    ['end out of range', 'EOUTOFRANGE'],
    ['No start date has been set.', 'EINVAL'],
    ['The recurrence count must be at least 1.', 'EINVAL'],
    ['The recurrence interval must be at most 32767.', 'EINVAL'],
    ['Invalid object', 'EINVAL'],
    ['The range holds too many events to list at once (more than 400000 occurrences); ask for a shorter range.', 'ETOOMANY'],
    ['The events in this range are too many to send at once (more than 256 MiB); ask for a shorter range.', 'ETOOMANY'],
    ['The series repeats too often to be ended at this occurrence.', 'ETOOMANY'],
    ["Another program kept changing the event's file while it was being saved; nothing was changed.", 'ECONFLICT'],
    ['Another program is changing the event\'s file; try again.', 'ECONFLICT'],
    ['The calendar store changed while the events were listed; ask again.', 'ECONFLICT'],
    ['Cannot write standup.ics: No space left on device', 'EIO'],
    ['Cannot remove standup.ics: Permission denied', 'EIO'],
    ['cannot open /tmp/x/meeting.pcm', 'EIO'],
    ['The calendar store (Evolution Data Server) cannot be reached.', 'EUNAVAILABLE'],
    ['The calendar "Team" cannot be opened.', 'EUNAVAILABLE'],
    ['Repository offline', 'EUNAVAILABLE'],
    ['Authentication required', 'EAUTH'],
    ['Not supported', 'EUNSUPPORTED'],
    ['already recording', 'EALREADYRECORDING'],
    ['Connection refused', 'ENOSOUNDSERVER'],
    ['the sound server did not answer in time', 'ENOSOUNDSERVER'],
    ['no display', 'ENODEVICE'],
    ['No such entity', 'ENODEVICE'],
    ['audio is not available: /x/tolve-audio.so: cannot open shared object file', 'ENOAUDIO'],
    ['unknown command Ping', 'EUNKNOWNCOMMAND'],
    ['The event cannot be saved.', 'EHELPER'],
  ];
  assert.deepEqual(table.map(([text]) => [text, errorCode(text)]), table);
});

#!/usr/bin/env node
// The tolve command: calendars and meeting recording from a terminal or a script,
// through tolve-helper like any other host.

import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { stat, truncate, unlink } from 'node:fs/promises';
import { basename, dirname, join, resolve } from 'node:path';
import { parseArgs, type ParseArgsConfig } from 'node:util';

import { TolveClient, TolveError } from './client.js';
import { findHelper, packageRoot } from './locate.js';
import type { AccessWord, Calendar, CalendarEvent } from './types.js';
import { WAV_HEADER_BYTES, rawToWav, SAMPLE_RATE } from './wav.js';
import { cut, displayWidth, printable } from './terminal.js';
import { clock, dayTitle, elapsed, localStamp, parseTime, startOfDay } from './when.js';

const HELP = `usage: tolve COMMAND [options]

  calendars                       list the calendars
  agenda [--days N] [--from WHEN] [--calendar ID]... [--ids]
                                  events from today (or WHEN) for N days (7)
  add TITLE --start WHEN [--end WHEN] [--all-day] [--repeat daily|weekly|monthly|yearly]
          [--calendar ID] [--location TEXT] [--notes TEXT] [--url URL]
                                  add an event (default end: an hour after the start;
                                  for all-day events --end is the last day)
  delete ID [--occurrence WHEN] [--future]
                                  delete an event; of a repeating one the occurrence
                                  at WHEN (default: the first), with --future also
                                  every later one
  record FILE [--no-system] [--no-mic] [--seconds N] [--echo-cancel] [--tracks]
                                  record the computer's sound and the microphone
                                  until Ctrl-C or N seconds; FILE.wav gets a WAV
                                  header, any other name raw 16 kHz mono s16le;
                                  --echo-cancel takes the speakers' echo out of
                                  the microphone, --tracks also writes each source
                                  alone beside FILE (meeting.system.wav, meeting.mic.wav)

options for every command:
  --json          print the result as JSON (times as ISO 8601), errors as {"error": ...}
  --helper PATH   the tolve-helper to run (default: $TOLVE_HELPER, beside this
                  command, beside the package, then PATH)

WHEN: 2026-03-02, "2026-03-02 09:30", 2026-03-02T09:30Z, today, "tomorrow 14:00",
09:30, or milliseconds since 1970 (local time unless a zone is given).
Exit status: 0 done, 1 failed, 2 wrong usage.
`;

/** Wrong usage: exit status 2. */
class UsageError extends Error {}
/** The command could not do its work: exit status 1. */
class Failure extends Error {}

const COMMON = {
  json: { type: 'boolean' },
  helper: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
} as const satisfies ParseArgsConfig['options'];

interface Io {
  json: boolean;
  out: NodeJS.WriteStream;
  err: NodeJS.WriteStream;
}

// parseArgs takes a value that starts with "-" for an option of its own and then
// fails with its own text; "--days -1" is a value (a wrong one, said in our words).
function joinDashValues(args: string[], options: NonNullable<ParseArgsConfig['options']>): string[] {
  const isOption = (arg: string) =>
    arg === '--' || /^-[a-z]$/i.test(arg) || (arg.startsWith('--') && arg.slice(2).split('=')[0]! in options);
  const out: string[] = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i]!;
    const next = args[i + 1];
    const option = arg.startsWith('--') ? options[arg.slice(2)] : undefined;
    if (option?.type === 'string' && next !== undefined && next.startsWith('-') && !isOption(next)) {
      out.push(`${arg}=${next}`);
      i++;
    } else {
      out.push(arg);
    }
  }
  return out;
}

function parse<O extends NonNullable<ParseArgsConfig['options']>>(args: string[], options: O) {
  const all = { ...COMMON, ...options };
  try {
    return parseArgs({ args: joinDashValues(args, all), options: all, allowPositionals: true, strict: true });
  } catch (error) {
    const { code, message } = error as { code?: string; message: string };
    const option = /^Option '(?:-\w, )?(--[\w-]+)/.exec(message)?.[1];
    if (code === 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE' && option) throw new UsageError(`${option} needs a value`);
    throw new UsageError(message);
  }
}

function printJson(io: Io, value: unknown): void {
  io.out.write(JSON.stringify(value, null, 2) + '\n');
}

function timeOption(text: string | undefined, name: string) {
  if (text === undefined) return undefined;
  const parsed = parseTime(text);
  if (!parsed) throw new UsageError(`--${name}: cannot read "${text}" as a time (see tolve --help)`);
  return parsed;
}

function positiveNumber(text: string | undefined, name: string, integer: boolean): number | undefined {
  if (text === undefined) return undefined;
  const value = Number(text);
  if (!/^\d+(\.\d+)?$/.test(text) || !(value > 0) || (integer && !Number.isInteger(value))) {
    throw new UsageError(`--${name} needs a positive ${integer ? 'whole ' : ''}number, not "${text}"`);
  }
  return value;
}

async function withHelper<T>(helperOption: string | undefined, work: (client: TolveClient, ready: AccessWord) => Promise<T>): Promise<T> {
  const invokedFrom = process.argv[1] ? [dirname(resolve(process.argv[1]))] : [];
  const helperPath = helperOption ? resolve(helperOption) : findHelper(invokedFrom);
  if (!helperPath) {
    throw new Failure('cannot find tolve-helper: build it (scripts/setup.sh), set TOLVE_HELPER, or pass --helper PATH');
  }
  // Its own process group: a Ctrl-C for this command must not kill a recording;
  // the helper ends when its input does.
  const client = new TolveClient({ helperPath, detached: true });
  let ready: AccessWord;
  try {
    ready = await client.start();
  } catch (error) {
    throw new Failure((error as Error).message);
  }
  try {
    return await work(client, ready);
  } finally {
    await client.close();
  }
}

/**
 * Makes sure the calendars may be used. Asking for access when nobody has decided yet
 * is what a desktop host does on first use, and it creates a local store that does
 * not exist: only a command that adds does it ('create'); 'read' needs full access,
 * 'change' write access. Resolves with false when there is no store at all.
 */
async function ensureAccess(client: TolveClient, ready: AccessWord, how: 'read' | 'change' | 'create'): Promise<boolean> {
  let word = ready;
  let reason = '';
  if (word === 'unknown' && how !== 'create') return false;
  if (word === 'unknown') ({ status: word, error: reason } = await client.requestAccess());
  if (word === 'full' || (how !== 'read' && word === 'write')) return true;
  throw new Failure(`no access to the calendars (the store says "${word}")${reason ? `: ${reason}` : ''}`);
}

const NO_STORE = '(no calendar store found; "tolve add" creates one)';

async function calendarsById(client: TolveClient, wanted: readonly string[]): Promise<Map<string, Calendar>> {
  const calendars = await client.calendars();
  const byId = new Map(calendars.map((c) => [c.id, c]));
  for (const id of wanted) {
    if (!byId.has(id)) throw new Failure(`no calendar "${id}" (tolve calendars lists them)`);
  }
  return byId;
}

function helperFailure(what: string, error: unknown): Error {
  if (error instanceof TolveError) return new Failure(`${what}: ${error.message}`);
  return error as Error;
}

// --- calendars -------------------------------------------------------------------

async function calendarsCommand(args: string[], io: Io): Promise<void> {
  const { values, positionals } = parse(args, {});
  if (positionals.length) throw new UsageError('calendars takes no arguments');
  await withHelper(values.helper, async (client, ready) => {
    const found = await ensureAccess(client, ready, 'read');
    const calendars = await client.calendars();
    if (io.json) return printJson(io, calendars);
    if (!calendars.length) return void io.out.write(`No calendars${found ? '' : ` ${NO_STORE}`}.\n`);
    const idWidth = Math.max(...calendars.map((c) => c.id.length));
    const titleWidth = Math.max(...calendars.map((c) => c.title.length));
    for (const c of calendars) {
      const notes = [c.isDefault && 'default', !c.writable && 'read-only', c.subscribed && 'subscribed'].filter(Boolean);
      const line = `${c.id.padEnd(idWidth)}  ${c.title.padEnd(titleWidth)}  ${c.color}  ${c.source}`;
      io.out.write(`${line}${notes.length ? `  (${notes.join(', ')})` : ''}\n`);
    }
  });
}

// --- agenda ----------------------------------------------------------------------

function daysBetween(from: Date, to: Date): number {
  return Math.round((startOfDay(to).getTime() - startOfDay(from).getTime()) / 86_400_000);
}

interface Span {
  start: Date;
  end: Date;
  allDay: boolean;
}

// "09:30-09:45", "22:00-01:00+1d" (ends the next day), or "all day".
function timeColumn(event: Span): string {
  if (event.allDay) return 'all day';
  const later = daysBetween(event.start, event.end);
  return `${clock(event.start)}-${clock(event.end)}${later > 0 ? `+${later}d` : ''}`;
}

// " (2 days)" for an all-day event of more than one day.
function lengthNote(event: Span): string {
  const days = daysBetween(event.start, event.end);
  return event.allDay && days > 1 ? ` (${days} days)` : '';
}

async function agendaCommand(args: string[], io: Io): Promise<void> {
  const { values, positionals } = parse(args, {
    days: { type: 'string' },
    from: { type: 'string' },
    calendar: { type: 'string', multiple: true },
    ids: { type: 'boolean' },
  });
  if (positionals.length) throw new UsageError(`agenda takes no arguments (did you mean --from ${positionals[0]}?)`);
  const days = positiveNumber(values.days, 'days', true) ?? 7;
  const from = timeOption(values.from, 'from')?.date ?? startOfDay(new Date());
  const to = startOfDay(from, days);
  const wanted = values.calendar ?? [];

  await withHelper(values.helper, async (client, ready) => {
    const found = await ensureAccess(client, ready, 'read');
    const calendars = await calendarsById(client, wanted);
    const events = await client.events(from, to, wanted.length ? wanted : undefined);
    if (io.json) return printJson(io, events);
    if (!events.length) {
      io.out.write(`No events from ${dayTitle(from)} to ${dayTitle(startOfDay(to, -1))}${found ? '' : ` ${NO_STORE}`}.\n`);
      return;
    }
    let day = '';
    for (const event of events) {
      const shownOn = dayTitle(event.start < from ? from : event.start);
      if (shownOn !== day) io.out.write(`${shownOn}\n`);
      day = shownOn;
      const mark = event.recurring ? '↻ ' : '  ';
      const where = event.location ? ` @ ${event.location}` : '';
      const calendar = calendars.get(event.calendar)?.title ?? event.calendar;
      const length = lengthNote(event);
      const cancelled = event.status === 'CANCELLED' ? ' (cancelled)' : '';
      io.out.write(`  ${timeColumn(event).padEnd(12)} ${mark}${event.title}${where}${length}${cancelled}  [${calendar}]\n`);
      if (values.ids) {
        const occurrence = event.recurring ? `  --occurrence "${localStamp(event.occurrence)}"` : '';
        io.out.write(`  ${''.padEnd(12)}   ${event.id}${occurrence}\n`);
      }
    }
  });
}

// --- add -------------------------------------------------------------------------

const REPEATS = ['daily', 'weekly', 'monthly', 'yearly'];

async function addCommand(args: string[], io: Io): Promise<void> {
  const { values, positionals } = parse(args, {
    start: { type: 'string' },
    end: { type: 'string' },
    'all-day': { type: 'boolean' },
    repeat: { type: 'string' },
    calendar: { type: 'string' },
    location: { type: 'string' },
    notes: { type: 'string' },
    url: { type: 'string' },
  });
  const title = positionals.join(' ');
  if (!title) throw new UsageError('add needs a title: tolve add "Title" --start WHEN');
  const start = timeOption(values.start, 'start');
  if (!start) throw new UsageError('add needs --start WHEN');
  const endGiven = timeOption(values.end, 'end');
  const allDay = values['all-day'] ?? (start.dateOnly && (!endGiven || endGiven.dateOnly));
  const repeat = values.repeat?.toLowerCase();
  if (repeat !== undefined && !REPEATS.includes(repeat)) {
    throw new UsageError(`--repeat is one of ${REPEATS.join(', ')}, not "${values.repeat}"`);
  }
  let begin = start.date;
  let end: Date;
  if (allDay) {
    begin = startOfDay(begin);
    // For a person the last day is part of the event; the helper's end is exclusive.
    end = startOfDay(endGiven?.date ?? begin, 1);
  } else {
    end = endGiven?.date ?? new Date(begin.getTime() + 3_600_000);
  }

  await withHelper(values.helper, async (client, ready) => {
    await ensureAccess(client, ready, 'create');
    if (values.calendar) await calendarsById(client, [values.calendar]);
    let id: string;
    try {
      id = await client.save({
        title,
        start: begin,
        end,
        allDay,
        ...(values.calendar !== undefined && { calendarId: values.calendar }),
        ...(values.location !== undefined && { location: values.location }),
        ...(values.notes !== undefined && { notes: values.notes }),
        ...(values.url !== undefined && { url: values.url }),
        ...(repeat !== undefined && { rrule: `FREQ=${repeat.toUpperCase()}` }),
      });
    } catch (error) {
      throw helperFailure('cannot add the event', error);
    }
    if (io.json) return printJson(io, { id });
    // Said as agenda shows it.
    const span = { start: begin, end, allDay };
    const when = allDay ? `${dayTitle(begin)}, all day${lengthNote(span)}` : `${dayTitle(begin)} ${timeColumn(span)}`;
    io.out.write(`Added "${title}": ${when}${repeat ? `, repeating ${repeat}` : ''}\n${id}\n`);
  });
}

// --- delete ----------------------------------------------------------------------

async function deleteCommand(args: string[], io: Io): Promise<void> {
  const { values, positionals } = parse(args, {
    occurrence: { type: 'string' },
    future: { type: 'boolean' },
  });
  if (positionals.length !== 1) throw new UsageError('delete needs one event ID (tolve agenda --ids shows them)');
  const id = positionals[0]!;
  const occurrence = timeOption(values.occurrence, 'occurrence')?.date;

  await withHelper(values.helper, async (client, ready) => {
    await ensureAccess(client, ready, 'change');
    if (occurrence) {
      // The helper falls back to the series' first occurrence when none is at the
      // time given; a mistyped time must not delete that one instead.
      const near = await client.events(new Date(occurrence.getTime() - 60_000), new Date(occurrence.getTime() + 172_800_000));
      const hit = near.some((e) => e.id === id && Math.abs(e.occurrence.getTime() - occurrence.getTime()) < 1000);
      if (!hit) throw new Failure(`event not found: ${id} has no occurrence at ${localStamp(occurrence)}`);
    }
    try {
      await client.remove({ id, ...(occurrence && { occurrence }), ...(values.future && { span: 'future' as const }) });
    } catch (error) {
      if (error instanceof TolveError && error.message === 'event not found') throw new Failure(`event not found: ${id}`);
      throw helperFailure('cannot delete the event', error);
    }
    if (io.json) return printJson(io, { deleted: true, id });
    io.out.write(`Deleted ${id}${values.future ? ' and its later occurrences' : ''}\n`);
  });
}

// --- record ----------------------------------------------------------------------

const METER_WIDTH = 20;
const NARROWEST_METER = 5;
/** How much longer than N seconds "--seconds N" may wait for the file to hold them. */
const SECONDS_GRACE_MS = 2000;

// "● REC 00:01:05  ████····  meeting.wav  (Ctrl-C stops)", cut to the terminal's
// width less three columns: writing into the last one wraps on some terminals, and
// the terminal's own "^C" echo must fit on the line that is cleared at the stop. A
// narrow terminal loses the hint first, then bar cells, then the end of the name.
function meterLine(time: string, level: number, name: string, columns: number): string {
  const width = columns - 3;
  const head = `● REC ${time}  `;
  let tail = `  ${name}  (Ctrl-C stops)`;
  if (displayWidth(head) + METER_WIDTH + displayWidth(tail) > width) tail = `  ${name}`;
  const room = width - displayWidth(head) - displayWidth(tail);
  const cellsForBar = Math.max(NARROWEST_METER, Math.min(METER_WIDTH, room));
  const filled = Math.round(Math.min(level, 1) * cellsForBar);
  return cut(head + '█'.repeat(filled) + '·'.repeat(cellsForBar - filled) + tail, width);
}

/** One source written alone: `target` takes the samples, `file` is what the user gets. */
interface Track {
  source: 'system' | 'mic';
  file: string;
  target?: string;
}

/** meeting.wav -> meeting.system.wav; a name without an extension gets one appended. */
function trackPath(file: string, source: string): string {
  const name = basename(file);
  const dot = name.lastIndexOf('.');
  return join(dirname(file), dot > 0 ? `${name.slice(0, dot)}.${source}${name.slice(dot)}` : `${name}.${source}`);
}

interface Recorded {
  /** Sample bytes in the file (without a WAV header). */
  bytes: number;
  /** Why it is not what was asked for, when it is not. */
  failure?: string;
}

async function recordCommand(args: string[], io: Io): Promise<boolean> {
  const { values, positionals } = parse(args, {
    'no-system': { type: 'boolean' },
    'no-mic': { type: 'boolean' },
    seconds: { type: 'string' },
    'echo-cancel': { type: 'boolean' },
    tracks: { type: 'boolean' },
  });
  if (positionals.length !== 1) throw new UsageError('record needs one FILE: tolve record meeting.wav');
  const system = !values['no-system'];
  const mic = !values['no-mic'];
  if (!system && !mic) throw new UsageError('nothing to record: --no-system and --no-mic together');
  const echoCancel = values['echo-cancel'] === true;
  if (echoCancel && !(system && mic)) {
    throw new UsageError('--echo-cancel needs both the computer\'s sound and the microphone');
  }
  const seconds = positiveNumber(values.seconds, 'seconds', false);
  const wanted = seconds === undefined ? undefined : Math.round(seconds * SAMPLE_RATE) * 2;
  const file = resolve(positionals[0]!);
  const wav = /\.wav$/i.test(file);
  // A WAV header needs the final size; the samples go to a raw file beside it first.
  const rawFor = (path: string) =>
    wav ? join(dirname(path), `.${basename(path)}.${randomBytes(4).toString('hex')}.pcm`) : path;
  const target = rawFor(file);
  // Each source recorded also alone, beside FILE, in its format.
  const tracks: Track[] = [];
  if (values.tracks) {
    if (system) tracks.push({ source: 'system', file: trackPath(file, 'system') });
    if (mic) tracks.push({ source: 'mic', file: trackPath(file, 'mic') });
    for (const track of tracks) track.target = rawFor(track.file);
  }
  const trackTargets = () => tracks.map((track) => track.target!);
  const live = !io.json && io.out.isTTY === true;

  return withHelper(values.helper, async (client) => {
    if (!(await client.audioPermission())) {
      throw new Failure('no sound server answers: start PulseAudio or PipeWire (pipewire-pulse), or set PULSE_SERVER');
    }
    let audioError = '';
    let peak = 0; // the loudest level since the meter last showed one
    client.on('audioLevel', (level) => (peak = Math.max(peak, level)));
    let stop!: () => void;
    const stopped = new Promise<void>((resolve) => (stop = resolve));
    client.on('audioError', (message) => {
      audioError = message;
      stop();
    });
    let helperGone = '';
    client.on('exit', (info) => {
      if (info.expected) return;
      helperGone = `tolve-helper ended during the recording (${info.signal ?? `status ${info.code}`})`;
      stop();
    });
    // The first Ctrl-C stops the recording; any later one must not cut short the
    // writing of the file, which takes a moment and then ends the command anyway.
    let interrupts = 0;
    const onSignal = () => {
      if (++interrupts === 1) return stop();
      if (interrupts === 2) io.err.write(`\ntolve: finishing ${file}, one moment\n`);
    };
    process.on('SIGINT', onSignal).on('SIGTERM', onSignal).on('SIGHUP', onSignal);

    try {
      const systemPath = tracks.find((track) => track.source === 'system')?.target;
      const micPath = tracks.find((track) => track.source === 'mic')?.target;
      await client.startRecording(target, {
        system,
        mic,
        ...(echoCancel && { echoCancel }),
        ...(systemPath && { systemPath }),
        ...(micPath && { micPath }),
      });
    } catch (error) {
      if (wav) await Promise.all([target, ...trackTargets()].map((path) => unlink(path).catch(() => {})));
      throw helperFailure('cannot record', error);
    }
    const began = Date.now();
    let timer: NodeJS.Timeout | undefined;
    let over = false;
    if (wanted !== undefined) {
      // Sound reaches the file a little after it was heard: after N seconds, stop once
      // the file holds N seconds; what comes after them is cut off below.
      const poll = async () => {
        const size = await stat(target).then((st) => st.size, () => 0);
        if (over) return;
        if (size >= wanted || Date.now() - began >= seconds! * 1000 + SECONDS_GRACE_MS) stop();
        else timer = setTimeout(poll, 20);
      };
      timer = setTimeout(poll, seconds! * 1000);
    }
    const show = () => {
      const t = elapsed((Date.now() - began) / 1000);
      if (live) {
        io.out.write(`\r\x1b[2K${meterLine(t, peak, printable(basename(file)), io.out.columns || 80)}`);
      } else if (!io.json) {
        // Once a second: a tick that fires a moment early still says the whole second.
        io.out.write(`recording ${elapsed(Math.round((Date.now() - began) / 1000))}  level ${peak.toFixed(2)}\n`);
      }
      peak = 0;
    };
    const meter = setInterval(show, live ? 100 : 1000);
    if (!io.json && !live) io.out.write(`recording to ${file}\n`);

    let recorded: Recorded;
    try {
      await stopped;
      over = true;
      clearInterval(meter);
      clearTimeout(timer);
      if (live) io.out.write('\r\x1b[2K');
      recorded = await finishRecording(client, helperGone, target, wanted);
      for (const track of tracks) {
        // As long as the recording: the helper writes them together; --seconds cuts all.
        const size = await stat(track.target!).then((st) => st.size, () => 0);
        if (size > recorded.bytes) await truncate(track.target!, recorded.bytes);
      }
      if (wav) {
        await rawToWav(target, file);
        for (const track of tracks) await rawToWav(track.target!, track.file);
      }
    } catch (error) {
      if ((error as NodeJS.ErrnoException).code === 'ENOENT' && (error as NodeJS.ErrnoException).path === target) {
        throw new Failure(`the recording's file ${target} went away${audioError ? ` (${audioError})` : ''}; nothing was recorded`);
      }
      throw new Failure(`cannot write ${file}: ${(error as Error).message}${wav ? `; the samples are in ${target}` : ''}`);
    } finally {
      clearInterval(meter);
      clearTimeout(timer);
    }
    if (recorded.failure) throw new Failure(`${recorded.failure}; what was recorded is in ${file}`);
    const duration = recorded.bytes / (2 * SAMPLE_RATE);
    const size = wav ? recorded.bytes + WAV_HEADER_BYTES : recorded.bytes;
    if (io.json) {
      const trackFiles = Object.fromEntries(tracks.map((track) => [track.source, track.file]));
      printJson(io, {
        file, format: wav ? 'wav' : 'raw', bytes: size, seconds: duration,
        ...(tracks.length > 0 && { tracks: trackFiles }),
        ...(audioError && { error: audioError }),
      });
    } else {
      io.out.write(`Recorded ${elapsed(duration)} (${size} bytes) to ${file}\n`);
      for (const track of tracks) {
        io.out.write(`${track.source === 'system' ? "The computer's sound" : 'The microphone'} alone in ${track.file}\n`);
      }
    }
    if (audioError) {
      io.err.write(`tolve: the recording stopped early: ${audioError}\n`);
      return false;
    }
    return true;
  });
}

/**
 * Stops the recording and leaves its samples in `target`, cut to `wanted` bytes when
 * given. When the helper died or does not stop, what it wrote is kept all the same.
 */
async function finishRecording(client: TolveClient, helperGone: string, target: string, wanted?: number): Promise<Recorded> {
  let failure = helperGone || undefined;
  if (!failure) {
    try {
      await client.stopRecording();
    } catch (error) {
      // Whatever it still holds is lost; it must not go on writing the file.
      client.kill();
      failure = `cannot stop the recording: ${(error as Error).message}`;
    }
  }
  let bytes = await stat(target).then((st) => st.size, () => 0);
  if (wanted !== undefined && bytes > wanted) {
    await truncate(target, wanted);
    bytes = wanted;
  }
  return failure === undefined ? { bytes } : { bytes, failure };
}

// --- main ------------------------------------------------------------------------

const COMMANDS: Record<string, (args: string[], io: Io) => Promise<void | boolean>> = {
  calendars: calendarsCommand,
  agenda: agendaCommand,
  add: addCommand,
  delete: deleteCommand,
  record: recordCommand,
};

export async function main(argv: string[]): Promise<number> {
  const io: Io = { json: argv.includes('--json'), out: process.stdout, err: process.stderr };
  const [command, ...args] = argv;
  try {
    if (command === undefined) {
      io.err.write(HELP);
      return 2;
    }
    if (command === 'help' || command === '--help' || command === '-h') {
      io.out.write(HELP);
      return 0;
    }
    if (command === '--version') {
      const { version } = JSON.parse(readFileSync(join(packageRoot, 'package.json'), 'utf8')) as { version: string };
      io.out.write(`${version}\n`);
      return 0;
    }
    const run = COMMANDS[command];
    if (!run) throw new UsageError(`unknown command "${command}"`);
    if (args.includes('--help') || args.includes('-h')) {
      io.out.write(HELP);
      return 0;
    }
    return (await run(args, io)) === false ? 1 : 0;
  } catch (error) {
    const usage = error instanceof UsageError;
    const message = (error as Error).message;
    if (io.json) printJson({ ...io, out: process.stdout }, { error: message });
    else io.err.write(`tolve: ${message}\n${usage ? 'Run "tolve --help" for usage.\n' : ''}`);
    if (!usage && !(error instanceof Failure) && !(error instanceof TolveError)) {
      io.err.write(`${(error as Error).stack ?? ''}\n`);
    }
    return usage ? 2 : 1;
  }
}

// Ended here rather than by the event loop running dry: while Node winds down it
// gives the signals their default action back, so a second Ctrl-C that lands just
// as a recording has been finished would kill the command, and its status would
// say it was interrupted.
process.exit(await main(process.argv.slice(2)));

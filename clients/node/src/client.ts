import { spawn, type ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

import { errorCode, TolveError, type ErrorCode } from './errors.js';
import { findHelper } from './locate.js';
import { RULE_SUPPORT, unfollowedRuleParts } from './rule.js';
import type {
  AccessResult,
  AccessWord,
  Calendar,
  CalendarEvent,
  ClientEvent,
  ClientEvents,
  EventChanges,
  EventRef,
  ExitInfo,
  Participant,
  RecordingSources,
} from './types.js';

export { TolveError };
export type { ErrorCode };

export interface ClientOptions {
  /** The helper executable; default: findHelper(). */
  helperPath?: string;
  /** The helper's environment; default: this process's. */
  env?: NodeJS.ProcessEnv;
  /** How long a request may wait for its reply, in ms; 0 waits for ever. Default 10 s. */
  timeoutMs?: number;
  /** How long start() waits for "ready", in ms. Default 10 s. */
  readyTimeoutMs?: number;
  /** What becomes of the helper's standard error. Default 'ignore'. */
  stderr?: 'ignore' | 'inherit';
  /**
   * Runs the helper in a process group of its own (default true), so that a Ctrl-C
   * meant for the host does not kill it in the middle of a recording: it ends when
   * its input does (close(), or the host's exit), after completing the file.
   */
  detached?: boolean;
  /**
   * Starts a new helper when a running one dies (not after close()). The calls in
   * flight reject with 'EEXIT'; the next calls wait for the new helper's "ready".
   * After five restarts within a minute the client gives up and stays stopped.
   * Default false.
   */
  restart?: boolean;
}

export interface CallOptions {
  /** Overrides the client's timeoutMs for this request. */
  timeoutMs?: number;
  /**
   * Ends the wait for the reply with 'EABORTED'. Aborted before the request is sent,
   * it is never sent; after that the helper still carries it out, and its reply is
   * dropped.
   */
  signal?: AbortSignal;
}

export interface SaveOptions extends CallOptions {
  /**
   * Sends a rule text with parts the helper does not follow (UNTIL, BYMONTHDAY,
   * BYSETPOS, ordinals such as 1MO, …), accepting the helper's reading of it: those
   * parts are skipped, so an UNTIL gives a series without end. Default false: such a
   * rule is refused with 'EINVAL' and nothing is sent.
   */
  allowIgnoredRuleParts?: boolean;
}

interface Pending {
  command: string;
  resolve: (result: unknown) => void;
  reject: (error: TolveError) => void;
  /** Clears the time limit and the abort listener. */
  finish: () => void;
  /** Timed out or aborted: the reply, should it still come, is dropped. */
  dead: boolean;
}

// One helper process and the requests in flight to it.
interface Session {
  child: ChildProcess;
  /**
   * Requests waiting for a reply, by the key of their id. Replies that share an id
   * (saves of one event) come in the order of their requests, so each key holds a
   * queue; a timed-out request keeps its place so that its late reply is not taken
   * for the next one's.
   */
  pending: Map<string, Pending[]>;
  ready: boolean;
  /** The access word of its "ready". */
  word: AccessWord;
  closing: boolean;
  exited: Promise<ExitInfo>;
}

type JsonObject = Record<string, unknown>;

const RESTARTS_PER_WINDOW = 5;
const RESTART_WINDOW_MS = 60_000;

function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Ids are compared as JSON values: the number 1 and the text "1" are different ids.
function idKey(id: unknown): string {
  return JSON.stringify(id) ?? 'null';
}

function invalid(message: string, command?: string): TolveError {
  return new TolveError('EINVAL', message, command);
}

function aborted(command: string): TolveError {
  return new TolveError('EABORTED', `${command} was aborted`, command);
}

function notATime(name: string, command?: string): TolveError {
  return invalid(`${name} is not a valid time (an Invalid Date or a number that is not finite)`, command);
}

/**
 * A request value as it goes on the wire: texts made well-formed (JSON.stringify
 * writes a lone surrogate as an escape such as "\ud83d", which the helper's JSON
 * reader refuses: it drops the whole line without a reply), Dates as time values. Numbers JSON cannot hold, and Invalid Dates, which
 * JSON would send as null (that is, as absent), are refused.
 */
function wire(value: unknown, name: string): unknown {
  if (typeof value === 'string') return value.toWellFormed();
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw notATime(name);
    return value;
  }
  if (typeof value === 'bigint') throw invalid(`${name} is a BigInt, which JSON cannot carry; send a number`);
  if (value instanceof Date) {
    const ms = value.getTime();
    if (!Number.isFinite(ms)) throw notATime(name);
    return ms;
  }
  if (Array.isArray(value)) return value.map((item, i) => wire(item, `${name}[${i}]`));
  if (isObject(value)) {
    const out: JsonObject = {};
    for (const [key, item] of Object.entries(value)) {
      if (item !== undefined) out[key.toWellFormed()] = wire(item, name ? `${name}.${key}` : key);
    }
    return out;
  }
  return value;
}

function timeValue(command: string, name: string, date: unknown): number {
  if (!(date instanceof Date)) throw invalid(`${name} is not a Date`, command);
  const ms = date.getTime();
  if (!Number.isFinite(ms)) throw notATime(name, command);
  return ms;
}

function toEvent(raw: JsonObject): CalendarEvent {
  const event = {
    ...raw,
    start: new Date(raw['start'] as number),
    end: new Date(raw['end'] as number),
    occurrence: new Date(raw['occurrence'] as number),
    attendees: (raw['attendees'] as Participant[] | undefined) ?? [],
  };
  return event as unknown as CalendarEvent;
}

/** Waits for `promise`, or rejects with 'EABORTED' when `signal` aborts first. */
function untilAborted<T>(promise: Promise<T>, signal: AbortSignal | undefined, command: string): Promise<T> {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(aborted(command));
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(aborted(command));
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
  });
}

// The events of one `for await`, queued until the loop takes them.
class EventQueue {
  private readonly items: ClientEvent[] = [];
  private waiting: ((result: IteratorResult<ClientEvent>) => void) | undefined;
  private ended = false;

  constructor(private readonly onEnd: (queue: EventQueue) => void) {}

  push(event: ClientEvent): void {
    if (this.ended) return;
    if (this.waiting) {
      const wake = this.waiting;
      this.waiting = undefined;
      wake({ value: event, done: false });
    } else {
      this.items.push(event);
    }
  }

  /** Ends the loop once the events already queued have been taken. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.onEnd(this);
    if (this.waiting) this.waiting({ value: undefined, done: true });
    this.waiting = undefined;
  }

  next(): Promise<IteratorResult<ClientEvent>> {
    const item = this.items.shift();
    if (item) return Promise.resolve({ value: item, done: false });
    if (this.ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve) => (this.waiting = resolve));
  }

  /** A `break` out of the loop: nothing more is queued. */
  stop(): void {
    this.items.length = 0;
    this.end();
  }
}

/**
 * Runs tolve-helper as a child process and speaks its protocol: one JSON request
 * per line in, one reply or event per line out. Requests may overlap; each reply
 * goes to its request by id. After the helper exits (or is closed), start() runs
 * a new one; with the `restart` option a helper that dies is replaced by itself.
 */
export class TolveClient extends EventEmitter<ClientEvents> {
  private readonly options: ClientOptions;
  private session: Session | undefined;
  /** A start under way (start(), or a restart), until its "ready". */
  private starting: Promise<AccessWord> | undefined;
  /** Set by close(), cleared by start(): no restart in between. */
  private closeRequested = false;
  private restartTimes: number[] = [];
  /** "audio.start" requests not yet answered; a stop waits for them. */
  private readonly recordingStarts = new Set<Promise<void>>();
  private readonly queues = new Set<EventQueue>();
  private nextId = 1;

  constructor(options: ClientOptions = {}) {
    super();
    this.options = options;
  }

  /** Whether a helper is running (started and not yet exited). */
  get running(): boolean {
    return this.session !== undefined;
  }

  /** The helper's process id while one runs. */
  get pid(): number | undefined {
    return this.session?.child.pid;
  }

  /**
   * Starts the helper and waits for its "ready"; resolves with the calendar access
   * word it announced. While a helper runs, resolves with the same start.
   */
  start(): Promise<AccessWord> {
    this.closeRequested = false;
    if (this.starting) return this.starting;
    const session = this.session;
    if (session?.ready && !session.closing) return Promise.resolve(session.word);
    return this.whenStarted(this.launch());
  }

  // Keeps `starting` while it runs; a failed start leaves the way open for the next.
  private whenStarted(starting: Promise<AccessWord>): Promise<AccessWord> {
    this.starting = starting;
    starting.then(
      () => {
        if (this.starting === starting) this.starting = undefined;
      },
      () => {
        if (this.starting === starting) this.starting = undefined;
      },
    );
    return starting;
  }

  private notify(event: ClientEvent): void {
    switch (event.type) {
      case 'ready':
        this.emit('ready', event.calendar);
        break;
      case 'calendarChanged':
        this.emit('calendarChanged');
        break;
      case 'audioLevel':
        this.emit('audioLevel', event.level);
        break;
      case 'audioError':
        this.emit('audioError', event.message, event.code);
        break;
      case 'exit':
        this.emit('exit', event.info);
        break;
    }
    for (const queue of this.queues) queue.push(event);
  }

  private launch(): Promise<AccessWord> {
    const path = this.options.helperPath ?? findHelper();
    if (!path) {
      return Promise.reject(
        new TolveError('ESPAWN', 'cannot find tolve-helper: set TOLVE_HELPER to its path, or put it on PATH'),
      );
    }
    const child = spawn(path, [], {
      stdio: ['pipe', 'pipe', this.options.stderr ?? 'ignore'],
      env: this.options.env ?? process.env,
      detached: this.options.detached ?? true,
    });
    let settleExit!: (info: ExitInfo) => void;
    const session: Session = {
      child,
      pending: new Map(),
      ready: false,
      word: 'unknown',
      closing: false,
      exited: new Promise((resolve) => (settleExit = resolve)),
    };
    this.session = session;

    return new Promise<AccessWord>((resolve, reject) => {
      let spawnError: Error | undefined;
      const readyLimit = this.options.readyTimeoutMs ?? 10_000;
      const readyTimer = setTimeout(() => {
        reject(new TolveError('ETIMEOUT', `tolve-helper did not announce itself within ${readyLimit} ms`));
        child.kill('SIGKILL');
      }, readyLimit);

      // A helper that has gone reports EPIPE here; its exit is reported below.
      child.stdin?.on('error', () => {});
      child.on('error', (error) => {
        spawnError = error;
      });

      const lines = createInterface({ input: child.stdout!, crlfDelay: Infinity });
      lines.on('line', (line) => {
        let message: unknown;
        try {
          message = JSON.parse(line);
        } catch {
          return;
        }
        if (!isObject(message)) return;
        if (typeof message['event'] === 'string') {
          if (message['event'] === 'ready' && !session.ready) {
            const word = message['calendar'] as AccessWord;
            session.ready = true;
            session.word = word;
            clearTimeout(readyTimer);
            resolve(word);
            this.notify({ type: 'ready', calendar: word });
          } else {
            this.dispatchEvent(message);
          }
        } else if ('id' in message && typeof message['ok'] === 'boolean') {
          this.dispatchReply(session, message);
        }
      });

      // 'close' comes after the process has ended and its output has been read to
      // the end, so every reply it wrote has been paired before the rest fail.
      child.on('close', (code, signal) => {
        clearTimeout(readyTimer);
        const info: ExitInfo = { code, signal, expected: session.closing };
        if (this.session === session) this.session = undefined;
        const why = spawnError
          ? `cannot start ${path}: ${spawnError.message}`
          : `tolve-helper exited ${signal ? `on signal ${signal}` : `with status ${code}`}`;
        if (!session.ready) reject(new TolveError(spawnError ? 'ESPAWN' : 'EEXIT', why));
        for (const queue of session.pending.values()) {
          for (const p of queue) {
            if (p.dead) continue;
            p.finish();
            p.reject(new TolveError('EEXIT', why, p.command));
          }
        }
        session.pending.clear();
        settleExit(info);
        if (session.ready && !session.closing && !this.closeRequested && this.options.restart) this.restartSoon();
        if (!spawnError) this.notify({ type: 'exit', info });
        if (info.expected) for (const queue of this.queues) queue.end();
      });
    });
  }

  // A helper that keeps dying right away is not started for ever: a few restarts a
  // minute, each a little later than the one before.
  private restartSoon(): void {
    const now = Date.now();
    this.restartTimes = this.restartTimes.filter((t) => now - t < RESTART_WINDOW_MS);
    if (this.restartTimes.length >= RESTARTS_PER_WINDOW) return;
    const delay = this.restartTimes.length ? Math.min(2000, 100 * 2 ** (this.restartTimes.length - 1)) : 0;
    this.restartTimes.push(now);
    const restarted = (async () => {
      if (delay) await new Promise((done) => setTimeout(done, delay));
      if (this.closeRequested) throw new TolveError('ENOTRUNNING', 'tolve-helper is not running');
      const word = await this.launch();
      // Whatever changed while no helper watched went unreported.
      this.notify({ type: 'calendarChanged' });
      return word;
    })();
    this.whenStarted(restarted).catch(() => {});
  }

  private dispatchEvent(message: JsonObject): void {
    switch (message['event']) {
      case 'calendar-changed':
        this.notify({ type: 'calendarChanged' });
        break;
      case 'audio-level':
        this.notify({ type: 'audioLevel', level: Number(message['level']) });
        break;
      case 'audio-error': {
        const text = String(message['error']);
        this.notify({ type: 'audioError', message: text, code: errorCode(text) });
        break;
      }
      default:
        break; // events of later helpers
    }
  }

  private dispatchReply(session: Session, message: JsonObject): void {
    const key = idKey(message['id']);
    const queue = session.pending.get(key);
    const pending = queue?.shift();
    if (!queue || !pending) return;
    if (queue.length === 0) session.pending.delete(key);
    if (pending.dead) return;
    pending.finish();
    if (message['ok'] === true) {
      pending.resolve(message['result']);
    } else {
      const text = String(message['error']);
      pending.reject(new TolveError(errorCode(text), text, pending.command));
    }
  }

  /**
   * Sends one request and resolves with its result, or rejects with a TolveError
   * (when the helper answers with an error: its text, and the code errorCode() gives
   * it). `members` are the request's arguments; an "id" among them is sent as the
   * request id (cal.save and cal.delete name their event with it). Texts are sent
   * well-formed and Dates as time values; a number JSON cannot hold is refused.
   * While a helper is starting (or restarting), the request waits for its "ready".
   */
  call(command: string, members: JsonObject = {}, options: CallOptions = {}): Promise<unknown> {
    if (options.signal?.aborted) return Promise.reject(aborted(command));
    const id = 'id' in members ? members['id'] : this.nextId++;
    let line: string;
    try {
      line = JSON.stringify(wire({ ...members, id, cmd: command }, '')) + '\n';
    } catch (error) {
      if (error instanceof TolveError) return Promise.reject(new TolveError(error.code, error.message, command));
      throw error;
    }
    const session = this.session;
    if (session?.ready) return this.send(session, command, id, line, options);
    const starting = this.starting;
    if (!starting) return Promise.reject(new TolveError('ENOTRUNNING', 'tolve-helper is not running', command));
    return untilAborted(starting, options.signal, command).then(
      () => {
        const now = this.session;
        if (!now?.ready) return Promise.reject(new TolveError('ENOTRUNNING', 'tolve-helper is not running', command));
        return this.send(now, command, id, line, options);
      },
      (error: unknown) => {
        if (error instanceof TolveError && error.code !== 'EABORTED') throw new TolveError(error.code, error.message, command);
        throw error;
      },
    );
  }

  private send(session: Session, command: string, id: unknown, line: string, options: CallOptions): Promise<unknown> {
    if (session.closing || !session.child.stdin?.writable) {
      return Promise.reject(new TolveError('ENOTRUNNING', 'tolve-helper is not running', command));
    }
    const { signal } = options;
    if (signal?.aborted) return Promise.reject(aborted(command));
    return new Promise((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const onAbort = () => {
        if (pending.dead) return;
        pending.dead = true;
        pending.finish();
        reject(aborted(command));
      };
      const pending: Pending = {
        command,
        resolve,
        reject,
        dead: false,
        finish: () => {
          clearTimeout(timer);
          signal?.removeEventListener('abort', onAbort);
        },
      };
      const limit = options.timeoutMs ?? this.options.timeoutMs ?? 10_000;
      if (limit > 0) {
        timer = setTimeout(() => {
          pending.dead = true;
          pending.finish();
          reject(new TolveError('ETIMEOUT', `no reply to ${command} within ${limit} ms`, command));
        }, limit);
      }
      signal?.addEventListener('abort', onAbort, { once: true });
      const key = idKey(id);
      const queue = session.pending.get(key);
      if (queue) queue.push(pending);
      else session.pending.set(key, [pending]);
      session.child.stdin!.write(line);
    });
  }

  /**
   * Ends the helper's input and waits for it to exit: a recording in progress is
   * stopped first and its file completed (a start still under way is waited for, so
   * that its recording is completed too). After `timeoutMs` (default 10 s) the helper
   * is killed. Resolves at once when no helper runs. Ends every `for await` over the
   * client's events.
   */
  async close(timeoutMs = 10_000): Promise<ExitInfo | undefined> {
    this.closeRequested = true;
    const session = this.session;
    if (!session) {
      for (const queue of this.queues) queue.end();
      return undefined;
    }
    const deadline = Date.now() + timeoutMs;
    let timer: NodeJS.Timeout | undefined;
    const late = (ms: number) => new Promise<void>((resolve) => (timer = setTimeout(resolve, Math.max(0, ms))));
    if (this.recordingStarts.size) {
      await Promise.race([Promise.all(this.recordingStarts), session.exited, late(deadline - Date.now())]);
      clearTimeout(timer);
    }
    session.closing = true;
    session.child.stdin?.end();
    const killed = late(deadline - Date.now()).then(() => {
      session.child.kill('SIGKILL');
    });
    await Promise.race([session.exited, killed]);
    clearTimeout(timer);
    return session.exited;
  }

  /** Kills the helper at once (a recording's last half second may be lost). */
  kill(signal: NodeJS.Signals = 'SIGKILL'): void {
    this.session?.child.kill(signal);
  }

  /**
   * The client's events, for `for await`: each 'ready', 'calendarChanged',
   * 'audioLevel', 'audioError' and 'exit' from now on, in order, queued until the loop
   * takes them. The loop ends after the exit that close() brings about, when `signal`
   * aborts, or on `break`.
   */
  watch(options: { signal?: AbortSignal } = {}): AsyncIterableIterator<ClientEvent> {
    const { signal } = options;
    const onAbort = () => queue.stop();
    const queue = new EventQueue((ended) => {
      this.queues.delete(ended);
      signal?.removeEventListener('abort', onAbort);
    });
    this.queues.add(queue);
    if (signal?.aborted) queue.stop();
    else signal?.addEventListener('abort', onAbort, { once: true });
    const iterator: AsyncIterableIterator<ClientEvent> = {
      next: () => queue.next(),
      return: () => {
        queue.stop();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]: () => iterator,
    };
    return iterator;
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<ClientEvent> {
    return this.watch();
  }

  async ping(options: CallOptions = {}): Promise<{ pong: true; calendar: AccessWord }> {
    return (await this.call('ping', {}, options)) as { pong: true; calendar: AccessWord };
  }

  /** The calendar access word, read afresh. */
  async status(options: CallOptions = {}): Promise<AccessWord> {
    return ((await this.call('cal.status', {}, options)) as { status: AccessWord }).status;
  }

  /** Asks for calendar access (the local store creates itself when missing). */
  async requestAccess(options: CallOptions = {}): Promise<AccessResult> {
    return (await this.call('cal.access', {}, options)) as AccessResult;
  }

  async calendars(options: CallOptions = {}): Promise<Calendar[]> {
    return (await this.call('cal.calendars', {}, options)) as Calendar[];
  }

  /**
   * Every occurrence that overlaps [from, to), ordered by start, in all calendars
   * or in those named.
   */
  async events(from: Date, to: Date, calendars?: readonly string[], options: CallOptions = {}): Promise<CalendarEvent[]> {
    const members: JsonObject = { from: timeValue('cal.events', 'from', from), to: timeValue('cal.events', 'to', to) };
    if (calendars) members['calendars'] = [...calendars];
    return ((await this.call('cal.events', members, options)) as JsonObject[]).map(toEvent);
  }

  /**
   * Creates an event (no `id`) or changes one; resolves with its identifier afterwards.
   * A rule with parts the helper would not follow is refused unless
   * `allowIgnoredRuleParts` is set.
   */
  async save(changes: EventChanges, options: SaveOptions = {}): Promise<string> {
    const members: JsonObject = {};
    const { occurrence, start, end, span, rrule, ...rest } = changes;
    for (const [key, value] of Object.entries(rest)) if (value !== undefined) members[key] = value;
    if (occurrence !== undefined) members['occurrence'] = timeValue('cal.save', 'occurrence', occurrence);
    if (start !== undefined) members['start'] = timeValue('cal.save', 'start', start);
    if (end !== undefined) members['end'] = timeValue('cal.save', 'end', end);
    if (span === 'future') members['span'] = 'future';
    if (rrule !== undefined) {
      if (typeof rrule === 'string' && rrule !== '' && !options.allowIgnoredRuleParts) {
        const problems = unfollowedRuleParts(rrule);
        if (problems.length) {
          throw invalid(`rrule "${rrule}" holds what the helper would not follow: ${problems.join(', ')}; ${RULE_SUPPORT}`, 'cal.save');
        }
      }
      members['rrule'] = rrule;
    }
    return ((await this.call('cal.save', members, options)) as { id: string }).id;
  }

  /** Deletes an event, one occurrence of a series, or (span "future") it and the later ones. */
  async remove(ref: EventRef, options: CallOptions = {}): Promise<void> {
    const members: JsonObject = { id: ref.id };
    if (ref.occurrence !== undefined) members['occurrence'] = timeValue('cal.delete', 'occurrence', ref.occurrence);
    if (ref.span === 'future') members['span'] = 'future';
    await this.call('cal.delete', members, options);
  }

  /** Whether the helper can reach the sound server. */
  async audioPermission(options: CallOptions = {}): Promise<boolean> {
    return ((await this.call('audio.permission', {}, options)) as { screen: boolean }).screen;
  }

  async requestAudio(options: CallOptions = {}): Promise<boolean> {
    return ((await this.call('audio.request', {}, options)) as { screen: boolean }).screen;
  }

  /**
   * Starts recording into `path` (16 kHz mono 16-bit little-endian PCM, no header);
   * resolves once sound flows. With `systemPath` and `micPath` each source is also
   * written alone, and `echoCancel` cleans the microphone of the speakers' echo
   * (see RecordingSources). A relative path is taken relative to the helper's
   * working directory, not the host's. Aborted after it was sent, the start still
   * runs in the helper; the client then stops that recording again.
   */
  async startRecording(path: string, sources: RecordingSources = {}, options: CallOptions = {}): Promise<void> {
    const { signal, ...rest } = options;
    if (signal?.aborted) throw aborted('audio.start');
    // One start at a time: this one goes out once an earlier one has been answered
    // (and undone, if it was aborted), so its answer does not depend on the race.
    if (this.recordingStarts.size) await untilAborted(Promise.all(this.recordingStarts), signal, 'audio.start');
    const request: JsonObject = { path, system: sources.system ?? true, mic: sources.mic ?? true };
    // Sent only when asked for: without them the helper writes what it always did.
    if (sources.echoCancel) request['echoCancel'] = true;
    if (sources.systemPath !== undefined) request['systemPath'] = sources.systemPath;
    if (sources.micPath !== undefined) request['micPath'] = sources.micPath;
    const started = this.call('audio.start', request, rest);
    let undo = false;
    const answered = started.then(
      async () => {
        if (undo) await this.call('audio.stop').catch(() => {});
      },
      () => undefined,
    );
    this.recordingStarts.add(answered);
    void answered.then(() => this.recordingStarts.delete(answered));
    try {
      await untilAborted(started, signal, 'audio.start');
    } catch (error) {
      if (error instanceof TolveError && error.code === 'EABORTED') undo = true;
      throw error;
    }
  }

  /**
   * Stops the recording; resolves with the file's size in bytes (0 when none ran).
   * A start still under way is waited for first, so that its reply comes first and
   * this one gives its recording's bytes.
   */
  async stopRecording(options: CallOptions = {}): Promise<number> {
    if (this.recordingStarts.size) await untilAborted(Promise.all(this.recordingStarts), options.signal, 'audio.stop');
    return ((await this.call('audio.stop', {}, options)) as { bytes: number }).bytes;
  }
}

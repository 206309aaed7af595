import { spawn, type ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

import { findHelper } from './locate.js';
import type {
  AccessResult,
  AccessWord,
  Calendar,
  CalendarEvent,
  ClientEvents,
  EventChanges,
  EventRef,
  ExitInfo,
  Participant,
  RecordingSources,
} from './types.js';

export type ErrorCode =
  /** The helper answered with an error; the message is its text, unchanged. */
  | 'EHELPER'
  /** No reply within the request's time limit. */
  | 'ETIMEOUT'
  /** The helper exited before it answered. */
  | 'EEXIT'
  /** No helper is running: start() has not been called, or it has exited. */
  | 'ENOTRUNNING'
  /** The helper could not be found or started. */
  | 'ESPAWN';

export class TolveError extends Error {
  override readonly name = 'TolveError';

  constructor(
    readonly code: ErrorCode,
    message: string,
    /** The command of the failed request, when there was one. */
    readonly command?: string,
  ) {
    super(message);
  }
}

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
}

export interface CallOptions {
  /** Overrides the client's timeoutMs for this request. */
  timeoutMs?: number;
}

interface Pending {
  command: string;
  resolve: (result: unknown) => void;
  reject: (error: TolveError) => void;
  timer: NodeJS.Timeout | undefined;
  /** Timed out: the reply, should it still come, is dropped. */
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
  closing: boolean;
  exited: Promise<ExitInfo>;
}

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Ids are compared as JSON values: the number 1 and the text "1" are different ids.
function idKey(id: unknown): string {
  return JSON.stringify(id) ?? 'null';
}

function millis(date: Date | undefined): number | undefined {
  return date === undefined ? undefined : date.getTime();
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

/**
 * Runs tolve-helper as a child process and speaks its protocol: one JSON request
 * per line in, one reply or event per line out. Requests may overlap; each reply
 * goes to its request by id. After the helper exits (or is closed), start() runs
 * a new one.
 */
export class TolveClient extends EventEmitter<ClientEvents> {
  private readonly options: ClientOptions;
  private session: Session | undefined;
  private starting: Promise<AccessWord> | undefined;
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
    if (this.starting) return this.starting;
    const starting = this.launch();
    this.starting = starting;
    // A failed start leaves the way open for the next one.
    starting.catch(() => {
      if (this.starting === starting) this.starting = undefined;
    });
    return starting;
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
      closing: false,
      exited: new Promise((resolve) => (settleExit = resolve)),
    };
    this.session = session;

    return new Promise<AccessWord>((resolve, reject) => {
      let ready = false;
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
          if (message['event'] === 'ready' && !ready) {
            ready = true;
            clearTimeout(readyTimer);
            const word = message['calendar'] as AccessWord;
            resolve(word);
            this.emit('ready', word);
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
        this.starting = undefined;
        const why = spawnError
          ? `cannot start ${path}: ${spawnError.message}`
          : `tolve-helper exited ${signal ? `on signal ${signal}` : `with status ${code}`}`;
        if (!ready) reject(new TolveError(spawnError ? 'ESPAWN' : 'EEXIT', why));
        for (const queue of session.pending.values()) {
          for (const p of queue) {
            if (p.dead) continue;
            clearTimeout(p.timer);
            p.reject(new TolveError('EEXIT', why, p.command));
          }
        }
        session.pending.clear();
        settleExit(info);
        if (!spawnError) this.emit('exit', info);
      });
    });
  }

  private dispatchEvent(message: JsonObject): void {
    switch (message['event']) {
      case 'calendar-changed':
        this.emit('calendarChanged');
        break;
      case 'audio-level':
        this.emit('audioLevel', Number(message['level']));
        break;
      case 'audio-error':
        this.emit('audioError', String(message['error']));
        break;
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
    clearTimeout(pending.timer);
    if (message['ok'] === true) {
      pending.resolve(message['result']);
    } else {
      pending.reject(new TolveError('EHELPER', String(message['error']), pending.command));
    }
  }

  /**
   * Sends one request and resolves with its result, or rejects with a TolveError
   * (code 'EHELPER' and the helper's own text when it answers with an error).
   * `members` are the request's arguments; an "id" among them is sent as the
   * request id (cal.save and cal.delete name their event with it).
   */
  call(command: string, members: JsonObject = {}, options: CallOptions = {}): Promise<unknown> {
    const session = this.session;
    if (!session || session.closing || !session.child.stdin?.writable) {
      return Promise.reject(new TolveError('ENOTRUNNING', 'tolve-helper is not running', command));
    }
    const id = 'id' in members ? members['id'] : this.nextId++;
    const request = { ...members, id, cmd: command };
    return new Promise((resolve, reject) => {
      const pending: Pending = { command, resolve, reject, timer: undefined, dead: false };
      const limit = options.timeoutMs ?? this.options.timeoutMs ?? 10_000;
      if (limit > 0) {
        pending.timer = setTimeout(() => {
          pending.dead = true;
          reject(new TolveError('ETIMEOUT', `no reply to ${command} within ${limit} ms`, command));
        }, limit);
      }
      const key = idKey(id);
      const queue = session.pending.get(key);
      if (queue) queue.push(pending);
      else session.pending.set(key, [pending]);
      session.child.stdin!.write(JSON.stringify(request) + '\n');
    });
  }

  /**
   * Ends the helper's input and waits for it to exit: a recording in progress is
   * stopped first and its file completed. After `timeoutMs` (default 10 s) the
   * helper is killed. Resolves at once when no helper runs.
   */
  async close(timeoutMs = 10_000): Promise<ExitInfo | undefined> {
    const session = this.session;
    if (!session) return undefined;
    session.closing = true;
    session.child.stdin?.end();
    let timer: NodeJS.Timeout | undefined;
    const killed = new Promise<void>((resolve) => {
      timer = setTimeout(() => {
        session.child.kill('SIGKILL');
        resolve();
      }, timeoutMs);
    });
    await Promise.race([session.exited, killed]);
    clearTimeout(timer);
    return session.exited;
  }

  /** Kills the helper at once (a recording's last half second may be lost). */
  kill(signal: NodeJS.Signals = 'SIGKILL'): void {
    this.session?.child.kill(signal);
  }

  async ping(): Promise<{ pong: true; calendar: AccessWord }> {
    return (await this.call('ping')) as { pong: true; calendar: AccessWord };
  }

  /** The calendar access word, read afresh. */
  async status(): Promise<AccessWord> {
    return ((await this.call('cal.status')) as { status: AccessWord }).status;
  }

  /** Asks for calendar access (the local store creates itself when missing). */
  async requestAccess(options: CallOptions = {}): Promise<AccessResult> {
    return (await this.call('cal.access', {}, options)) as AccessResult;
  }

  async calendars(): Promise<Calendar[]> {
    return (await this.call('cal.calendars')) as Calendar[];
  }

  /**
   * Every occurrence that overlaps [from, to), ordered by start, in all calendars
   * or in those named.
   */
  async events(from: Date, to: Date, calendars?: readonly string[]): Promise<CalendarEvent[]> {
    const members: JsonObject = { from: from.getTime(), to: to.getTime() };
    if (calendars) members['calendars'] = [...calendars];
    return ((await this.call('cal.events', members)) as JsonObject[]).map(toEvent);
  }

  /** Creates an event (no `id`) or changes one; resolves with its identifier afterwards. */
  async save(changes: EventChanges): Promise<string> {
    const members: JsonObject = {};
    const { occurrence, start, end, span, ...rest } = changes;
    for (const [key, value] of Object.entries(rest)) if (value !== undefined) members[key] = value;
    if (occurrence) members['occurrence'] = millis(occurrence);
    if (start) members['start'] = millis(start);
    if (end) members['end'] = millis(end);
    if (span === 'future') members['span'] = 'future';
    return ((await this.call('cal.save', members)) as { id: string }).id;
  }

  /** Deletes an event, one occurrence of a series, or (span "future") it and the later ones. */
  async remove(ref: EventRef): Promise<void> {
    const members: JsonObject = { id: ref.id };
    if (ref.occurrence) members['occurrence'] = millis(ref.occurrence);
    if (ref.span === 'future') members['span'] = 'future';
    await this.call('cal.delete', members);
  }

  /** Whether the helper can reach the sound server. */
  async audioPermission(): Promise<boolean> {
    return ((await this.call('audio.permission')) as { screen: boolean }).screen;
  }

  async requestAudio(): Promise<boolean> {
    return ((await this.call('audio.request')) as { screen: boolean }).screen;
  }

  /**
   * Starts recording into `path` (16 kHz mono 16-bit little-endian PCM, no header);
   * resolves once sound flows.
   */
  async startRecording(path: string, sources: RecordingSources = {}): Promise<void> {
    await this.call('audio.start', { path, system: sources.system ?? true, mic: sources.mic ?? true });
  }

  /** Stops the recording; resolves with the file's size in bytes (0 when none ran). */
  async stopRecording(): Promise<number> {
    return ((await this.call('audio.stop')) as { bytes: number }).bytes;
  }
}

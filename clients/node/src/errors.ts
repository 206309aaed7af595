// The client's one error type and the table that gives the helper's texts their codes.

export type ErrorCode =
  // The helper's refusals, recognised by their text (HELPER_TEXTS below).
  /** No such event (or it went away while it was being changed). */
  | 'ENOTFOUND'
  /** No calendar to put a new event in, or the calendar named does not exist. */
  | 'ENOCALENDAR'
  /** The event's calendar, or the one it would move to, is read-only. */
  | 'EREADONLY'
  /** A start or end outside the years the store can write. */
  | 'EOUTOFRANGE'
  /** A request the helper or the client cannot take as it is (a missing or wrong member). */
  | 'EINVAL'
  /** Too many occurrences, or too much text, for one answer: ask for a shorter range. */
  | 'ETOOMANY'
  /** Another program changed the store at the same time; nothing was changed: try again. */
  | 'ECONFLICT'
  /** A file could not be written, removed or opened (the text gives the system's reason). */
  | 'EIO'
  /** The calendar store (Evolution Data Server, or one of its calendars) cannot be reached. */
  | 'EUNAVAILABLE'
  /** The store needs the user to sign in to the calendar's account again. */
  | 'EAUTH'
  /** The store cannot do this change. */
  | 'EUNSUPPORTED'
  /** A recording runs or is starting. */
  | 'EALREADYRECORDING'
  /** No sound server can be reached, or it does not answer. */
  | 'ENOSOUNDSERVER'
  /** The sound server has no default output, or lacks the device. */
  | 'ENODEVICE'
  /** The helper's audio module (tolve-audio.so beside it) is missing or cannot be loaded. */
  | 'ENOAUDIO'
  /** The helper does not know the command (an older helper than the client). */
  | 'EUNKNOWNCOMMAND'
  /** Any other error reply; the message is the helper's text, unchanged. */
  | 'EHELPER'
  // The client's own.
  /** No reply within the request's time limit. */
  | 'ETIMEOUT'
  /** The caller's AbortSignal ended the call. */
  | 'EABORTED'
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

type Pattern = string | RegExp;

// Every text the helper is known to answer with, from both calendar stores (the EDS
// store passes Evolution Data Server's own texts through; those it uses for these
// cases are here too) and the sound server (libpulse's texts). Exact texts unless a
// part of them varies (a title, a path, a number, the system's reason).
const HELPER_TEXTS: ReadonlyArray<readonly [ErrorCode, readonly Pattern[]]> = [
  ['ENOTFOUND', ['event not found', 'The event no longer exists in the calendar store.', 'Object not found']],
  ['ENOCALENDAR', ['No calendar has been set.', /^The calendar ".*" does not exist\.$/s, 'No such calendar']],
  // EDS answers a write to a calendar it holds read-only with "Permission denied".
  ['EREADONLY', [/^The calendar ".*" is read-only\.$/s, 'Permission denied']],
  ['EOUTOFRANGE', ['start out of range', 'end out of range']],
  ['EINVAL', [
    'from/to required', 'path required', 'No start date has been set.', 'No end date has been set.',
    'The start date must be before the end date.', 'The recurrence frequency is not supported.',
    'The recurrence interval must be at least 1.', 'The recurrence interval must be at most 32767.',
    'The recurrence count must be at least 1.', 'Invalid object', 'Invalid argument', 'Invalid range',
  ]],
  ['ETOOMANY', [
    /^The range holds too many events to list at once/, /^The events in this range repeat too often to list at once/,
    /^The events in this range are too many to send at once/, 'The series repeats too often to be ended at this occurrence.',
  ]],
  ['ECONFLICT', [/another program (kept changing|is changing)/i, 'The calendar store changed while the events were listed; ask again.']],
  ['EIO', [/^Cannot (write|remove) .*: /s, /^cannot open /]],
  ['EUNAVAILABLE', [
    'The calendar store cannot be loaded.', 'The calendar store (Evolution Data Server) cannot be reached.',
    'The session bus cannot be reached.', 'The session bus closed.', 'The calendar registry did not answer.',
    'The calendar cannot be opened.', 'The calendar did not open in time.', 'The calendar cannot be read.',
    /^The calendar ".*" cannot be opened\.$/s, 'Repository offline', 'Offline unavailable', 'Backend is busy',
    'Backend is not opened yet',
  ]],
  ['EAUTH', ['Authentication failed', 'Authentication required']],
  ['EUNSUPPORTED', ['A single moved occurrence cannot go to another calendar on its own.', 'Not supported']],
  ['EALREADYRECORDING', ['already recording']],
  ['ENOSOUNDSERVER', [
    'the sound server did not answer in time', 'Connection refused', 'Connection terminated', 'Access denied',
    'Invalid server', 'Timeout', 'Incompatible protocol version',
  ]],
  ['ENODEVICE', ['no display', 'No such entity']],
  ['ENOAUDIO', [/^audio is not available/]],
  ['EUNKNOWNCOMMAND', [/^unknown command /]],
];

/**
 * The code of a text the helper wrote: an error reply's, an "audio-error" event's, or
 * the `error` of requestAccess(). 'EHELPER' for a text it does not know.
 */
export function errorCode(text: string): ErrorCode {
  for (const [code, patterns] of HELPER_TEXTS) {
    if (patterns.some((p) => (typeof p === 'string' ? p === text : p.test(text)))) return code;
  }
  return 'EHELPER';
}

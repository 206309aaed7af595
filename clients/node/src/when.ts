// Times as a person types and reads them, in the process's local time zone (TZ).

const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];

export interface ParsedTime {
  date: Date;
  /** True when only a day was given (no time of day). */
  dateOnly: boolean;
}

function localDate(y: number, mo: number, d: number, h = 0, mi = 0, s = 0): Date | undefined {
  const date = new Date(y, mo - 1, d, h, mi, s);
  // new Date() rolls 31 April over into May; such a day does not exist.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return undefined;
  if (h > 23 || mi > 59 || s > 59) return undefined;
  return date;
}

export function startOfDay(date: Date, plusDays = 0): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + plusDays);
}

/**
 * Reads a time: "2026-03-02" (local midnight), "2026-03-02 09:30" or
 * "2026-03-02T09:30[:15]" (local), ISO 8601 with "Z" or an offset, "today",
 * "tomorrow", either followed by a time, a bare "09:30" (today), or milliseconds
 * since the epoch as the helper writes them. Undefined for anything else.
 */
export function parseTime(text: string, now = new Date()): ParsedTime | undefined {
  const t = text.trim();
  if (/^-?\d{9,}$/.test(t)) return { date: new Date(Number(t)), dateOnly: false };
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})$/i.test(t)) {
    const date = new Date(t);
    return Number.isNaN(date.getTime()) ? undefined : { date, dateOnly: false };
  }
  let m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?)?$/.exec(t);
  if (m) {
    const [, y, mo, d, h, mi, s] = m;
    const date = localDate(Number(y), Number(mo), Number(d), Number(h ?? 0), Number(mi ?? 0), Number(s ?? 0));
    return date && { date, dateOnly: h === undefined };
  }
  m = /^(?:(today|tomorrow)\s*)?(?:(\d{1,2}):(\d{2}))?$/i.exec(t);
  if (m && (m[1] || m[2])) {
    const [, word, h, mi] = m;
    const day = startOfDay(now, word?.toLowerCase() === 'tomorrow' ? 1 : 0);
    const date = localDate(day.getFullYear(), day.getMonth() + 1, day.getDate(), Number(h ?? 0), Number(mi ?? 0));
    return date && { date, dateOnly: h === undefined };
  }
  return undefined;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** "09:05" */
export function clock(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** "Monday 2 March 2026" */
export function dayTitle(date: Date): string {
  return `${DAYS[date.getDay()]} ${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

/** "2026-03-02 09:05" (seconds when there are some), as parseTime reads it back. */
export function localStamp(date: Date): string {
  const seconds = date.getSeconds() ? `:${two(date.getSeconds())}` : '';
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${clock(date)}${seconds}`;
}

/** "00:01:05" */
export function elapsed(seconds: number): string {
  const s = Math.floor(seconds);
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

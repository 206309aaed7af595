// Text measured in terminal cells, for a status line that must never wrap: a line
// wider than the terminal wraps, and "\r" then returns only to the start of its
// last row, so each update would leave a row behind.

// Code points that take two cells (East Asian wide and full-width forms, emoji).
const WIDE: ReadonlyArray<readonly [number, number]> = [
  [0x1100, 0x115f], [0x231a, 0x231b], [0x2329, 0x232a], [0x23e9, 0x23ec], [0x2e80, 0x303e],
  [0x3041, 0x33ff], [0x3400, 0x4dbf], [0x4e00, 0x9fff], [0xa000, 0xa4cf], [0xac00, 0xd7a3],
  [0xf900, 0xfaff], [0xfe30, 0xfe4f], [0xff00, 0xff60], [0xffe0, 0xffe6], [0x1f300, 0x1f64f],
  [0x1f680, 0x1f6ff], [0x1f900, 0x1f9ff], [0x20000, 0x3fffd],
];

function cells(ch: string): number {
  if (/[\p{Mn}\p{Me}\u200b-\u200f\ufe00-\ufe0f]/u.test(ch)) return 0;
  const code = ch.codePointAt(0) ?? 0;
  return WIDE.some(([from, to]) => code >= from && code <= to) ? 2 : 1;
}

/** How many cells `text` takes (control characters are not expected here). */
export function displayWidth(text: string): number {
  let width = 0;
  for (const ch of text) width += cells(ch);
  return width;
}

/** `text` with control characters (a newline in a file name, say) shown as "?". */
export function printable(text: string): string {
  return text.replace(/\p{Cc}/gu, '?');
}

/** `text` cut to at most `width` cells, with "…" where it was cut. */
export function cut(text: string, width: number): string {
  if (displayWidth(text) <= width) return text;
  let out = '';
  let used = 0;
  for (const ch of text) {
    const w = cells(ch);
    if (used + w > width - 1) break;
    out += ch;
    used += w;
  }
  return width > 0 ? `${out}…` : '';
}

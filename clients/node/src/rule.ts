// The helper reads only part of an iCalendar RRULE and silently skips the rest, so
// "FREQ=DAILY;UNTIL=..." would become a series without end. Before a rule goes out,
// the client finds everything in it that the helper would skip or misread.

const FREQUENCIES = ['DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY'];
const WEEKDAYS = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

export const RULE_SUPPORT =
  'the helper reads FREQ (DAILY, WEEKLY, MONTHLY or YEARLY), INTERVAL and COUNT (whole numbers) and BYDAY ' +
  '(plain weekdays: SU, MO, TU, WE, TH, FR, SA); pass allowIgnoredRuleParts to save it as the helper reads it';

// As the helper reads a number: an optional sign, ASCII digits, within 64 bits.
function isInteger(value: string): boolean {
  if (!/^[+-]?[0-9]+$/.test(value)) return false;
  const n = BigInt(value);
  return n >= INT64_MIN && n <= INT64_MAX;
}

function valueProblem(name: string, value: string): string | undefined {
  switch (name) {
    case 'FREQ':
      return FREQUENCIES.includes(value) ? undefined : `FREQ "${value}"`;
    case 'INTERVAL':
    case 'COUNT':
      return isInteger(value) ? undefined : `${name} "${value}"`;
    case 'BYDAY': {
      // The helper keeps each entry's last two characters: "1MO" becomes every Monday.
      const odd = value.split(',').filter((entry) => entry && !WEEKDAYS.includes(entry));
      return odd.length ? odd.map((entry) => `BYDAY entry "${entry}"`).join(', ') : undefined;
    }
    default:
      return undefined;
  }
}

/**
 * What the helper would not follow in a rule text, each named as the message shows it
 * ("UNTIL", 'BYDAY entry "1MO"', 'FREQ "weekly"', "FREQ given twice", "no FREQ"); empty
 * when it follows all of it. The text is split as the helper splits it: parts at ";",
 * each part at "=", empty pieces dropped, names compared in upper case.
 */
export function unfollowedRuleParts(text: string): string[] {
  const problems: string[] = [];
  const seen = new Set<string>();
  for (const part of text.split(';')) {
    if (!part) continue;
    const pieces = part.split('=').filter((piece) => piece !== '');
    if (pieces.length !== 2) {
      problems.push(`part "${part}"`);
      continue;
    }
    const [written, value] = pieces as [string, string];
    const name = written.toUpperCase();
    if (seen.has(name)) problems.push(`${name} given twice`);
    seen.add(name);
    if (name === 'WKST') {
      // Monday is the week start the helper's rules have anyway.
      if (value !== 'MO') problems.push(`WKST=${value}`);
    } else if (['FREQ', 'INTERVAL', 'COUNT', 'BYDAY'].includes(name)) {
      const problem = valueProblem(name, value);
      if (problem) problems.push(problem);
    } else {
      problems.push(written);
    }
  }
  if (!seen.has('FREQ')) problems.push('no FREQ');
  return problems;
}

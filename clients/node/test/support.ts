// What the tests share: the built helper, the private sound server, and homes with
// a small vdir store in them.

import { execFile } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { TestContext } from 'node:test';

import { packageRoot } from '../src/locate.js';

export const helperPath = process.env['TOLVE_HELPER'] ?? join(packageRoot, '..', '..', 'build', 'tolve-helper');

/** The sound server scripts/test.sh runs; undefined when there is none. */
export const soundServer = process.env['TOLVE_TEST_PULSE_SERVER'];
export const needsSound = soundServer ? false : 'no sound server: set TOLVE_TEST_PULSE_SERVER (scripts/test.sh runs one)';

/** A fresh directory, removed when the test ends. */
export function tempDir(t: TestContext): string {
  const dir = mkdtempSync(join(tmpdir(), 'tolve-node-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function put(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

function ics(uid: string, lines: string[]): string {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//tolve//test//EN', 'BEGIN:VEVENT', `UID:${uid}`,
    'DTSTAMP:20260101T000000Z', ...lines, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
}

/** Monday 2 March 2026, 00:00 in Berlin, where the fixture's week starts. */
export const MONDAY = new Date('2026-03-02T00:00:00+01:00');
export const DAY_MS = 86_400_000;

/**
 * The store of `home`: account "Team" with the default calendar (a weekly standup
 * three Mondays long, a dentist's appointment, a two-day offsite) and a read-only
 * subscription "Feed" (a holiday).
 */
export function writeStore(home: string): string {
  const root = join(home, '.local', 'share', 'calendars');
  put(join(root, 'default'), 'team/calendar\n');
  put(join(root, 'team/displayname'), 'Team\n');
  put(join(root, 'team/calendar/displayname'), 'Calendar\n');
  put(join(root, 'team/calendar/color'), '#1a2b3c\n');
  put(join(root, 'team/calendar/standup.ics'), ics('standup', [
    'DTSTART;TZID=Europe/Berlin:20260302T093000', 'DTEND;TZID=Europe/Berlin:20260302T094500',
    'RRULE:FREQ=WEEKLY;COUNT=3', 'SUMMARY:Standup',
  ]));
  put(join(root, 'team/calendar/dentist.ics'), ics('dentist', [
    'DTSTART;TZID=Europe/Berlin:20260303T080000', 'DTEND;TZID=Europe/Berlin:20260303T090000',
    'SUMMARY:Dentist', 'LOCATION:Main St 1',
  ]));
  put(join(root, 'team/calendar/offsite.ics'), ics('offsite', [
    'DTSTART;VALUE=DATE:20260305', 'DTEND;VALUE=DATE:20260307', 'SUMMARY:Offsite',
  ]));
  put(join(root, 'team/feed/displayname'), 'Feed\n');
  put(join(root, 'team/feed/type'), 'subscription\n');
  put(join(root, 'team/feed/readonly'), '');
  put(join(root, 'team/feed/holiday.ics'), ics('holiday', [
    'DTSTART;VALUE=DATE:20260306', 'DTEND;VALUE=DATE:20260307', 'SUMMARY:Holiday',
  ]));
  return root;
}

/**
 * The environment of a helper on `home`: nothing from the developer's own session
 * (home, settings, sound server), the vdir store, Berlin time.
 */
export function helperEnv(home: string, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  return {
    PATH: process.env['PATH'] ?? '/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    TZ: 'Europe/Berlin',
    TOLVE_CALENDAR_STORE: 'vdir',
    TOLVE_HELPER: helperPath,
    PULSE_SERVER: soundServer ?? `unix:${join(home, 'no-sound-server')}`,
    ...extra,
  };
}

export interface Run {
  code: number | null;
  stdout: string;
  stderr: string;
}

const cliPath = join(packageRoot, 'dist', 'src', 'cli.js');

/** Runs the tolve command to its end. */
export function tolve(args: string[], env: NodeJS.ProcessEnv): Promise<Run> {
  return new Promise((resolve) => {
    execFile(process.execPath, [cliPath, ...args], { env, timeout: 30_000 }, (error, stdout, stderr) => {
      const code = error ? (typeof error.code === 'number' ? error.code : null) : 0;
      resolve({ code, stdout, stderr });
    });
  });
}

export { cliPath };

/**
 * The helper alone in a directory of its own, without the modules that sit beside
 * the built one (a hard link where it can be, for the binary is large).
 */
export function loneHelper(t: TestContext): string {
  const path = join(tempDir(t), 'tolve-helper');
  try {
    linkSync(helperPath, path);
  } catch {
    copyFileSync(helperPath, path);
  }
  return path;
}


// What the helper says and takes, as the client hands it to the host. Time values
// travel as milliseconds since the epoch; the client turns them into Dates.

import type { ErrorCode } from './errors.js';

/** The calendar access word: "full" is the only one that lets a host read and write. */
export type AccessWord = 'full' | 'write' | 'denied' | 'restricted' | 'unknown';

/** A participant's answer to an invitation (iCalendar PARTSTAT). */
export type Partstat = 'NEEDS-ACTION' | 'ACCEPTED' | 'DECLINED' | 'TENTATIVE' | 'DELEGATED';

/** An event's status (iCalendar STATUS). */
export type EventStatus = 'CONFIRMED' | 'TENTATIVE' | 'CANCELLED';

/** Which occurrences of a repeating event a save or removal acts on. */
export type Span = 'this' | 'future';

export interface Calendar {
  id: string;
  title: string;
  /** "#RRGGBB"; "#59C3D9" when the calendar has no usable colour. */
  color: string;
  /** Title of the account that holds the calendar. */
  source: string;
  writable: boolean;
  subscribed: boolean;
  /** The calendar new events go to when no calendarId is given. */
  isDefault: boolean;
}

export interface Participant {
  name: string;
  /** Lower-cased address of a mailto link; "" for any other link. */
  email: string;
  partstat: Partstat;
  isMe: boolean;
}

/** One event, or one occurrence of a repeating event. */
export interface CalendarEvent {
  /** Shared by every occurrence of a series; with `occurrence` it names one of them. */
  id: string;
  /** The iCalendar UID. */
  externalId: string;
  /** The `id` of the calendar that holds it. */
  calendar: string;
  title: string;
  start: Date;
  /** Exclusive; for an all-day event the local midnight after its last day. */
  end: Date;
  allDay: boolean;
  location: string;
  notes: string;
  url: string;
  recurring: boolean;
  /** The occurrence's original start (the start for an event that does not repeat). */
  occurrence: Date;
  status: EventStatus;
  attendees: Participant[];
  organizer?: Participant;
  /** The user's own answer, when the user is among the attendees. */
  myStatus?: Partstat;
}

/** Names an event, or with `occurrence` one occurrence of a series. */
export interface EventRef {
  id: string;
  occurrence?: Date;
  span?: Span;
}

/**
 * A new event (no `id`) or changes to an existing one. Fields left out stay as
 * they are. `rrule` present replaces the repetition: a rule text such as
 * "FREQ=WEEKLY;BYDAY=MO", or null or "" for none.
 */
export interface EventChanges {
  id?: string;
  occurrence?: Date;
  calendarId?: string;
  title?: string;
  start?: Date;
  end?: Date;
  allDay?: boolean;
  location?: string;
  notes?: string;
  /** An empty text leaves the link as it is. */
  url?: string;
  rrule?: string | null;
  span?: Span;
}

export interface AccessResult {
  granted: boolean;
  status: AccessWord;
  /** The store's reason when it could not grant access; "" otherwise. */
  error: string;
}

export interface RecordingSources {
  /** The computer's own sound (the default output's monitor). Default true. */
  system?: boolean;
  /** The default input. Default true. */
  mic?: boolean;
  /**
   * Clean speech for transcripts (an extension of the protocol): cancel in the
   * microphone the echo of what the speakers play, the computer's sound being the
   * reference. Only when both sources are recorded. Default false.
   */
  echoCancel?: boolean;
  /** Also write the computer's sound alone to this file (the recording's format and timeline). */
  systemPath?: string;
  /** Also write the microphone alone (cancelled, with `echoCancel`) to this file. */
  micPath?: string;
}

export interface ExitInfo {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** True when the exit followed close(). */
  expected: boolean;
}

/** The client's events and their arguments. */
export interface ClientEvents {
  ready: [calendar: AccessWord];
  calendarChanged: [];
  audioLevel: [level: number];
  /** The helper's text, and its code (errorCode()). */
  audioError: [message: string, code: ErrorCode];
  exit: [info: ExitInfo];
}

/** The same events as `for await` over the client yields them. */
export type ClientEvent =
  | { type: 'ready'; calendar: AccessWord }
  | { type: 'calendarChanged' }
  | { type: 'audioLevel'; level: number }
  | { type: 'audioError'; message: string; code: ErrorCode }
  | { type: 'exit'; info: ExitInfo };

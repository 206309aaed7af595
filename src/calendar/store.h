#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolve {

// A point in time: seconds since 1970-01-01T00:00:00Z, fractions kept.
using Instant = double;

// The instants a store works with: the years 1 to 9999, all that iCalendar writes.
constexpr Instant kFirstStoreInstant = -62135596800;  // 0001-01-01T00:00:00Z
constexpr Instant kLastStoreInstant = 253402300799;   // 9999-12-31T23:59:59Z

// `t` moved into the store's years (NaN: 1970). Stores clamp the bounds of a query
// and the times of a save with it.
inline Instant clampToStoreYears(Instant t) {
  if (std::isnan(t)) return 0;
  return std::clamp(t, kFirstStoreInstant, kLastStoreInstant);
}

// Whether an occurrence of [start, end) is one a query of [from, to) returns: it
// overlaps the range, or, lasting no time, starts in it.
inline bool overlaps(Instant start, Instant end, Instant from, Instant to) {
  if (start == end) return from <= start && start < to;
  return start < to && end > from;
}

// Authorisation status for events, numbered as the host's access words expect:
// 0 not determined, 1 restricted, 2 denied, 3 full access, 4 write only.
enum class AccessStatus : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  fullAccess = 3,
  writeOnly = 4,
};

// Calendar kinds, numbered like the platform's: 3 and 4 count as subscribed.
enum class CalendarType : int {
  local = 0,
  calDAV = 1,
  exchange = 2,
  subscription = 3,
  birthday = 4,
};

// An sRGB colour; components nominally 0..1 but not clamped.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
};

struct Calendar {
  std::string identifier;
  std::string title;
  std::optional<Color> color;  // absent or unreadable: none
  std::string sourceTitle;     // title of the account that holds the calendar
  bool allowsContentModifications = false;
  bool isSubscribed = false;
  CalendarType type = CalendarType::local;
};

// Participant status codes: 0 unknown, 1 pending, 2 accepted, 3 declined,
// 4 tentative, 5 delegated, 6 completed, 7 in process.
struct Participant {
  std::optional<std::string> name;
  std::string url;  // the participant's link, scheme in lower case ("mailto:ann@x.org")
  int status = 0;
  bool isCurrentUser = false;
};

// Frequencies: 0 daily, 1 weekly, 2 monthly, 3 yearly. Weekdays: 1 Sunday .. 7 Saturday.
struct RecurrenceRule {
  int frequency = 0;
  int64_t interval = 1;
  std::optional<std::vector<int>> daysOfTheWeek;  // absent: no weekday list
  std::optional<int64_t> occurrenceCount;         // absent: no end by count

  bool operator==(const RecurrenceRule&) const = default;
};

// Event status codes: 0 none, 1 confirmed, 2 tentative, 3 cancelled.
//
// One event, or one occurrence of a repeating event, as a plain value. The store
// fills it on reads; callers change fields and hand it back to saveEvent, which
// writes what differs from the stored event. A value made with `Event{}` is a new,
// unsaved event (empty identifier).
struct Event {
  std::string identifier;          // empty until saved
  std::string externalIdentifier;  // the iCalendar UID
  std::string calendarIdentifier;  // empty: no calendar
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::optional<Instant> start;  // always present on events the store returns
  std::optional<Instant> end;
  std::optional<Instant> occurrenceDate;  // original start of an occurrence of a series
  bool allDay = false;
  int status = 0;
  // The series' rules; an occurrence (also a moved one) carries its series' rules.
  std::vector<RecurrenceRule> recurrenceRules;
  std::optional<std::vector<Participant>> attendees;
  std::optional<Participant> organizer;

  bool hasRecurrenceRules() const { return !recurrenceRules.empty(); }
};

// The reply text of an occurrence's shared parts, without its times, as the writer of
// a reply makes it (records/event_record.h); empty until made. A store may keep one
// for each set of shared parts, from one query to the next, for as long as those parts
// stay as they are, so that an event is turned into text once rather than at every
// query that returns it.
struct SharedText {
  std::string text;
  // Where the times go: start and end at headEnd, the occurrence date at middleEnd.
  uint32_t headEnd = 0;
  uint32_t middleEnd = 0;
};

// One occurrence as a query hands it over, without a value of its own. `shared` holds
// what the occurrence has in common with the others of its series (or of the same
// moved occurrence): everything but its times, which are here. For one query it is
// the same object, unchanged, for every occurrence it serves from the one marked
// `first` until the one marked `last`, and lives at least that long; its own times say
// nothing.
//
// `text`, when the store keeps texts, is its cell for the text of those shared parts:
// a writer fills it when it is empty and writes from it when it is not. While the
// cell holds text, `shared` may be null.
struct Occurrence {
  const Event* shared = nullptr;
  Instant start = 0;
  Instant end = 0;
  std::optional<Instant> occurrenceDate;
  bool last = true;   // no later occurrence of this query shares `shared`
  bool first = true;  // no earlier occurrence of this query shares `shared`
  SharedText* text = nullptr;
};

// Which occurrences a save or removal of an occurrence acts on.
enum class Span : int {
  thisEvent = 0,     // this event or occurrence only
  futureEvents = 1,  // this occurrence and all later ones
};

// The calendar store. Every method may be called from any thread at the same time
// (request loop, access completion, change watcher); implementations lock inside.
class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  // Read afresh on every call; never cached.
  virtual AccessStatus authorizationStatus() = 0;

  // Returns at once. `done` runs exactly once, later, on another thread, with the
  // granted flag and the platform's error text when there was one.
  virtual void requestFullAccess(
      std::function<void(bool granted, std::optional<std::string> error)> done) = 0;

  // Drops cached objects so the next read sees the store as it is now.
  virtual void reset() = 0;

  // Event calendars in reporting order.
  virtual std::vector<Calendar> calendars() = 0;
  virtual std::optional<Calendar> calendarWithIdentifier(const std::string& identifier) = 0;
  virtual std::optional<Calendar> defaultCalendarForNewEvents() = 0;

  // Every occurrence overlapping [start, end), one entry per occurrence of a
  // repeating event, in the calendars named (all calendars when `calendars` is
  // absent; none when it is an empty list).
  virtual std::vector<Event> events(Instant start, Instant end,
                                    const std::optional<std::vector<std::string>>& calendars) = 0;

  // Calls `visit` with every occurrence events() gives, in its order, one at a time,
  // `rounds` times over (0, 1, ...: the same occurrences in the same order each round,
  // the store unchanged between them), until `visit` returns false. Instead of
  // visiting any, returns the store's readable message when the query is beyond what
  // the store answers at once (too many occurrences, or too costly to work out). This
  // one goes through events(); a store that can hand occurrences over without making
  // an Event for each does so.
  virtual std::optional<std::string> eachOccurrence(Instant start, Instant end,
                                                    const std::optional<std::vector<std::string>>& calendars,
                                                    int rounds,
                                                    const std::function<bool(int round, const Occurrence&)>& visit) {
    const std::vector<Event> found = events(start, end, calendars);
    for (int round = 0; round < rounds; ++round)
      for (const Event& event : found)
        if (!visit(round, occurrenceOf(event))) return std::nullopt;
    return std::nullopt;
  }

  // An event as an occurrence that shares nothing. Should it lack a start or an end,
  // the other stands in for it (the epoch when both are missing).
  static Occurrence occurrenceOf(const Event& event) {
    const Instant start = event.start.value_or(event.end.value_or(0));
    return Occurrence{&event, start, event.end.value_or(start), event.occurrenceDate, true};
  }

  // The event with this identifier; a series comes positioned at its first occurrence.
  virtual std::optional<Event> eventWithIdentifier(const std::string& identifier) = 0;

  // For a change of the event with this identifier, which a lookup did not find: when a
  // file that may hold it is being written by another program at this moment, waits
  // for it to settle (a few short rounds) and reads it anew. True when the event is
  // there now, for a lookup again; `refusal` gets the store's readable message when the
  // file did not settle. A store whose events are not files that others write needs none.
  virtual bool settleFor(const std::string& identifier, std::optional<std::string>& refusal) {
    (void)identifier;
    (void)refusal;
    return false;
  }

  // The moved (detached) occurrences of the series with this identifier, wherever in
  // time they now lie, as queries give them; empty when it has none or does not exist.
  virtual std::vector<Event> detachedOccurrences(const std::string& identifier) = 0;

  // Commits at once. On success sets event.identifier to the saved event's (for a
  // split series, the new series') and returns nothing; on refusal returns the
  // store's readable message and changes nothing.
  virtual std::optional<std::string> saveEvent(Event& event, Span span) = 0;
  virtual std::optional<std::string> removeEvent(const Event& event, Span span) = 0;

  // `onChange` runs once per change of the store's data, on the thread that notices
  // it. Subscriptions last for the store's life.
  virtual void subscribe(std::function<void()> onChange) = 0;
};

}  // namespace tolve

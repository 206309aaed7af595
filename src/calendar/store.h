#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/calendar.h"
#include "records/event.h"
#include "records/instant.h"
#include "records/occurrence.h"
#include "error.h"

namespace tolve {

// Authorisation status for events, numbered as the host's access words expect:
// 0 not determined, 1 restricted, 2 denied, 3 full access, 4 write only.
enum class AccessStatus : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  fullAccess = 3,
  writeOnly = 4,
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
      std::function<void(bool granted, std::optional<Error> error)> done) = 0;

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
  virtual std::optional<Error> eachOccurrence(Instant start, Instant end,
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
  // for it to settle (a few short rounds) and reads it anew. Nothing when the event is
  // there now, for a lookup again; an error of kind notFound when it is not; else the
  // store's readable message for a file that did not settle. A store whose events are
  // not files that others write needs none.
  virtual std::optional<Error> settleFor(const std::string& identifier) {
    (void)identifier;
    return Error::notFound("event not found");
  }

  // The moved (detached) occurrences of the series with this identifier, wherever in
  // time they now lie, as queries give them; empty when it has none or does not exist.
  virtual std::vector<Event> detachedOccurrences(const std::string& identifier) = 0;

  // Commits at once. On success sets event.identifier to the saved event's (for a
  // split series, the new series') and returns nothing; on refusal returns the
  // store's readable message and changes nothing.
  virtual std::optional<Error> saveEvent(Event& event, Span span) = 0;
  virtual std::optional<Error> removeEvent(const Event& event, Span span) = 0;

  // `onChange` runs once per change of the store's data, on the thread that notices
  // it. Subscriptions last for the store's life.
  virtual void subscribe(std::function<void()> onChange) = 0;
};

}  // namespace tolve

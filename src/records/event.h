#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/instant.h"

namespace tolve {

// Participant status codes: 0 unknown, 1 pending, 2 accepted, 3 declined,
// 4 tentative, 5 delegated, 6 completed, 7 in process.
struct Participant {
  std::optional<std::string> name;
  std::string url;  // the participant's link, scheme in lower case ("mailto:ann@x.org")
  int status = 0;
  bool isCurrentUser = false;
};

// How often a rule repeats, numbered like the platform's.
enum class Frequency : int {
  daily = 0,
  weekly = 1,
  monthly = 2,
  yearly = 3,
};

// Weekdays: 1 Sunday .. 7 Saturday.
struct RecurrenceRule {
  Frequency frequency = Frequency::daily;
  int64_t interval = 1;
  std::optional<std::vector<int>> daysOfTheWeek;  // absent: no weekday list
  std::optional<int64_t> occurrenceCount;         // absent: no end by count

  bool operator==(const RecurrenceRule&) const = default;
};

// An event's status, numbered like the platform's.
enum class EventStatus : int {
  none = 0,
  confirmed = 1,
  tentative = 2,
  cancelled = 3,
};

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
  EventStatus status = EventStatus::none;
  // The series' rules; an occurrence (also a moved one) carries its series' rules.
  std::vector<RecurrenceRule> recurrenceRules;
  std::optional<std::vector<Participant>> attendees;
  std::optional<Participant> organizer;

  bool hasRecurrenceRules() const { return !recurrenceRules.empty(); }
};

}  // namespace tolve

#pragma once

// What one .ics file says about its event, as the store holds it in its index.
// Reading it from a file: ics_reader.h.

#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/ical/ical.h"
#include "platform/vdir/zones/zones.h"

namespace tolve::vdir {

// An iCalendar DATE or DATE-TIME value (DTSTART, RDATE, RECURRENCE-ID...) as written,
// with the zone it is read in (dates are floating: local midnight).
struct IcsTime {
  WallTime wall = 0;
  bool isDate = false;
  Zone zone;

  Instant instant() const { return toInstant(wall, isDate ? Zone::floating() : zone); }
};

// One VEVENT: a plain event, the master of a series, or an override.
struct IcsComponent {
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  EventStatus status = EventStatus::none;
  std::optional<std::vector<Participant>> attendees;  // isCurrentUser filled per query
  std::vector<std::string> attendeeAddresses;         // case-folded mailto address or ""
  std::optional<Participant> organizer;
  std::string organizerAddress;
  IcsTime start;
  std::optional<IcsTime> end;
  std::optional<int64_t> durationSeconds;  // from DURATION when there is no DTEND
  std::optional<IcsTime> recurrenceId;
  int sequence = 0;
};

// An RDATE given as a period: its occurrence has its own end or length.
struct RdatePeriod {
  IcsTime start;
  std::optional<IcsTime> end;
  std::optional<int64_t> seconds;  // when given by duration
};

// An RRULE kept as its text: libical's rule value takes nearly 3 kB, and an index holds
// thousands of them.
class StoredRule {
 public:
  StoredRule(const icalrecurrencetype& rule, const ical::Held& held);
  icalrecurrencetype rule(const ical::Held& held) const;  // rscale cleared
  int count() const { return count_; }

 private:
  std::string text_;
  int count_ = 0;
};

// Everything one .ics file says about its event (the file's first UID).
struct IcsSeries {
  std::string uid;  // "": the file has none; its VEVENTs without a UID are the event
  std::optional<IcsComponent> master;
  std::vector<IcsComponent> overrides;
  std::vector<StoredRule> rrules;
  std::vector<RecurrenceRule> rules;  // the same rules as the callers see them
  std::vector<IcsTime> rdates;        // every RDATE, periods by their start
  std::vector<RdatePeriod> periods;   // those given as periods
  std::vector<IcsTime> exdates;

  bool repeats() const { return master && (!rrules.empty() || !rdates.empty()); }
};

// The slot an override replaces, from its RECURRENCE-ID: that instant; on a series of
// dates, a date-time names a date instead (Outlook writes the writer's midnight in
// UTC, or in a Windows zone): the date of the local midnight nearest a UTC instant,
// the date as written of a zoned or floating one.
Instant replacedSlot(const IcsTime& recurrenceId, bool dateSeries);

}  // namespace tolve::vdir

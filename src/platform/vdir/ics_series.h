#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/ical.h"
#include "platform/vdir/zones.h"

namespace tolve::vdir {

// An iCalendar DATE or DATE-TIME value (DTSTART, RDATE, RECURRENCE-ID...) as written,
// with the zone it is read in (dates are floating: local midnight).
struct IcsTime {
  WallTime wall = 0;
  bool isDate = false;
  Zone zone;

  // REQUIRES: ical::lock() held.
  Instant instant() const { return toInstant(wall, isDate ? Zone::floating() : zone); }
};

// One VEVENT: a plain event, the master of a series, or an override.
struct IcsComponent {
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  int status = 0;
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
// thousands of them. REQUIRES for both: ical::lock() held.
class StoredRule {
 public:
  explicit StoredRule(const icalrecurrencetype& rule);
  icalrecurrencetype rule() const;  // rscale cleared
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
  std::vector<RecurrenceRule> rules;       // the same rules as the callers see them
  std::vector<IcsTime> rdates;          // every RDATE, periods by their start
  std::vector<RdatePeriod> periods;  // those given as periods
  std::vector<IcsTime> exdates;

  bool repeats() const { return master && (!rrules.empty() || !rdates.empty()); }
};

// The VCALENDAR of a parsed file (the root itself, or the first one under an XROOT).
icalcomponent* calendarOf(icalcomponent* root);

// A component's UID, blanks around it dropped; "" when it has none. (libical trims raw
// blanks itself, but an escape that RFC 5545 does not define, "\ ", can make one.)
// A UID-based event identifier therefore never has a blank right after its calendar's.
std::string uidOf(icalcomponent* c);

// The UID of the file's event: the first VEVENT that has one.
std::optional<std::string> firstUid(icalcomponent* calendar);

// Parses a file's text into its component tree (null when libical finds none), with
// titles, locations and notes as written (keepWrittenBlanks). REQUIRES: ical::lock() held.
ical::ComponentPtr parseText(const std::string& text);

// Parses a file's text; none when it holds no usable event (no VEVENT, no DTSTART
// anywhere). REQUIRES: ical::lock() held.
std::optional<IcsSeries> parseSeries(const std::string& text);

// A time zone definition already resolved: its TZID and the zone it gives (none: read
// such times in the local zone).
using ZoneDefinition = std::pair<std::string, std::optional<Zone>>;

// Reads the file's event from its VCALENDAR; `known` are definitions taken out of the
// text before parsing, in file order, looked up before any left in `calendar`.
std::optional<IcsSeries> readSeries(icalcomponent* calendar, const std::vector<ZoneDefinition>& known = {});

// The zones a file's TZIDs name: a zone of tzdata first, then the file's own
// VTIMEZONE, then other spellings of zone names and Windows names; none (floating,
// read in the local zone) when nothing matches.
// Borrows `calendar`. REQUIRES: ical::lock() held while in use.
class FileZones {
 public:
  explicit FileZones(icalcomponent* calendar);
  // Adds a definition resolved elsewhere; the first one of a TZID counts.
  void define(const ZoneDefinition& definition) { resolved_.push_back(definition); }
  std::optional<Zone> find(const std::string& tzid);

 private:
  std::vector<std::pair<std::string, icalcomponent*>> definitions_;
  std::vector<std::pair<std::string, std::optional<Zone>>> resolved_;
};

// Reads one DATE or DATE-TIME property value with its TZID resolved.
// REQUIRES: ical::lock() held.
IcsTime icsTimeOf(icalproperty* property, icaltimetype value, FileZones& zones);

// The slot an override replaces, from its RECURRENCE-ID: that instant; on a series of
// dates, a date-time names a date instead (Outlook writes the writer's midnight in
// UTC, or in a Windows zone): the date of the local midnight nearest a UTC instant,
// the date as written of a zoned or floating one. REQUIRES: ical::lock() held.
Instant replacedSlot(const IcsTime& recurrenceId, bool dateSeries);

// RRULE as the callers see it.
RecurrenceRule ruleOf(const icalrecurrencetype& recur);

// The case-folded address of a "mailto:" link (scheme in lower case), "" for any other link.
std::string mailAddress(const std::string& link);

// Full Unicode case folding.
std::string folded(const std::string& text);

}  // namespace tolve::vdir

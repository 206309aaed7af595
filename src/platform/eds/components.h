#pragma once

// Reading and writing the iCalendar components EDS stores, through the libical that
// EDS itself loads (libical.so, reached through libical-glib's native pointers).
//
// Two copies of libical live in the process: the helper links one in whole for its
// start-up and the vdir store, and libecal brings the shared one. They never meet:
// the helper exports no libical symbol (so nothing in this module binds to the
// helper's copy), no icalcomponent, icaltimezone or libical error state crosses the
// module's boundary (only the plain values of records/ do), and every
// component and zone used here comes from, and goes back to, EDS's own copy.

#include <libecal/libecal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "error.h"

namespace tolve::eds {

// The zone of a TZID, as EDS gives it (libical's built-in zones, or a calendar's own
// VTIMEZONE from its client); null when neither knows it. The zones live as long as
// the store.
using ZoneLookup = std::function<ICalTimezone*(const std::string& tzid)>;

// The local zone: the IANA name in TZ (a leading ":" allowed), else /etc/timezone,
// else the target of /etc/localtime, when libical knows it; else none (UTC).
ICalTimezone* localZone();
// Its plain IANA name, or "" when there is none.
std::string localZoneName();

inline icaltimezone* native(ICalTimezone* zone) {
  return zone ? static_cast<icaltimezone*>(i_cal_object_get_native(I_CAL_OBJECT(zone))) : nullptr;
}
inline icalcomponent* native(ICalComponent* component) {
  return static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
}

// A time value of a property (DTSTART, DTEND, RECURRENCE-ID, EXDATE) as written.
struct TimeValue {
  icaltimetype value = icaltime_null_time();
  ICalTimezone* zone = nullptr;  // of a TZID value; null for UTC, floating and dates
  std::string tzid;              // as written; "" without one

  bool isDate() const { return value.is_date; }
  bool isUtc() const { return icaltime_is_utc(value); }
  // Dates are local midnight; floating values, and TZIDs no one knows, local time.
  Instant instant() const;
};

// The time of a property, its TZID resolved through `zones`; none when it has no
// valid time.
std::optional<TimeValue> timeOf(icalproperty* property, const ZoneLookup& zones);
std::optional<TimeValue> timeOf(icalcomponent* event, icalproperty_kind kind, const ZoneLookup& zones);

// The slot a RECURRENCE-ID names: its instant; on a series of dates (`dateSeries`), a
// date-time names a date instead (Outlook writes its writer's midnight in UTC, or in a
// Windows zone): the local midnight nearest a UTC one (of two as near, the earlier),
// the date as written of a zoned or floating one.
Instant slotOf(const TimeValue& recurrenceId, bool dateSeries);

// An instant of an ICalTime that EDS's recurrence generator gives (zone attached, or
// UTC, or floating/date in the local zone).
Instant instantOf(const ICalTime* time);

// How new time values of a property are written.
struct WriteZone {
  ICalTimezone* zone = nullptr;  // null: UTC
  std::string tzid;              // the TZID parameter for a zoned value

  // The zone of an existing property; floating values and dates give the local zone.
  static WriteZone of(const TimeValue& value);
  static WriteZone local();
};

// A property of `kind` (DTSTART, DTEND, RECURRENCE-ID, EXDATE) holding `at`: a DATE
// (the local date of `at`) or a date-time in `zone`, always with its TZID parameter.
// libical's own "from time_t with zone" gives the wall clock marked UTC, so the wall
// clock is converted here and the parameter set by hand.
icalproperty* timeProperty(icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone);

// Replaces the property of `kind` with timeProperty(...).
void setTime(icalcomponent* event, icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone);

// The refusal of a span setSpan cannot write: a start or end beyond the store's
// instants, or written (the wall time in its zone; for an all-day span the dates,
// DTEND included) outside the years iCalendar text holds. None when it can.
std::optional<Error> refusalOfSpan(Instant start, Instant end, bool allDay, const WriteZone& startZone,
                                   const WriteZone& endZone);

// DTSTART and DTEND (DURATION dropped) for a timed or an all-day span; an all-day end
// is the local date of (end - 1 ms) plus a day, at least a day after the start.
// Instead, when it cannot be written, its refusal, and the event is left as it was.
[[nodiscard]] std::optional<Error> setSpan(icalcomponent* event, Instant start, Instant end, bool allDay, const WriteZone& startZone,
             const WriteZone& endZone);

// SUMMARY, LOCATION, DESCRIPTION or URL; none removes it.
void setText(icalcomponent* event, icalproperty_kind kind, const std::optional<std::string>& value);

// Replaces every RRULE with `rules`.
void setRules(icalcomponent* event, const std::vector<RecurrenceRule>& rules);

// DTSTAMP and LAST-MODIFIED now; SEQUENCE up by one for a significant change.
void touch(icalcomponent* event, bool significant);

// Removes every property of `kind` for which `drop` is true.
void removeProperties(icalcomponent* event, icalproperty_kind kind,
                      const std::function<bool(icalproperty*)>& drop = {});

// The fields of one stored component as the store's Event gives them: texts, status,
// participants (current user by `emails`, lower case), the series' rules and the
// all-day flag. Times, identifiers and the occurrence are the caller's.
Event fieldsOf(icalcomponent* event, const std::vector<std::string>& emails);

// What EDS's recurrence expansion reads of a repeating `event` (DTSTART, DTEND,
// DURATION, RRULE, RDATE, EXRULE, EXDATE, each with its parameters), as the text of
// a VEVENT of those alone: expanded, it gives the slots `event` gives.
std::string recurrenceOf(icalcomponent* event);

// The UID of a component; "" without one.
std::string uidOf(icalcomponent* event);

// A fresh random UID.
std::string newUid();

}  // namespace tolve::eds

/*
 * Translates between libical properties and the store's own values. Reading goes through timeOf(),
 * which yields a TimeValue whose instant() resolves the zone; writing goes from an instant and a
 * WriteZone through timeProperty() or setSpan(). Floating times and dates are resolved in the
 * local zone, which is looked up once per process, with UTC as the last resort. The setters remove
 * the old properties of a kind before adding the new one, so repeating a call leaves no
 * duplicates.
 */
#include "platform/eds/components.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <utility>

#include "calendar/save_rules.h"
#include "platform/icalendar/ical_values.h"
#include "platform/icalendar/local_zone.h"
#include "platform/icalendar/uid.h"
#include "records/case_map.h"
#include "records/link.h"

namespace tolve::eds {

namespace {

constexpr Instant kDaySeconds = 86'400;

// Null for an empty name, which is how localZone() comes out null when no local zone name was
// found; its users must then fall back to UTC.
ICalTimezone* builtin(const std::string& name) {
  if (name.empty()) return nullptr;
  if (name == "UTC") return i_cal_timezone_get_utc_timezone();
  return i_cal_timezone_get_builtin_timezone(name.c_str());
}

std::string localName() {
  return icalendar::localZoneName([](const std::string& name) { return builtin(name) != nullptr; }).value_or("");
}

// Wall clock of `at` in `zone` (null: UTC) as a libical time with no zone attached.
icaltimetype wallOf(Instant at, icaltimezone* zone) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  // floor() keeps a fraction before 1970 in its own second: -0.5 becomes -1, where a plain cast
  // would give 0.
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(at)), 0, utc);
  if (zone && zone != utc) icaltimezone_convert_time(&t, utc, zone);
  t.zone = nullptr;
  return t;
}

Participant participantOf(icalproperty* p, const char* link, const std::vector<std::string>& emails) {
  Participant participant;
  icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
  if (cn && icalparameter_get_cn(cn)) participant.name = std::string(icalparameter_get_cn(cn));
  participant.url = withLowerScheme(link ? link : "");
  participant.status = icalendar::participantStatus(p);
  // Only a mailto link can match the user. The address after the seven characters of "mailto:" is
  // lowercased before the comparison, so `emails` must hold lowercase addresses; an empty address
  // matches nobody.
  if (uriScheme(participant.url) == "mailto") {
    const std::string address = lowerCased(participant.url.substr(7));
    participant.isCurrentUser =
        !address.empty() && std::find(emails.begin(), emails.end(), address) != emails.end();
  }
  return participant;
}

}  // namespace

ICalTimezone* localZone() {
  // Kept for the life of the process: a change of the system's zone while it runs is not seen
  // here.
  static ICalTimezone* const zone = builtin(localName());
  return zone;
}

std::string localZoneName() {
  static const std::string name = localName();
  return name;
}

// The clock digits are read in UTC, in the value's own zone or in the local zone, in that order; a
// date ignores any zone and means local midnight. So 09:00 in a zone two hours ahead of UTC gives
// 07:00 UTC. An unresolved TZID leaves `zone` null and is read as local time.
Instant TimeValue::instant() const {
  icaltimezone* z = nullptr;
  if (isUtc()) z = icaltimezone_get_utc_timezone();
  else if (!isDate() && zone) z = native(zone);
  else z = native(localZone());
  icaltimetype t = value;
  t.zone = nullptr;
  if (!z) z = icaltimezone_get_utc_timezone();
  return static_cast<Instant>(icaltime_as_timet_with_zone(t, z));
}

std::optional<TimeValue> timeOf(icalproperty* p, const ZoneLookup& zones) {
  if (!p) return std::nullopt;
  icalvalue* value = icalproperty_get_value(p);
  if (!value) return std::nullopt;
  TimeValue out;
  const icalvalue_kind kind = icalvalue_isa(value);
  if (kind == ICAL_DATETIME_VALUE || kind == ICAL_DATE_VALUE) {
    out.value = icalvalue_get_datetime(value);
  } else if (kind == ICAL_DATETIMEPERIOD_VALUE) {
    const icaldatetimeperiodtype v = icalvalue_get_datetimeperiod(value);
    // An RDATE may hold a period instead of a time; its start then names the slot.
    out.value = icaltime_is_null_time(v.time) ? v.period.start : v.time;
  } else {
    return std::nullopt;
  }
  if (!icalendar::validTime(out.value)) return std::nullopt;
  if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
    if (const char* id = icalparameter_get_tzid(tzid)) {
      out.tzid = id;
      // Dates and UTC values need no zone, so none is looked up even when a TZID is present. The
      // TZID itself is kept in either case.
      if (!out.value.is_date && !icaltime_is_utc(out.value)) out.zone = zones(out.tzid);
    }
  }
  return out;
}

std::optional<TimeValue> timeOf(icalcomponent* event, icalproperty_kind kind, const ZoneLookup& zones) {
  return timeOf(icalcomponent_get_first_property(event, kind), zones);
}

// The instant by which an override's slot is matched. In a series of dates, a RECURRENCE-ID
// written as a date-time is brought to a local midnight: the one of its written date, or for UTC
// the nearest. A UTC value that is 23:00 on the local 3rd lies one hour from the next midnight and
// so names the 4th.
Instant slotOf(const TimeValue& recurrenceId, bool dateSeries) {
  if (!dateSeries || recurrenceId.isDate()) return recurrenceId.instant();
  auto midnight = [](icaltimetype day) {
    day.hour = day.minute = day.second = 0;
    day.is_date = 1;
    day.zone = nullptr;
    TimeValue date;
    date.value = day;
    return date.instant();
  };
  if (!recurrenceId.isUtc()) return midnight(recurrenceId.value);
  // Counted in instants: a day of a change of clocks is not 24 hours.
  const Instant at = recurrenceId.instant();
  const icaltimetype wall = wallOf(at, native(localZone()));
  const Instant before = midnight(wall);
  // The day is added to clock digits that carry no zone, so this reaches the next date even when
  // the local day has 23 or 25 hours.
  const Instant after = midnight(icaltime_add(wall, icaldurationtype_from_int(static_cast<int>(kDaySeconds))));
  return after - at < at - before ? after : before;
}

// The same order of zones as TimeValue::instant(), but the zone comes from the libical time itself
// rather than from a looked-up TZID.
Instant instantOf(const ICalTime* time) {
  icaltimetype t = *static_cast<icaltimetype*>(i_cal_object_get_native(I_CAL_OBJECT(time)));
  icaltimezone* z = nullptr;
  if (icaltime_is_utc(t)) z = icaltimezone_get_utc_timezone();
  else if (!t.is_date && t.zone) z = const_cast<icaltimezone*>(t.zone);
  else z = native(localZone());
  if (!z) z = icaltimezone_get_utc_timezone();
  t.zone = nullptr;
  return static_cast<Instant>(icaltime_as_timet_with_zone(t, z));
}

// An empty WriteZone stands for UTC. Dates, floating times and times whose TZID was not resolved
// are all written in the local zone.
WriteZone WriteZone::of(const TimeValue& value) {
  if (value.isUtc()) return WriteZone{};
  if (!value.isDate() && value.zone) return WriteZone{value.zone, value.tzid};
  return local();
}

WriteZone WriteZone::local() {
  ICalTimezone* zone = localZone();
  if (!zone || zone == i_cal_timezone_get_utc_timezone()) return WriteZone{};
  return WriteZone{zone, localZoneName()};
}

// Gives a property that the caller owns until it is added to a component. A date is the local date
// of `at`, whatever `zone` says. A time is written on the zone's clock with its TZID, or in UTC
// when there is no zone: 07:00 UTC becomes 09:00 with the TZID of a zone two hours ahead.
icalproperty* timeProperty(icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone) {
  icaltimetype t;
  if (isDate) {
    t = wallOf(at, native(localZone()));
    t.hour = t.minute = t.second = 0;
    t.is_date = 1;
  } else {
    t = wallOf(at, native(zone.zone));
    if (!zone.zone) t.zone = icaltimezone_get_utc_timezone();
  }
  icalproperty* p = icalproperty_new(kind);
  icalproperty_set_value(p, isDate ? icalvalue_new_date(t) : icalvalue_new_datetime(t));
  if (!isDate && zone.zone) icalproperty_add_parameter(p, icalparameter_new_tzid(zone.tzid.c_str()));
  return p;
}

void setTime(icalcomponent* event, icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone) {
  removeProperties(event, kind);
  icalcomponent_add_property(event, timeProperty(kind, at, isDate, zone));
}

namespace {

// The dates an all-day span is written with, counted as whole days from the start's.
std::pair<icaltimetype, icaltimetype> daysOf(Instant start, Instant end) {
  icaltimezone* local = native(localZone());
  icaltimetype first = wallOf(start, local);
  // The written end is exclusive, so the last day is the one holding the moment just before `end`.
  // From midnight of the 3rd to midnight of the 5th the last day is the 4th and DTEND the 5th; an
  // end at 10:00 on the 5th gives the 6th.
  icaltimetype last = wallOf(std::max(end, start) - 0.001, local);
  first.hour = first.minute = first.second = last.hour = last.minute = last.second = 0;
  first.is_date = last.is_date = 1;
  icaltimetype after = icaltime_add(last, icaldurationtype_from_int(static_cast<int>(kDaySeconds)));
  // An empty span at midnight puts `last` on the day before `first`; the event still gets one
  // whole day.
  if (icaltime_compare_date_only(after, first) <= 0) after = icaltime_add(first, icaldurationtype_from_int(86'400));
  after.is_date = 1;
  return {first, after};
}

}  // namespace

// Checks the years as they would be written, not only the instants: 23:00 UTC on 31 December
// already falls in the next year on a clock two hours ahead, and an all-day end is written as the
// day after the last.
std::optional<Error> refusalOfSpan(Instant start, Instant end, bool allDay, const WriteZone& startZone,
                                   const WriteZone& endZone) {
  // First: the wall clock of an instant beyond them is not even computed right.
  if (auto refusal = refusalOfInstants(start, end)) return refusal;
  icaltimetype first, last;
  if (allDay) {
    std::tie(first, last) = daysOf(start, end);
  } else {
    first = wallOf(start, native(startZone.zone));
    last = wallOf(end, native(endZone.zone));
  }
  if (!writableYear(first.year)) return kStartOutOfRange;
  if (!writableYear(last.year)) return kEndOutOfRange;
  return std::nullopt;
}

std::optional<Error> setSpan(icalcomponent* event, Instant start, Instant end, bool allDay,
                             const WriteZone& startZone, const WriteZone& endZone) {
  // Asked before anything is removed, so a refused event keeps its old times.
  if (auto refusal = refusalOfSpan(start, end, allDay, startZone, endZone)) return refusal;
  // An event may carry DTEND or DURATION, not both, and DTEND is written below.
  removeProperties(event, ICAL_DURATION_PROPERTY);
  if (!allDay) {
    setTime(event, ICAL_DTSTART_PROPERTY, start, false, startZone);
    setTime(event, ICAL_DTEND_PROPERTY, end, false, endZone);
    return std::nullopt;
  }
  const auto [first, after] = daysOf(start, end);
  removeProperties(event, ICAL_DTSTART_PROPERTY);
  removeProperties(event, ICAL_DTEND_PROPERTY);
  icalproperty* dtstart = icalproperty_new(ICAL_DTSTART_PROPERTY);
  icalproperty_set_value(dtstart, icalvalue_new_date(first));
  icalproperty* dtend = icalproperty_new(ICAL_DTEND_PROPERTY);
  icalproperty_set_value(dtend, icalvalue_new_date(after));
  icalcomponent_add_property(event, dtstart);
  icalcomponent_add_property(event, dtend);
  return std::nullopt;
}

void setText(icalcomponent* event, icalproperty_kind kind, const std::optional<std::string>& value) {
  removeProperties(event, kind);
  if (!value) return;
  icalproperty* p = icalproperty_new(kind);
  icalendar::setTextOf(p, kind, *value);
  icalcomponent_add_property(event, p);
}

void setRules(icalcomponent* event, const std::vector<RecurrenceRule>& rules) {
  icalendar::setRules(event, rules, INT32_MAX);
}

void touch(icalcomponent* event, bool significant) {
  // Read once, so that DTSTAMP and LAST-MODIFIED agree.
  const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
  removeProperties(event, ICAL_DTSTAMP_PROPERTY);
  icalcomponent_add_property(event, icalproperty_new_dtstamp(now));
  removeProperties(event, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(event, icalproperty_new_lastmodified(now));
  if (significant) {
    icalproperty* p = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY);
    // A missing SEQUENCE counts as 0, so the first significant change writes 1.
    if (p) icalproperty_set_sequence(p, icalproperty_get_sequence(p) + 1);
    else icalcomponent_add_property(event, icalproperty_new_sequence(1));
  }
}

// Works in two passes, because removing a property during the walk would disturb the component's
// own iterator. `drop` is asked about each property while all are still in place; without it every
// one of the kind goes. Removed properties are freed, so pointers to them must not be used
// afterwards.
void removeProperties(icalcomponent* event, icalproperty_kind kind, const std::function<bool(icalproperty*)>& drop) {
  std::vector<icalproperty*> doomed;
  for (icalproperty* p = icalcomponent_get_first_property(event, kind); p;
       p = icalcomponent_get_next_property(event, kind))
    if (!drop || drop(p)) doomed.push_back(p);
  for (icalproperty* p : doomed) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
}

// Leaves the start and end unset: only whether DTSTART is a date is taken from the times.
// `attendees` stays unset, rather than empty, when there are none.
Event fieldsOf(icalcomponent* c, const std::vector<std::string>& emails) {
  Event e;
  e.title = icalendar::textOf(c, ICAL_SUMMARY_PROPERTY);
  e.location = icalendar::textOf(c, ICAL_LOCATION_PROPERTY);
  e.notes = icalendar::textOf(c, ICAL_DESCRIPTION_PROPERTY);
  e.url = icalendar::textOf(c, ICAL_URL_PROPERTY);
  e.status = icalendar::statusOf(c);
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY)) {
    const icaltimetype start = icalproperty_get_dtstart(p);
    e.allDay = start.is_date;
  }
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY))
    e.recurrenceRules.push_back(icalendar::ruleOf(icalproperty_get_rrule(p)));
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY)) {
    if (!e.attendees) e.attendees.emplace();
    e.attendees->push_back(participantOf(p, icalproperty_get_attendee(p), emails));
  }
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY))
    e.organizer = participantOf(p, icalproperty_get_organizer(p), emails);
  return e;
}

// The properties that shape the series, as text in a fixed order of kinds, so edits to titles or
// notes do not alter it. Within one kind the component's own order is kept.
std::string recurrenceOf(icalcomponent* event) {
  std::string out = "BEGIN:VEVENT\r\n";
  for (icalproperty_kind kind : {ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_DURATION_PROPERTY, ICAL_RRULE_PROPERTY,
                                 ICAL_RDATE_PROPERTY, ICAL_EXRULE_PROPERTY, ICAL_EXDATE_PROPERTY})
    for (icalproperty* p = icalcomponent_get_first_property(event, kind); p;
         p = icalcomponent_get_next_property(event, kind))
      out += icalproperty_as_ical_string(p);  // libical's ring buffer: copied at once
  out += "END:VEVENT\r\n";
  return out;
}

// Empty when the component has no UID.
std::string uidOf(icalcomponent* event) {
  icalproperty* p = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY);
  const char* uid = p ? icalproperty_get_uid(p) : nullptr;
  return uid ? uid : "";
}

std::string newUid() { return icalendar::newUid(icalendar::UidCase::lower); }

}  // namespace tolve::eds

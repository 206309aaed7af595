/*
 * Edits an event inside a libical calendar tree: finds its components by UID, writes their times,
 * texts, rules and stamps, and turns the tree back into text. A time arrives as an Instant;
 * valueAt turns it into a wall time in a WriteZone, setZoneParameter names that zone on the
 * property, and setTime sees that the calendar defines it. setSpan asks refusalOfSpan before it
 * changes anything. Component pointers returned by the finders are borrowed from the calendar and
 * last no longer than it. Functions that touch the tree take proof of the libical lock, directly
 * or through FileZones.
 */
#include "platform/vdir/ics/ics_edit.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "calendar/save_rules.h"
#include "platform/icalendar/ical_values.h"
#include "platform/icalendar/uid.h"
#include "platform/vdir/ics/ics_reader.h"
#include "platform/vdir/zones/zone_cache.h"

namespace tolve::vdir {

// Falls back to UTC when the local zone has no name or systemZone finds nothing under it. UTC goes
// with an empty tzid, because a UTC value carries no TZID parameter.
WriteZone localWriteZone(const ical::Held& held) {
  if (std::optional<std::string> name = localZoneName(held)) {
    if (std::optional<Zone> zone = systemZone(*name, held)) {
      if (zone->kind == Zone::Kind::utc) return WriteZone{Zone::utc(), ""};
      return WriteZone{*zone, zoneName(*zone)};
    }
  }
  return WriteZone{Zone::utc(), ""};
}

// Checks in the same order as icsTimeOf: date, then UTC, then TZID. A date has no zone of its own,
// so a timed value that replaces it gets the local one.
WriteZone writeZoneOf(icalproperty* property, FileZones& zones) {
  if (!property) return localWriteZone(zones.held());
  icalvalue* value = icalproperty_get_value(property);
  if (!value) return localWriteZone(zones.held());
  const icaltimetype t = icalvalue_get_datetime(value);
  if (t.is_date) return localWriteZone(zones.held());
  if (icaltime_is_utc(t)) return WriteZone{Zone::utc(), ""};
  icalparameter* param = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  const char* tzid = param ? icalparameter_get_tzid(param) : nullptr;
  if (tzid && *tzid) {
    // Keeps the file's own TZID text instead of zoneName's, so that ensureTimezone matches the
    // VTIMEZONE the file already has under that name.
    if (std::optional<Zone> zone = zones.find(tzid)) return WriteZone{*zone, tzid};
  }
  return WriteZone{Zone::floating(), ""};  // floating stays floating
}

// RFC 5545 requires VERSION and PRODID in a calendar. Added properties belong to the calendar, and
// the caller owns the calendar.
ical::ComponentPtr newCalendar(const ical::Held&) {
  ical::ComponentPtr calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_prodid("-//tolve//tolve-helper//EN"));
  return calendar;
}

std::string newUid() { return icalendar::newUid(icalendar::UidCase::upper); }

// Returns master and overrides alike, in file order. The UIDs compared have gone through uidOf, so
// `uid` must have no blanks around it; an empty `uid` selects the events without one, as
// readSeries does.
std::vector<icalcomponent*> eventsOf(icalcomponent* calendar, const std::string& uid, const ical::Held& held) {
  std::vector<icalcomponent*> out;
  for (icalcompiter it = icalcomponent_begin_component(calendar, ICAL_VEVENT_COMPONENT); icalcompiter_deref(&it);
       icalcompiter_next(&it)) {
    icalcomponent* c = icalcompiter_deref(&it);
    if (uidOf(c, held) == uid) out.push_back(c);
  }
  return out;
}

// The first event of the UID with a DTSTART and no RECURRENCE-ID; null when the file holds nothing
// but overrides.
icalcomponent* masterOf(icalcomponent* calendar, const std::string& uid, const ical::Held& held) {
  for (icalcomponent* c : eventsOf(calendar, uid, held))
    if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) &&
        icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY))
      return c;
  return nullptr;
}

namespace {

// Without a master the answer is false, and the slots are then worked out as for a timed series.
bool isDateSeries(icalcomponent* calendar, const std::string& uid, const ical::Held& held) {
  icalcomponent* master = masterOf(calendar, uid, held);
  return master && icalproperty_get_dtstart(icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY)).is_date;
}

}  // namespace

// Must stay in step with overridesOf: both pass the RECURRENCE-ID through replacedSlot with the
// same date flag, so a slot from here finds its override there.
Instant overrideSlot(icalcomponent* calendar, const std::string& uid, icalproperty* rid, FileZones& zones) {
  return replacedSlot(icsTimeOf(rid, icalproperty_get_recurrenceid(rid), zones), isDateSeries(calendar, uid, zones.held()));
}

std::vector<icalcomponent*> overridesOf(icalcomponent* calendar, const std::string& uid, Instant occurrence,
                                        FileZones& zones) {
  std::vector<icalcomponent*> out;
  // Worked out once before the loop, since each call walks all the calendar's events to find the
  // master.
  const bool dateSeries = isDateSeries(calendar, uid, zones.held());
  for (icalcomponent* c : eventsOf(calendar, uid, zones.held())) {
    icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
    if (rid && replacedSlot(icsTimeOf(rid, icalproperty_get_recurrenceid(rid), zones), dateSeries) == occurrence)
      out.push_back(c);
  }
  return out;
}

// Several overrides can name the same occurrence; the highest SEQUENCE wins, and a missing one
// counts as 0.
icalcomponent* overrideOf(icalcomponent* calendar, const std::string& uid, Instant occurrence, FileZones& zones) {
  icalcomponent* shown = nullptr;
  int shownSequence = 0;
  for (icalcomponent* c : overridesOf(calendar, uid, occurrence, zones)) {
    icalproperty* p = icalcomponent_get_first_property(c, ICAL_SEQUENCE_PROPERTY);
    const int sequence = p ? icalproperty_get_sequence(p) : 0;
    // With >= the later component wins a tie: sequences 2, 3, 3 give the third component.
    if (!shown || sequence >= shownSequence) shown = c, shownSequence = sequence;
  }
  return shown;
}

namespace {

// For a date, `at` is read as floating time and cut to midnight, so `zone` plays no part.
icaltimetype valueAt(Instant at, bool isDate, const WriteZone& zone, const ical::Held&) {
  if (isDate) {
    const WallTime wall = toWall(at, Zone::floating());
    return icalOf(midnightOf(wall), true);
  }
  icaltimetype t = icalOf(toWall(at, zone.zone), false);
  // Marks the value as UTC so that it is written with a trailing Z; without the mark it would read
  // back as floating.
  if (zone.zone.kind == Zone::Kind::utc) t = icaltime_set_timezone(&t, icaltimezone_get_utc_timezone());
  return t;
}

// Old parameters go first: a stale TZID would move the new time, and a stale VALUE could
// contradict a switch between date and date-time. Just a zoned date-time gets a TZID back.
void setZoneParameter(icalproperty* p, bool isDate, const WriteZone& zone, const ical::Held&) {
  icalproperty_remove_parameter_by_kind(p, ICAL_TZID_PARAMETER);
  icalproperty_remove_parameter_by_kind(p, ICAL_VALUE_PARAMETER);
  if (!isDate && zone.zone.kind == Zone::Kind::zoned && !zone.tzid.empty())
    icalproperty_add_parameter(p, icalparameter_new_tzid(zone.tzid.c_str()));
}

// A VTIMEZONE that already has this TZID is left untouched, so repeated edits add no duplicates.
void ensureTimezone(icalcomponent* calendar, const WriteZone& zone, const ical::Held& held) {
  if (zone.zone.kind != Zone::Kind::zoned || zone.tzid.empty()) return;
  for (icalcompiter it = icalcomponent_begin_component(calendar, ICAL_VTIMEZONE_COMPONENT);
       icalcompiter_deref(&it); icalcompiter_next(&it)) {
    icalproperty* id = icalcomponent_get_first_property(icalcompiter_deref(&it), ICAL_TZID_PROPERTY);
    if (id && icalproperty_get_tzid(id) && zone.tzid == icalproperty_get_tzid(id)) return;
  }
  icalcomponent* definition = zoneDefinition(zone.zone, held);
  if (!definition) return;
  // The calendar takes ownership of what is added to it, so it gets a clone; the renaming below
  // then leaves the shared definition as it was.
  icalcomponent* copy = icalcomponent_new_clone(definition);
  // Write the plain name, not libical's prefixed one, so other tools find the zone.
  if (icalproperty* id = icalcomponent_get_first_property(copy, ICAL_TZID_PROPERTY))
    icalproperty_set_tzid(id, zone.tzid.c_str());
  icalcomponent_add_component(calendar, copy);
}

}  // namespace

// Returns a property with no parent, which the caller must add to a component or free; null for a
// kind not listed here. It adds no VTIMEZONE, unlike setTime.
icalproperty* timeProperty(icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone,
                           const ical::Held& held) {
  const icaltimetype t = valueAt(at, isDate, zone, held);
  icalproperty* p = nullptr;
  switch (kind) {
    case ICAL_EXDATE_PROPERTY: p = icalproperty_new_exdate(t); break;
    case ICAL_RECURRENCEID_PROPERTY: p = icalproperty_new_recurrenceid(t); break;
    case ICAL_DTSTART_PROPERTY: p = icalproperty_new_dtstart(t); break;
    case ICAL_DTEND_PROPERTY: p = icalproperty_new_dtend(t); break;
    default: return nullptr;
  }
  setZoneParameter(p, isDate, zone, held);
  return p;
}

// Expects DTSTART, DTEND or RECURRENCE-ID, the kinds the update branch can set. An existing
// property is changed in place, so its other parameters survive.
void setTime(icalcomponent* calendar, icalcomponent* event, icalproperty_kind kind, Instant at, bool isDate,
             const WriteZone& zone, const ical::Held& held) {
  const icaltimetype t = valueAt(at, isDate, zone, held);
  icalproperty* p = icalcomponent_get_first_property(event, kind);
  if (!p) {
    p = timeProperty(kind, at, isDate, zone, held);
    icalcomponent_add_property(event, p);
  } else {
    if (kind == ICAL_DTSTART_PROPERTY) icalproperty_set_dtstart(p, t);
    else if (kind == ICAL_DTEND_PROPERTY) icalproperty_set_dtend(p, t);
    else if (kind == ICAL_RECURRENCEID_PROPERTY) icalproperty_set_recurrenceid(p, t);
    setZoneParameter(p, isDate, zone, held);
  }
  if (!isDate) ensureTimezone(calendar, zone, held);
}

namespace {

// The dates an all-day span is written with: DTSTART the local date of the start,
// DTEND the local date of (end - 1 ms) plus a day, at least a day after DTSTART.
std::pair<WallTime, WallTime> daysOf(Instant start, Instant end) {
  const WallTime startDay = midnightOf(toWall(start, Zone::floating()));
  // Taking off 1 ms keeps an end at midnight from counting the next day: from the 1st 00:00 to the
  // 3rd 00:00 gives the 2nd plus a day, so DTEND is the 3rd. An empty span on the 1st gives an end
  // equal to the start, and the next line moves it to the 2nd.
  WallTime endDay = midnightOf(toWall(std::max(end, start) - 0.001, Zone::floating())) + kDay;
  if (endDay <= startDay) endDay = startDay + kDay;
  return {startDay, endDay};
}

}  // namespace

// Judges the years as they will be written, in wall time: an instant close to New Year can fall in
// different years in different zones. For an all-day span the exclusive DTEND counts, so an event
// on 31 December is judged by the following year too.
std::optional<Error> refusalOfSpan(Instant start, Instant end, bool allDay, const WriteZone& startZone,
                                   const WriteZone& endZone) {
  if (auto refusal = refusalOfInstants(start, end)) return refusal;
  WallTime first = 0, last = 0;
  if (allDay) {
    std::tie(first, last) = daysOf(start, end);
  } else {
    first = toWall(start, startZone.zone);
    last = toWall(end, endZone.zone);
  }
  if (!writableYear(yearOf(first))) return kStartOutOfRange;
  if (!writableYear(yearOf(last))) return kEndOutOfRange;
  return std::nullopt;
}

std::optional<Error> setSpan(icalcomponent* calendar, icalcomponent* event, Instant start, Instant end,
                             bool allDay, const WriteZone& startZone, const WriteZone& endZone,
                             const ical::Held& held) {
  // Comes before any change, so a refused span leaves the event as it was.
  if (auto refusal = refusalOfSpan(start, end, allDay, startZone, endZone)) return refusal;
  // RFC 5545 forbids DURATION next to DTEND, which is written below in both cases.
  removeProperties(event, ICAL_DURATION_PROPERTY, [](icalproperty*) { return true; }, held);
  if (allDay) {
    const auto [startDay, endDay] = daysOf(start, end);
    // The days go through floating time both ways: valueAt turns the Instant back with the same
    // zone and gets the same date.
    setTime(calendar, event, ICAL_DTSTART_PROPERTY, toInstant(startDay, Zone::floating()), true, startZone, held);
    setTime(calendar, event, ICAL_DTEND_PROPERTY, toInstant(endDay, Zone::floating()), true, endZone, held);
    return std::nullopt;
  }
  setTime(calendar, event, ICAL_DTSTART_PROPERTY, start, false, startZone, held);
  setTime(calendar, event, ICAL_DTEND_PROPERTY, end, false, endZone, held);
  return std::nullopt;
}

// No value removes all properties of the kind, while an empty string still writes one. Setting
// changes the first property of the kind and leaves further ones alone.
void setText(icalcomponent* event, icalproperty_kind kind, const std::optional<std::string>& value,
             const ical::Held& held) {
  icalproperty* p = icalcomponent_get_first_property(event, kind);
  if (!value) {
    removeProperties(event, kind, [](icalproperty*) { return true; }, held);
    return;
  }
  if (!p) {
    p = icalproperty_new(kind);
    icalcomponent_add_property(event, p);
  }
  icalendar::setTextOf(p, kind, *value);
}

void setRules(icalcomponent* event, const std::vector<RecurrenceRule>& rules, const ical::Held&) {
  icalendar::setRules(event, rules, 1 << 30);
}

// One clock reading serves both stamps, so DTSTAMP and LAST-MODIFIED agree. A significant change
// raises SEQUENCE by one, from 4 to 5 for example; a missing one counts as 0 and becomes 1.
void touch(icalcomponent* event, bool significant, const ical::Held&) {
  const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DTSTAMP_PROPERTY)) icalproperty_set_dtstamp(p, now);
  else icalcomponent_add_property(event, icalproperty_new_dtstamp(now));
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_LASTMODIFIED_PROPERTY))
    icalproperty_set_lastmodified(p, now);
  else icalcomponent_add_property(event, icalproperty_new_lastmodified(now));
  if (significant) {
    icalproperty* p = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY);
    if (p) icalproperty_set_sequence(p, icalproperty_get_sequence(p) + 1);
    else icalcomponent_add_property(event, icalproperty_new_sequence(1));
  }
}

void setUid(icalcomponent* event, const std::string& uid, const ical::Held&) {
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY)) icalproperty_set_uid(p, uid.c_str());
  else icalcomponent_add_property(event, icalproperty_new_uid(uid.c_str()));
}

// Gives a copied event a history of its own. The old CREATED and SEQUENCE are removed first, so
// that none is left beside the new ones.
void startAfresh(icalcomponent* event, const ical::Held& held) {
  for (icalproperty_kind kind : {ICAL_CREATED_PROPERTY, ICAL_SEQUENCE_PROPERTY})
    removeProperties(event, kind, [](icalproperty*) { return true; }, held);
  icalcomponent_add_property(event,
                             icalproperty_new_created(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
  icalcomponent_add_property(event, icalproperty_new_sequence(0));
  // Not significant, or touch would raise the SEQUENCE just written from 0 to 1.
  touch(event, false, held);
}

// The _r call returns a buffer the caller must free, which take does after copying it.
std::string serialize(icalcomponent* root, const ical::Held&) { return ical::take(icalcomponent_as_ical_string_r(root)); }

// Copies clones, so `from` keeps its own definitions. A TZID that `to` already has is skipped,
// even if the two definitions differ.
void copyTimezones(icalcomponent* from, icalcomponent* to, const ical::Held&) {
  std::vector<std::string> present;
  for (icalcompiter it = icalcomponent_begin_component(to, ICAL_VTIMEZONE_COMPONENT); icalcompiter_deref(&it);
       icalcompiter_next(&it)) {
    icalproperty* id = icalcomponent_get_first_property(icalcompiter_deref(&it), ICAL_TZID_PROPERTY);
    if (id && icalproperty_get_tzid(id)) present.push_back(icalproperty_get_tzid(id));
  }
  for (icalcompiter it = icalcomponent_begin_component(from, ICAL_VTIMEZONE_COMPONENT); icalcompiter_deref(&it);
       icalcompiter_next(&it)) {
    icalcomponent* vtz = icalcompiter_deref(&it);
    icalproperty* id = icalcomponent_get_first_property(vtz, ICAL_TZID_PROPERTY);
    const std::string tzid = id && icalproperty_get_tzid(id) ? icalproperty_get_tzid(id) : "";
    if (std::find(present.begin(), present.end(), tzid) != present.end()) continue;
    icalcomponent_add_component(to, icalcomponent_new_clone(vtz));
    // Recorded at once, so a second definition of the same TZID in `from` is not copied either.
    present.push_back(tzid);
  }
}

}  // namespace tolve::vdir

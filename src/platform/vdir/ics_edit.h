#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/ical.h"
#include "platform/vdir/file_zones.h"
#include "platform/vdir/ics_series.h"

namespace tolve::vdir {

// How time values of one property are written: in `zone`, with `tzid` as the TZID
// parameter for zoned values (the text the file already used, or a plain IANA name).
struct WriteZone {
  Zone zone;
  std::string tzid;
};

// The local zone under its plain IANA name, else UTC (new timed values).
WriteZone localWriteZone(const ical::Held& held);

// The zone an existing time property is written in; floating/date values give the
// local zone as new values would. (Functions that take a FileZones have the libical
// lock's proof from it.)
WriteZone writeZoneOf(icalproperty* property, FileZones& zones);

// Sets the component's UID (creating it).
void setUid(icalcomponent* event, const std::string& uid, const ical::Held& held);

// A component of a new event, copied or not from an old one: created now, SEQUENCE 0,
// DTSTAMP and LAST-MODIFIED now.
void startAfresh(icalcomponent* event, const ical::Held& held);

// A new, empty VCALENDAR (VERSION, PRODID) and a fresh random UID.
ical::ComponentPtr newCalendar(const ical::Held& held);
std::string newUid();

// The VEVENTs of `uid`: its master, or its override for the slot at `occurrence` (of
// several, the one that shows: the higher SEQUENCE, else the later in the file), or
// every override for that slot, in file order. A `uid` of "" names the VEVENTs without
// a UID.
icalcomponent* masterOf(icalcomponent* calendar, const std::string& uid, const ical::Held& held);
icalcomponent* overrideOf(icalcomponent* calendar, const std::string& uid, Instant occurrence, FileZones& zones);
std::vector<icalcomponent*> overridesOf(icalcomponent* calendar, const std::string& uid, Instant occurrence,
                                        FileZones& zones);
std::vector<icalcomponent*> eventsOf(icalcomponent* calendar, const std::string& uid, const ical::Held& held);

// The slot the RECURRENCE-ID `rid` of an override of `uid` replaces (replacedSlot).
Instant overrideSlot(icalcomponent* calendar, const std::string& uid, icalproperty* rid, FileZones& zones);

// Sets a time property (creating it) to `at` in `zone`, or to the local date of
// `at` as a DATE. Embeds a VTIMEZONE in `calendar` for a plain IANA TZID it lacks.
void setTime(icalcomponent* calendar, icalcomponent* event, icalproperty_kind kind, Instant at, bool isDate,
             const WriteZone& zone, const ical::Held& held);

// The refusal of a span setSpan cannot write: a start or end beyond the store's
// instants, or written (the wall time in its zone; for an all-day span the dates,
// DTEND included) outside the years iCalendar text holds. None when it can.
std::optional<std::string> refusalOfSpan(Instant start, Instant end, bool allDay, const WriteZone& startZone,
                                         const WriteZone& endZone);

// DTSTART and DTEND (DURATION dropped) for a timed or an all-day span. Instead, when
// it cannot be written, its refusal (refusalOfSpan), and the event is left as it was.
[[nodiscard]] std::optional<std::string> setSpan(icalcomponent* calendar, icalcomponent* event, Instant start, Instant end, bool allDay,
             const WriteZone& startZone, const WriteZone& endZone, const ical::Held& held);

// A new property value of `kind` carrying a time (EXDATE, RECURRENCE-ID) written as
// `like` (DATE, zone, TZID) says.
icalproperty* timeProperty(icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone,
                           const ical::Held& held);

// SUMMARY, LOCATION, DESCRIPTION or URL; none removes it.
void setText(icalcomponent* event, icalproperty_kind kind, const std::optional<std::string>& value,
             const ical::Held& held);

// Replaces every RRULE with `rules`.
void setRules(icalcomponent* event, const std::vector<RecurrenceRule>& rules, const ical::Held& held);

// DTSTAMP and LAST-MODIFIED now; SEQUENCE up by one for a significant change.
void touch(icalcomponent* event, bool significant, const ical::Held& held);

// Removes every property of `kind` for which `drop` is true.
template <typename Pred>
void removeProperties(icalcomponent* event, icalproperty_kind kind, Pred drop, const ical::Held&) {
  std::vector<icalproperty*> doomed;
  for (icalproperty* p = icalcomponent_get_first_property(event, kind); p;
       p = icalcomponent_get_next_property(event, kind))
    if (drop(p)) doomed.push_back(p);
  for (icalproperty* p : doomed) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
}

// The file text of a component tree.
std::string serialize(icalcomponent* root, const ical::Held& held);

// Copies into `to` every VTIMEZONE of `from` whose TZID `to` lacks.
void copyTimezones(icalcomponent* from, icalcomponent* to, const ical::Held& held);

}  // namespace tolve::vdir

#pragma once

#include <libical/ical.h>

#include <optional>
#include <string>
#include <vector>

#include "records/event.h"

// The iCalendar values both calendar stores read and write alike (a property's text,
// STATUS, PARTSTAT, RRULE), in one place. Each store links its own libical (the vdir
// store the helper's, the EDS module the one EDS brings); these functions touch only
// the values given, none of libical's shared state, and the vdir store calls them
// with its libical lock held like every other libical call it makes.
namespace tolve::icalendar {

// The text of the first SUMMARY, LOCATION, DESCRIPTION or URL property of `c`; none
// when it has none (or for another kind).
std::optional<std::string> textOf(icalcomponent* c, icalproperty_kind kind);

// Sets the text of `p`, a SUMMARY, LOCATION, DESCRIPTION or URL property of `kind`
// (any other kind is left as it is).
void setTextOf(icalproperty* p, icalproperty_kind kind, const std::string& value);

// PARTSTAT of an ATTENDEE as the wire's participant status code: 1 NEEDS-ACTION to 7
// IN-PROCESS, 0 for none or another word.
int participantStatus(icalproperty* p);

// STATUS of an event.
EventStatus statusOf(icalcomponent* c);

// Whether `t` is a date or date-time a reader can use: not null, every field in range.
bool validTime(const icaltimetype& t);

// RRULE as the callers see it: sub-daily frequencies read as daily.
RecurrenceRule ruleOf(const icalrecurrencetype& recur);

// A rule as an RRULE value: frequency, interval (1 to 32767), the week days (1 Sunday
// to 7 Saturday, others left out) and a count of 1 to `maxCount`.
icalrecurrencetype recurrenceOf(const RecurrenceRule& rule, int maxCount);

// Replaces every RRULE of `event` with `rules`, as recurrenceOf writes them.
void setRules(icalcomponent* event, const std::vector<RecurrenceRule>& rules, int maxCount);

}  // namespace tolve::icalendar

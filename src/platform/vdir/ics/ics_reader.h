#pragma once

// Reading an .ics file into the series the index holds (ics_series.h).

#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/ical/ical.h"
#include "platform/vdir/ics/ics_series.h"
#include "platform/vdir/zones/zone_cache.h"
#include "platform/vdir/zones/zones_of_file.h"

namespace tolve::vdir {

// Parses a file's text; none when it holds no usable event (no VEVENT, no DTSTART
// anywhere). The file's VTIMEZONEs are read through the zone cache's blocks first.
// `trimmed`: `text` is already withoutUnreadLines of the file's.
std::optional<IcsSeries> parseSeries(const std::string& text, const ical::Held& held, bool trimmed = false);

// A file's text with only what parseSeries reads of it: of each VEVENT directly under
// a VCALENDAR, the properties the series is made of, without the components inside it
// (alarms), and participants' lines unfolded without the standard parameters nothing
// reads (CUTYPE, ROLE, RSVP); every other line as it is, byte for byte. The text
// as it is when its components do not nest plainly (an END that closes no BEGIN of its
// name, a folded BEGIN or END). Calls no libical: any thread may make it.
std::string withoutUnreadLines(const std::string& text);

// Parses a file's text into its component tree (null when libical finds none), with
// titles, locations and notes as written (keepWrittenBlanks).
ical::ComponentPtr parseText(const std::string& text, const ical::Held& held);

// The VCALENDAR of a parsed file (the root itself, or the first one under an XROOT).
icalcomponent* calendarOf(icalcomponent* root, const ical::Held& held);

// Reads the file's event from its VCALENDAR; `known` are definitions taken out of the
// text before parsing, in file order, looked up before any left in `calendar`.
std::optional<IcsSeries> readSeries(icalcomponent* calendar, const std::vector<ZoneDefinition>& known,
                                    const ical::Held& held);

// A component's UID, blanks around it dropped; "" when it has none. (libical trims raw
// blanks itself, but an escape that RFC 5545 does not define, "\ ", can make one.)
// A UID-based event identifier therefore never has a blank right after its calendar's.
std::string uidOf(icalcomponent* c, const ical::Held& held);

// Reads one DATE or DATE-TIME property value with its TZID resolved.
IcsTime icsTimeOf(icalproperty* property, icaltimetype value, FileZones& zones);

}  // namespace tolve::vdir

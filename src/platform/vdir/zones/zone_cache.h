#pragma once

// The process's one cache of time zones. Every zone found (a zone of tzdata by its
// name, a file's VTIMEZONE by its content) is read once and kept for the process's
// life, since times read from any file point at it (a Zone holds its address);
// lookups by TZID and the VTIMEZONE blocks of file texts are remembered too (the same
// few come with every file). The libical lock guards it: every function here takes
// its proof.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/vdir/ical/ical.h"
#include "platform/vdir/zones/zones.h"

namespace tolve::vdir {

// A zone of the system's zone database (tzdata, $TZDIR or /usr/share/zoneinfo) by its
// IANA name, also behind a registry prefix ("/mozilla.org/20070129_1/Europe/Berlin",
// "/freeassociation.sourceforge.net/Europe/Berlin"). UTC names give Zone::utc().
std::optional<Zone> tzdataZone(const std::string& tzid, const ical::Held& held);

// A zone for a name tzdata does not know as it stands: a zone name behind some other
// prefix ("mozilla.org/20050126_1/America/New_York"), else a Windows name
// ("W. Europe Standard Time") mapped to its IANA zone.
std::optional<Zone> otherNamedZone(const std::string& tzid, const ical::Held& held);

// tzdataZone, else otherNamedZone.
std::optional<Zone> systemZone(const std::string& name, const ical::Held& held);

// The zone a VTIMEZONE defines; identical definitions share one zone. None when the
// definition cannot be used (see VtimezoneZone): its TZID is then read as a name alone.
std::optional<Zone> definedZone(icalcomponent* vtimezone, const ical::Held& held);

// The zone a TZID names in a file whose VTIMEZONEs for it are `definitions` (in file
// order; usually one or none): tzdata first, since exporters embed definitions that
// cover only the years around the first occurrence (khal among them) and every major
// client reads zone names through tzdata; then the first usable definition; then
// other spellings and Windows names. None: floating, read in the local zone.
std::optional<Zone> zoneOfTzid(const std::string& tzid, std::span<icalcomponent* const> definitions,
                               const ical::Held& held);

// A time zone definition already resolved: its TZID and the zone it gives (none: read
// such times in the local zone).
using ZoneDefinition = std::pair<std::string, std::optional<Zone>>;

// The definition one VTIMEZONE block of a file's text gives, by its exact text; none
// when the block is not one VTIMEZONE with a TZID. Most files of a store carry the
// same few definitions, and libical's parser spent a third of its time on them.
std::optional<ZoneDefinition> blockDefinition(std::string_view block, const ical::Held& held);

}  // namespace tolve::vdir

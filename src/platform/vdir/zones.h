#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/store.h"
#include "platform/vdir/ical.h"
#include "platform/vdir/wall_time.h"

namespace tolve::vdir {

// A zone of the system's zone database; lives for the process.
struct SystemZone;
// A zone a file's VTIMEZONE defines; lives for the process.
struct DefinedZone;

// The zone a written time is read in. System and file zones live for the process.
struct Zone {
  enum class Kind { floating, utc, zoned };
  Kind kind = Kind::floating;
  // Zoned: exactly one of these.
  const DefinedZone* defined = nullptr;  // a file's VTIMEZONE
  const SystemZone* system = nullptr;    // a zone of tzdata

  static Zone floating() { return Zone{}; }
  static Zone utc() { return Zone{Kind::utc}; }
  bool operator==(const Zone&) const = default;
};

// Floating times read in the process's local zone (TZ as set now). Zones are
// immutable: no lock needed.
Instant toInstant(WallTime wall, const Zone& zone);
WallTime toWall(Instant instant, const Zone& zone);

// The zone a VTIMEZONE defines; identical definitions share one zone. None when the
// definition cannot be used (see VtimezoneZone): its TZID is then read as a name alone.
// REQUIRES: ical::lock() held.
std::optional<Zone> zoneFromDefinition(icalcomponent* vtimezone);

// A zone of the system's zone database (tzdata, $TZDIR or /usr/share/zoneinfo) by its
// IANA name, also behind a registry prefix ("/mozilla.org/20070129_1/Europe/Berlin",
// "/freeassociation.sourceforge.net/Europe/Berlin"). UTC names give Zone::utc().
// REQUIRES: ical::lock() held (it guards the cache).
std::optional<Zone> tzdataZone(const std::string& tzid);

// A zone for a name tzdata does not know as it stands: a zone name behind some other
// prefix ("mozilla.org/20050126_1/America/New_York"), else a Windows name
// ("W. Europe Standard Time") mapped to its IANA zone. REQUIRES: ical::lock() held.
std::optional<Zone> otherNamedZone(const std::string& tzid);

// tzdataZone, else otherNamedZone. REQUIRES: ical::lock() held.
std::optional<Zone> systemZone(const std::string& name);

// The plain IANA name of a zoned Zone ("Europe/Berlin"), without library prefix, or
// the TZID of its definition.
std::string zoneName(const Zone& zone);

// A VTIMEZONE for a zoned Zone, owned by the zone (none when libical has none for a
// system zone's name). REQUIRES: ical::lock() held.
icalcomponent* zoneDefinition(const Zone& zone);

// The IANA name of the process's local zone: TZ (a leading ":" allowed), else
// /etc/timezone, else the target of /etc/localtime; none when nothing names one.
// REQUIRES: ical::lock() held (it looks the name up with systemZone).
std::optional<std::string> localZoneName();

// A key that changes whenever floating times would convert differently (TZ changed).
std::string localZoneKey();

}  // namespace tolve::vdir

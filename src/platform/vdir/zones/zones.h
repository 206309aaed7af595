#pragma once

// The zones written times are read in, and conversions between wall-clock times and
// instants. Where zones come from: zone_cache.h.

#include <optional>
#include <string>

#include "calendar/store.h"
#include "platform/vdir/ical/ical.h"
#include "platform/vdir/zones/zone_tzif.h"
#include "platform/vdir/zones/zone_vtimezone.h"
#include "platform/vdir/zones/zone_wall_time.h"

namespace tolve::vdir {

// A zone of the system's zone database (tzdata).
struct SystemZone {
  std::string name;
  TzifZone data;
};

// A zone a file's VTIMEZONE defines.
struct DefinedZone {
  std::string tzid;
  ical::ComponentPtr definition;  // as the file wrote it, for files written in the zone
  VtimezoneZone data;
};

// The zone a written time is read in. System and defined zones live for the process
// (zone_cache.h), so a Zone may be kept anywhere.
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

// The plain IANA name of a zoned Zone ("Europe/Berlin"), without library prefix, or
// the TZID of its definition.
std::string zoneName(const Zone& zone);

// A VTIMEZONE for a zoned Zone, owned by the zone or by libical (none when libical has
// none for a system zone's name).
icalcomponent* zoneDefinition(const Zone& zone, const ical::Held& held);

// The IANA name of the process's local zone: TZ (a leading ":" allowed), else
// /etc/timezone, else the target of /etc/localtime; none when nothing names one.
std::optional<std::string> localZoneName(const ical::Held& held);

// A key that changes whenever floating times would convert differently (TZ changed).
std::string localZoneKey();

}  // namespace tolve::vdir

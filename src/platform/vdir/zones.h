#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/store.h"
#include "platform/vdir/ical.h"

namespace tolve::vdir {

// A wall-clock date-time: its fields counted as seconds since 1970-01-01T00:00:00,
// as if they were UTC. Dates are their midnight.
using WallTime = int64_t;

constexpr int64_t kDay = 86400;

// The zone a written time is read in. Built-in and file zones live for the process.
struct Zone {
  enum class Kind { floating, utc, zoned };
  Kind kind = Kind::floating;
  icaltimezone* tz = nullptr;  // only for zoned

  static Zone floating() { return Zone{}; }
  static Zone utc() { return Zone{Kind::utc, nullptr}; }
  bool operator==(const Zone&) const = default;
};

WallTime wallOf(const icaltimetype& time);
// REQUIRES: ical::lock() held (libical builds the value).
icaltimetype icalOf(WallTime wall, bool isDate);

// Floating times read in the process's local zone (TZ as set now). Zoned ones need
// ical::lock() held.
Instant toInstant(WallTime wall, const Zone& zone);
WallTime toWall(Instant instant, const Zone& zone);

// Days since 1970-01-01 of a civil date, and back.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// The zone a VTIMEZONE defines; identical definitions share one zone.
// REQUIRES: ical::lock() held.
std::optional<Zone> zoneFromDefinition(icalcomponent* vtimezone);

// A zone of the system's database by IANA name, by a prefixed TZID
// ("/freeassociation.sourceforge.net/Europe/Berlin") or by Windows name
// ("W. Europe Standard Time"). REQUIRES: ical::lock() held.
std::optional<Zone> systemZone(const std::string& name);

// The plain IANA name of a system zone ("Europe/Berlin"), without library prefix.
std::string zoneName(icaltimezone* tz);

// The IANA name of the process's local zone: TZ (a leading ":" allowed), else
// /etc/timezone, else the target of /etc/localtime; none when nothing names one.
std::optional<std::string> localZoneName();

// A key that changes whenever floating times would convert differently (TZ changed).
std::string localZoneKey();

}  // namespace tolve::vdir

/*
 * Converts between wall-clock times and instants by the kind of zone: UTC leaves the number of
 * seconds alone, floating times go through the C library's local zone, and zoned ones through a
 * system or file-defined zone's offsets. The other functions give a zone's name or definition, or
 * identify the process's local zone. Nothing is cached here, so floating results follow the
 * process's TZ.
 */
#include "platform/vdir/zones/zones.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/icalendar/local_zone.h"
#include "platform/vdir/zones/zone_cache.h"

namespace tolve::vdir {

namespace {

Instant localInstant(WallTime wall) {
  const icaltimetype t = icalOf(clampWall(wall), false);
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // Negative makes mktime work out whether daylight saving time applies; a fixed 0 would shift
  // summer times in zones that have it.
  tm.tm_isdst = -1;
  const time_t result = std::mktime(&tm);
  // mktime cannot say -1 apart from failure; a failure reads the time as UTC.
  if (result == static_cast<time_t>(-1) && wall != -1) return static_cast<Instant>(wall);
  return static_cast<Instant>(result);
}

}  // namespace

Instant toInstant(WallTime wall, const Zone& zone) {
  switch (zone.kind) {
    case Zone::Kind::utc:
      return static_cast<Instant>(wall);
    case Zone::Kind::floating:
      return localInstant(wall);
    case Zone::Kind::zoned:
      // A zoned Zone must have one pointer set: without `system`, `defined` is dereferenced.
      if (zone.system) return static_cast<Instant>(zone.system->data.instantOf(clampWall(wall)));
      return static_cast<Instant>(zone.defined->data.instantOf(clampWall(wall)));
  }
  return static_cast<Instant>(wall);
}

WallTime toWall(Instant instant, const Zone& zone) {
  // Floor rather than a plain cast, so that a fraction before the epoch stays in its own second:
  // -0.5 gives -1, not 0.
  const WallTime seconds = static_cast<WallTime>(std::floor(clampToStoreYears(instant)));
  switch (zone.kind) {
    case Zone::Kind::utc:
      return seconds;
    case Zone::Kind::floating: {
      const time_t t = static_cast<time_t>(seconds);
      struct tm tm {};
      if (!localtime_r(&t, &tm)) return seconds;
      const std::chrono::year_month_day date{std::chrono::year(tm.tm_year + 1900),
                                             std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                             std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
      return dayNumber(date) * kDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    }
    case Zone::Kind::zoned:
      // The offset is looked up by instant, so no skipped or repeated time needs settling in this
      // direction.
      if (zone.system) return seconds + zone.system->data.offsetAt(seconds);
      return seconds + zone.defined->data.offsetAt(seconds);
  }
  return seconds;
}

std::string zoneName(const Zone& zone) {
  if (zone.system) return zone.system->name;
  if (zone.defined) return zone.defined->tzid;
  // Floating and UTC zones, which set neither pointer, have an empty name.
  return {};
}

icalcomponent* zoneDefinition(const Zone& zone, const ical::Held&) {
  if (zone.defined) return zone.defined->definition.get();
  if (!zone.system) return nullptr;
  // libical's own definition of the name (it reads the same database); readers that
  // know the name, as every major one does, go by the name instead.
  icaltimezone* builtin = icaltimezone_get_builtin_timezone(zone.system->name.c_str());
  return builtin ? icaltimezone_get_component(builtin) : nullptr;
}

std::optional<std::string> localZoneName(const ical::Held& held) {
  return icalendar::localZoneName([&held](const std::string& name) { return systemZone(name, held).has_value(); });
}

std::string localZoneKey() {
  const char* tz = std::getenv("TZ");
  // The "=" keeps a set TZ apart from none: an empty TZ gives "=", and one that reads "unset"
  // gives "=unset".
  return tz ? std::string("=") + tz : std::string("unset");
}

}  // namespace tolve::vdir

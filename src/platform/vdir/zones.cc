#include "platform/vdir/zones.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/vdir/tzif.h"
#include "platform/vdir/vdir_tree.h"
#include "platform/vdir/vtimezone.h"

namespace tolve::vdir {

struct SystemZone {
  std::string name;
  TzifZone data;
};

struct DefinedZone {
  std::string tzid;
  ical::ComponentPtr definition;  // as the file wrote it, for files written in the zone
  VtimezoneZone data;
};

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
  // A negative value makes mktime work out itself whether daylight saving applies; 0 would read
  // summer times as standard time, an hour off in most zones.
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
      if (zone.system) return static_cast<Instant>(zone.system->data.instantOf(clampWall(wall)));
      return static_cast<Instant>(zone.defined->data.instantOf(clampWall(wall)));
  }
  return static_cast<Instant>(wall);
}

WallTime toWall(Instant instant, const Zone& zone) {
  // Floor, not truncation, keeps instants before 1970 in the right second: -0.5 becomes -1, where
  // a plain cast would give 0.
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
      // The local date and time are put back together as if they were UTC, which is the form a
      // WallTime has for every kind of zone.
      return dayNumber(date) * kDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    }
    case Zone::Kind::zoned:
      if (zone.system) return seconds + zone.system->data.offsetAt(seconds);
      return seconds + zone.defined->data.offsetAt(seconds);
  }
  return seconds;
}

namespace {

template <typename T>
void appendRaw(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A BY list up to its end marker.
template <size_t N>
void appendList(std::string& out, const short (&list)[N]) {
  size_t n = 0;
  while (n < N && list[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
  appendRaw(out, n);
  out.append(reinterpret_cast<const char*>(list), n * sizeof(short));
}

void appendTime(std::string& out, const icaltimetype& t) {
  for (int field : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.is_date, icaltime_is_utc(t)})
    appendRaw(out, field);
}

// Everything a property of a VTIMEZONE says, as bytes; cheaper than libical's text
// form, which showed in the time of a first query over thousands of files.
void appendProperty(std::string& out, icalproperty* p) {
  appendRaw(out, icalproperty_isa(p));
  icalvalue* v = icalproperty_get_value(p);
  if (!v || icalproperty_count_parameters(p) > 0) {
    out += ical::take(icalproperty_as_ical_string_r(p));
    return;
  }
  switch (icalvalue_isa(v)) {
    case ICAL_UTCOFFSET_VALUE:
      appendRaw(out, icalvalue_get_utcoffset(v));
      break;
    case ICAL_DATETIME_VALUE:
    case ICAL_DATE_VALUE:
      appendTime(out, icalvalue_get_datetime(v));
      break;
    case ICAL_DATETIMEPERIOD_VALUE: {
      const icaldatetimeperiodtype d = icalvalue_get_datetimeperiod(v);
      appendTime(out, d.time);
      appendTime(out, d.period.start);
      appendTime(out, d.period.end);
      appendRaw(out, icaldurationtype_as_int(d.period.duration));
      break;
    }
    case ICAL_RECUR_VALUE: {
      const icalrecurrencetype r = icalvalue_get_recur(v);
      for (int field : {static_cast<int>(r.freq), r.count, static_cast<int>(r.interval),
                        static_cast<int>(r.week_start), static_cast<int>(r.skip)})
        appendRaw(out, field);
      appendTime(out, r.until);
      appendList(out, r.by_second);
      appendList(out, r.by_minute);
      appendList(out, r.by_hour);
      appendList(out, r.by_day);
      appendList(out, r.by_month_day);
      appendList(out, r.by_year_day);
      appendList(out, r.by_week_no);
      appendList(out, r.by_month);
      appendList(out, r.by_set_pos);
      if (r.rscale) out += r.rscale;
      break;
    }
    default:
      out += ical::take(icalvalue_as_ical_string_r(v));
      break;
  }
  out += '\n';
}

void appendComponent(std::string& out, icalcomponent* c) {
  appendRaw(out, icalcomponent_isa(c));
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY))
    appendProperty(out, p);
  // External iterators: the component's own one may be in use by the caller.
  for (icalcompiter it = icalcomponent_begin_component(c, ICAL_ANY_COMPONENT); icalcompiter_deref(&it);
       icalcompiter_next(&it))
    appendComponent(out, icalcompiter_deref(&it));
  out += '\0';
}

}  // namespace

std::optional<Zone> zoneFromDefinition(icalcomponent* vtimezone) {
  // Definitions are few and small; they stay for the process so that times read
  // from any file may point at them.
  // Never destroyed, so the zones stay reachable to the very end.
  static auto& byText = *new std::map<std::string, std::unique_ptr<DefinedZone>>;
  std::string text;
  appendComponent(text, vtimezone);
  auto found = byText.find(text);
  if (found == byText.end()) {
    std::unique_ptr<DefinedZone> zone;
    if (std::optional<VtimezoneZone> data = VtimezoneZone::parse(vtimezone)) {
      icalproperty* id = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
      zone.reset(new DefinedZone{ical::copy(id ? icalproperty_get_tzid(id) : nullptr),
                                 ical::ComponentPtr(icalcomponent_new_clone(vtimezone)), std::move(*data)});
    }
    found = byText.emplace(std::move(text), std::move(zone)).first;
  }
  if (!found->second) return std::nullopt;
  return Zone{Zone::Kind::zoned, found->second.get()};
}

namespace {

bool isUtcName(const std::string& name) { return name == "UTC" || name == "Etc/UTC" || name == "GMT" || name == "Z"; }

// A name spelled as tzdata spells its zones: "/"-separated parts of letters, digits,
// "_", "-" and "+". Nothing else may reach the file system: no "..", no absolute path.
bool isTzdataName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;  // tzdata's longest is some 30
  size_t partStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == partStart) return false;
      partStart = i + 1;
      continue;
    }
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-' && c != '+') return false;
  }
  return true;
}

// Where the C library finds the zone database.
std::filesystem::path zoneDirectory() {
  const char* dir = std::getenv("TZDIR");
  if (dir && dir[0] == '/') return dir;
  return "/usr/share/zoneinfo";
}

// The zone of a tzdata name, read once; null when the database has no such zone.
// REQUIRES: ical::lock() held (it guards the table).
const SystemZone* loadSystemZone(const std::string& name) {
  if (!isTzdataName(name)) return nullptr;
  // Never destroyed: times read from any file may point at its zones to the very end.
  // Zones found are few (tzdata has some 600); names not found are kept up to a bound.
  static auto& zones = *new std::map<std::string, std::unique_ptr<SystemZone>>;
  static size_t misses = 0;
  auto found = zones.find(name);
  if (found != zones.end()) return found->second.get();
  std::optional<TzifZone> data;
  if (std::optional<std::string> bytes = readFile(zoneDirectory() / name, 1 << 20)) data = TzifZone::parse(*bytes);
  if (!data) {
    if (misses < 4096) {
      ++misses;
      zones.emplace(name, nullptr);
    }
    return nullptr;
  }
  auto zone = std::make_unique<SystemZone>(SystemZone{name, std::move(*data)});
  return zones.emplace(name, std::move(zone)).first->second.get();
}

std::optional<Zone> tzdataByName(const std::string& name) {
  if (isUtcName(name)) return Zone::utc();
  if (const SystemZone* zone = loadSystemZone(name)) return Zone{Zone::Kind::zoned, nullptr, zone};
  return std::nullopt;
}

// The zone named by some tail of `name` after a "/". Only tails short enough to be a
// zone name are tried, so a long name costs no more than a short one.
std::optional<Zone> tzdataByTail(const std::string& name) {
  constexpr size_t kLongestName = 128;
  const size_t from = name.size() > kLongestName + 1 ? name.size() - kLongestName - 1 : 0;
  for (size_t slash = name.find('/', from); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (std::optional<Zone> zone = tzdataByName(name.substr(slash + 1))) return zone;
  }
  return std::nullopt;
}

std::optional<Zone> windowsZone(const std::string& name) {
  icu::UnicodeString id;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(name), nullptr, id, status);
  if (U_FAILURE(status) || id.isEmpty()) return std::nullopt;
  std::string iana;
  id.toUTF8String(iana);
  if (iana == "Etc/GMT") return Zone::utc();
  return tzdataByName(iana);
}

// Lookups by TZID, remembered (the same few names come with every file).
// REQUIRES: ical::lock() held.
template <typename Find>
std::optional<Zone> remembered(std::map<std::string, std::optional<Zone>>& cache, const std::string& name,
                               Find find) {
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  std::optional<Zone> zone = find(name);
  if (cache.size() < 4096) cache.emplace(name, zone);
  return zone;
}

}  // namespace

std::optional<Zone> tzdataZone(const std::string& tzid) {
  static std::map<std::string, std::optional<Zone>> cache;
  return remembered(cache, tzid, [](const std::string& name) -> std::optional<Zone> {
    if (std::optional<Zone> zone = tzdataByName(name)) return zone;
    // RFC 5545: a leading "/" marks a name of some global registry, a prefix before
    // the zone's own name.
    if (!name.empty() && name[0] == '/') return tzdataByTail(name);
    return std::nullopt;
  });
}

std::optional<Zone> otherNamedZone(const std::string& tzid) {
  static std::map<std::string, std::optional<Zone>> cache;
  return remembered(cache, tzid, [](const std::string& name) -> std::optional<Zone> {
    if (!name.empty() && name[0] != '/') {
      if (std::optional<Zone> zone = tzdataByTail(name)) return zone;
    }
    return windowsZone(name);
  });
}

std::optional<Zone> systemZone(const std::string& name) {
  if (std::optional<Zone> zone = tzdataZone(name)) return zone;
  return otherNamedZone(name);
}

std::string zoneName(const Zone& zone) {
  if (zone.system) return zone.system->name;
  if (zone.defined) return zone.defined->tzid;
  return {};
}

icalcomponent* zoneDefinition(const Zone& zone) {
  if (zone.defined) return zone.defined->definition.get();
  if (!zone.system) return nullptr;
  // libical's own definition of the name (it reads the same database); readers that
  // know the name, as every major one does, go by the name instead.
  icaltimezone* builtin = icaltimezone_get_builtin_timezone(zone.system->name.c_str());
  return builtin ? icaltimezone_get_component(builtin) : nullptr;
}

namespace {

std::string trimmed(std::string s) {
  const char* space = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// The zone name within a path, taken after the last "zoneinfo/":
// "/usr/share/zoneinfo/posix/Europe/Berlin" gives "Europe/Berlin". A path without that marker
// gives an empty name, which named() turns into none.
std::string afterZoneinfo(const std::string& path) {
  const std::string marker = "zoneinfo/";
  size_t at = path.rfind(marker);
  if (at == std::string::npos) return {};
  std::string name = path.substr(at + marker.size());
  // tzdata's "posix/" and "right/" trees hold the same zones.
  for (const char* tree : {"posix/", "right/"})
    if (name.rfind(tree, 0) == 0) name.erase(0, std::char_traits<char>::length(tree));
  return name;
}

std::optional<std::string> named(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (!systemZone(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> localZoneName() {
  if (const char* tz = std::getenv("TZ")) {
    std::string name = tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (name.empty()) return std::string("UTC");
    if (name[0] == '/') name = afterZoneinfo(name);
    return named(name);
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    if (auto name = named(trimmed(line))) return name;
  }
  char target[4096];
  ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) return named(afterZoneinfo(std::string(target, static_cast<size_t>(n))));
  return std::nullopt;
}

// The "=" keeps a set TZ apart from an unset one: TZ holding "unset" gives "=unset", and an empty
// TZ gives "=".
std::string localZoneKey() {
  const char* tz = std::getenv("TZ");
  return tz ? std::string("=") + tz : std::string("unset");
}

}  // namespace tolve::vdir

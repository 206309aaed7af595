#include "platform/vdir/zones/zone_cache.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_map>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/vdir/files/file_read.h"
#include "platform/vdir/zones/zone_tzif.h"
#include "platform/vdir/zones/zone_vtimezone.h"

namespace tolve::vdir {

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

// Lookups remembered up to a bound, so that hostile files naming ever new zones cost
// little memory.
constexpr size_t kMostRemembered = 4096;
constexpr size_t kMostBlocks = 256;

// Every table of zones the process keeps. One object, never destroyed: the zones stay
// reachable to the very end.
class ZoneCache {
 public:
  static ZoneCache& instance(const ical::Held&) {
    static ZoneCache* const cache = new ZoneCache;
    return *cache;
  }

  // The zone of a tzdata name, read once; null when the database has no such zone.
  const SystemZone* systemZone(const std::string& name) {
    if (!isTzdataName(name)) return nullptr;
    auto found = systemZones_.find(name);
    if (found != systemZones_.end()) return found->second.get();
    std::optional<TzifZone> data;
    if (std::optional<std::string> bytes = readFile(zoneDirectory() / name, 1 << 20)) data = TzifZone::parse(*bytes);
    if (!data) {
      // Zones found are few (tzdata has some 600); names not found are kept up to a bound.
      if (systemMisses_ < kMostRemembered) {
        ++systemMisses_;
        systemZones_.emplace(name, nullptr);
      }
      return nullptr;
    }
    auto zone = std::make_unique<SystemZone>(SystemZone{name, std::move(*data)});
    return systemZones_.emplace(name, std::move(zone)).first->second.get();
  }

  // The zone of a definition; null when it cannot be used.
  const DefinedZone* definedZone(icalcomponent* vtimezone, const ical::Held& held) {
    std::string key;
    appendComponent(key, vtimezone);
    auto found = definedZones_.find(key);
    if (found == definedZones_.end()) {
      std::unique_ptr<DefinedZone> zone;
      if (std::optional<VtimezoneZone> data = VtimezoneZone::parse(vtimezone, held)) {
        icalproperty* id = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
        zone.reset(new DefinedZone{ical::copy(id ? icalproperty_get_tzid(id) : nullptr),
                                   ical::ComponentPtr(icalcomponent_new_clone(vtimezone)), std::move(*data)});
      }
      found = definedZones_.emplace(std::move(key), std::move(zone)).first;
    }
    return found->second.get();
  }

  // `find(name)`, remembered in `table`.
  template <typename Find>
  std::optional<Zone> remembered(std::map<std::string, std::optional<Zone>>& table, const std::string& name,
                                 Find find) {
    auto found = table.find(name);
    if (found != table.end()) return found->second;
    std::optional<Zone> zone = find(name);
    if (table.size() < kMostRemembered) table.emplace(name, zone);
    return zone;
  }

  std::map<std::string, std::optional<Zone>> byTzdataName;
  std::map<std::string, std::optional<Zone>> byOtherName;
  std::unordered_map<std::string, std::optional<ZoneDefinition>> byBlock;

 private:
  ZoneCache() = default;

  std::map<std::string, std::unique_ptr<SystemZone>> systemZones_;  // null: no such zone
  size_t systemMisses_ = 0;
  std::map<std::string, std::unique_ptr<DefinedZone>> definedZones_;  // by content; null: unusable
};

std::optional<Zone> tzdataByName(const std::string& name, const ical::Held& held) {
  if (isUtcName(name)) return Zone::utc();
  if (const SystemZone* zone = ZoneCache::instance(held).systemZone(name)) return Zone{Zone::Kind::zoned, nullptr, zone};
  return std::nullopt;
}

// The zone named by some tail of `name` after a "/". Only tails short enough to be a
// zone name are tried, so a long name costs no more than a short one.
std::optional<Zone> tzdataByTail(const std::string& name, const ical::Held& held) {
  constexpr size_t kLongestName = 128;
  const size_t from = name.size() > kLongestName + 1 ? name.size() - kLongestName - 1 : 0;
  for (size_t slash = name.find('/', from); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (std::optional<Zone> zone = tzdataByName(name.substr(slash + 1), held)) return zone;
  }
  return std::nullopt;
}

std::optional<Zone> windowsZone(const std::string& name, const ical::Held& held) {
  icu::UnicodeString id;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(name), nullptr, id, status);
  if (U_FAILURE(status) || id.isEmpty()) return std::nullopt;
  std::string iana;
  id.toUTF8String(iana);
  if (iana == "Etc/GMT") return Zone::utc();
  return tzdataByName(iana, held);
}

}  // namespace

std::optional<Zone> tzdataZone(const std::string& tzid, const ical::Held& held) {
  ZoneCache& cache = ZoneCache::instance(held);
  return cache.remembered(cache.byTzdataName, tzid, [&held](const std::string& name) -> std::optional<Zone> {
    if (std::optional<Zone> zone = tzdataByName(name, held)) return zone;
    // RFC 5545: a leading "/" marks a name of some global registry, a prefix before
    // the zone's own name.
    if (!name.empty() && name[0] == '/') return tzdataByTail(name, held);
    return std::nullopt;
  });
}

std::optional<Zone> otherNamedZone(const std::string& tzid, const ical::Held& held) {
  ZoneCache& cache = ZoneCache::instance(held);
  return cache.remembered(cache.byOtherName, tzid, [&held](const std::string& name) -> std::optional<Zone> {
    if (!name.empty() && name[0] != '/') {
      if (std::optional<Zone> zone = tzdataByTail(name, held)) return zone;
    }
    return windowsZone(name, held);
  });
}

std::optional<Zone> systemZone(const std::string& name, const ical::Held& held) {
  if (std::optional<Zone> zone = tzdataZone(name, held)) return zone;
  return otherNamedZone(name, held);
}

std::optional<Zone> definedZone(icalcomponent* vtimezone, const ical::Held& held) {
  const DefinedZone* zone = ZoneCache::instance(held).definedZone(vtimezone, held);
  if (!zone) return std::nullopt;
  return Zone{Zone::Kind::zoned, zone};
}

std::optional<Zone> zoneOfTzid(const std::string& tzid, std::span<icalcomponent* const> definitions,
                               const ical::Held& held) {
  std::optional<Zone> zone = tzdataZone(tzid, held);
  for (auto at = definitions.begin(); !zone && at != definitions.end(); ++at) zone = definedZone(*at, held);
  if (!zone) zone = otherNamedZone(tzid, held);
  return zone;
}

std::optional<ZoneDefinition> blockDefinition(std::string_view block, const ical::Held& held) {
  auto& known = ZoneCache::instance(held).byBlock;
  std::string key(block);
  auto found = known.find(key);
  if (found != known.end()) return found->second;
  std::optional<ZoneDefinition> definition;
  ical::ComponentPtr c(icalparser_parse_string(key.c_str()));
  if (c && icalcomponent_isa(c.get()) == ICAL_VTIMEZONE_COMPONENT) {
    icalproperty* id = icalcomponent_get_first_property(c.get(), ICAL_TZID_PROPERTY);
    const char* tzid = id ? icalproperty_get_tzid(id) : nullptr;
    icalcomponent* const definitions[] = {c.get()};
    if (tzid && *tzid) definition.emplace(tzid, zoneOfTzid(tzid, definitions, held));
  }
  if (known.size() < kMostBlocks) known.emplace(std::move(key), definition);
  return definition;
}

}  // namespace tolve::vdir

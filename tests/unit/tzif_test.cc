// The zone database reader against the C library's own reading of the same data.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/vdir/zones/zone_tzif.h"
#include "unit/vdir_fixture.h"

using tolve::vdir::TzifZone;
using vdirtest::LocalZone;

namespace {

std::string zoneBytes(const std::string& name) {
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void appendBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
}

// A version 2 TZif file without transitions: one type of `offset`, then `footer`;
// with `leapSecond`, one leap-second record too.
std::string footerOnly(int32_t offset, const std::string& footer, bool leapSecond = false) {
  auto block = [&](int timeSize) {
    std::string out;
    appendBe32(out, static_cast<uint32_t>(offset));
    out += '\0';  // isdst
    out += '\0';  // abbreviation index
    out += std::string("ZZZ\0", 4);
    if (leapSecond) {
      if (timeSize == 8) appendBe32(out, 0);
      appendBe32(out, 78796800);  // 1972-07-01
      appendBe32(out, 1);
    }
    return out;
  };
  std::string header = "TZif2" + std::string(15, '\0');
  for (uint32_t count : {0u, 0u, leapSecond ? 1u : 0u, 0u, 1u, 4u}) appendBe32(header, count);
  return header + block(4) + header + block(8) + "\n" + footer + "\n";
}

// Offsets and wall-clock readings of `zone` against localtime(3) under TZ=`tz`, at
// instants from `from` to `to` in steps of `step` seconds; the failures, at most a few.
std::vector<std::string> disagreements(const TzifZone& zone, const char* tz, int64_t from, int64_t to,
                                       int64_t step) {
  LocalZone local(tz);
  std::vector<std::string> out;
  for (int64_t t = from; t < to && out.size() < 5; t += step) {
    const time_t at = static_cast<time_t>(t);
    struct tm tm {};
    if (!localtime_r(&at, &tm)) continue;
    const int64_t wall = t + tm.tm_gmtoff;
    const int64_t read = zone.instantOf(wall);
    // A wall-clock time shown twice reads as the first instant that shows it.
    if (zone.offsetAt(t) != tm.tm_gmtoff || read + zone.offsetAt(read) != wall || read > t)
      out.push_back(std::string(tz) + " at " + vdirtest::text(static_cast<double>(t)) + ": libc offset " +
                    std::to_string(tm.tm_gmtoff) + ", ours " + std::to_string(zone.offsetAt(t)) + ", wall read as " +
                    vdirtest::text(static_cast<double>(read)));
  }
  return out;
}

constexpr int64_t k1850 = -3786825600;
constexpr int64_t k2150 = 5680281600;
constexpr int64_t k2025 = 1735689600;
constexpr int64_t k2026 = 1767225600;
constexpr int64_t k2047 = 2429913600;
constexpr int64_t k2048 = 2461449600;

}  // namespace

TEST(TzifZone, AgreesWithTheCLibraryOverThreeCenturies) {
  // Zones with rules libical's reading gets wrong, southern and negative daylight
  // saving, half-hour and 45-minute offsets, skipped days, rules moved by Ramadan.
  const char* zones[] = {
      "Europe/Berlin",    "America/New_York",   "America/Sao_Paulo", "Asia/Tehran",        "Africa/Casablanca",
      "Europe/Moscow",    "Australia/Sydney",   "Australia/Lord_Howe", "Europe/Dublin",    "Europe/London",
      "America/Nuuk",     "Pacific/Apia",       "America/Santiago",  "Asia/Gaza",          "Pacific/Auckland",
      "America/Asuncion", "Africa/Cairo",       "Asia/Almaty",       "Pacific/Fiji",       "Pacific/Chatham",
      "Antarctica/Troll", "America/St_Johns",   "Asia/Jerusalem",    "Pacific/Kiritimati", "Asia/Kathmandu",
      "Etc/GMT+12",       "America/Adak",       "Asia/Kolkata",      "America/Mexico_City", "Europe/Lisbon",
  };
  for (const char* name : zones) {
    std::optional<TzifZone> zone = TzifZone::parse(zoneBytes(name));
    ASSERT_TRUE(zone) << name;
    // 23 hours apart (every hour of the day comes round) over three centuries, and
    // every half hour through a year of the listed transitions and one of the closing rule.
    EXPECT_EQ(disagreements(*zone, name, k1850, k2150, 23 * 3600), std::vector<std::string>{}) << name;
    EXPECT_EQ(disagreements(*zone, name, k2025, k2026, 1800), std::vector<std::string>{}) << name;
    EXPECT_EQ(disagreements(*zone, name, k2047, k2048, 1800), std::vector<std::string>{}) << name;
  }
}

TEST(TzifZone, FooterRulesAgreeWithTheCLibrary) {
  struct Case {
    int32_t offset;
    const char* tz;
  };
  const Case cases[] = {
      {-18000, "EST5EDT,M3.2.0,M11.1.0"},
      {-10800, "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"},  // changes at local times before midnight
      {7200, "IST-2IDT,M3.4.4/26,M10.5.0"},          // a change after 24:00
      {43200, "NZST-12NZDT,M9.5.0,M4.1.0/3"},        // southern hemisphere
      {3600, "IST-1GMT0,M10.5.0,M3.5.0/1"},          // "daylight saving" behind standard time
      {-10800, "XXX3YYY,J60/2,J300/2"},              // Julian days without February 29
      {-10800, "XXX3YYY,59/2,299/2"},                // days counted from 0 with it
      {37800, "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
      {20700, "<+0545>-5:45"},
      {-12600, "NST3:30NDT,M3.2.0/0:01,M11.1.0/0:01"},
  };
  for (const Case& c : cases) {
    std::optional<TzifZone> zone = TzifZone::parse(footerOnly(c.offset, c.tz));
    ASSERT_TRUE(zone) << c.tz;
    EXPECT_EQ(disagreements(*zone, c.tz, 946684800, 2524608000, 5 * 3600 + 1), std::vector<std::string>{}) << c.tz;
  }
}

TEST(TzifZone, ARuleOfDaylightSavingAllYearKeepsItAllYear) {
  // RFC 8536's own example. (The C library falls back to standard time for the
  // first hours of each year here.)
  std::optional<TzifZone> zone = TzifZone::parse(footerOnly(-18000, "EST5EDT,0/0,J365/25"));
  ASSERT_TRUE(zone);
  for (const char* at : {"20300101T000000", "20300101T045959", "20300101T050000", "20300701T000000", "20301231T235959"})
    EXPECT_EQ(zone->offsetAt(static_cast<int64_t>(vdirtest::utc(at))), -14400) << at;
}

TEST(TzifZone, AmbiguousAndSkippedTimesReadAsRfc5545Says) {
  std::optional<TzifZone> zone = TzifZone::parse(zoneBytes("America/New_York"));
  ASSERT_TRUE(zone);
  // RFC 5545's own examples: 01:30 on the day of fallback is the first (EDT); 02:30 on
  // the day of spring forward does not exist and is read with the offset before (EST).
  EXPECT_EQ(zone->instantOf(static_cast<int64_t>(vdirtest::utc("20071104T013000"))), vdirtest::utc("20071104T053000"));
  EXPECT_EQ(zone->instantOf(static_cast<int64_t>(vdirtest::utc("20070311T023000"))), vdirtest::utc("20070311T073000"));
  // The same after the listed transitions, from the closing rule.
  EXPECT_EQ(zone->instantOf(static_cast<int64_t>(vdirtest::utc("20501106T013000"))), vdirtest::utc("20501106T053000"));
  EXPECT_EQ(zone->instantOf(static_cast<int64_t>(vdirtest::utc("20500313T023000"))), vdirtest::utc("20500313T073000"));
}

TEST(TzifZone, RefusesWhatIsNotAUsableZoneFile) {
  const std::string berlin = zoneBytes("Europe/Berlin");
  ASSERT_TRUE(TzifZone::parse(berlin));
  ASSERT_TRUE(TzifZone::parse(footerOnly(0, "UTC0")));
  const std::string cases[] = {
      "",
      "TZif",
      "not a zone file at all, but long enough to hold a header of forty-four bytes",
      berlin.substr(0, berlin.size() / 2),
      berlin.substr(0, 60),
      footerOnly(0, "UTC0", true),  // counts leap seconds (tzdata's "right/" tree): not civil time
  };
  for (const std::string& bytes : cases) EXPECT_FALSE(TzifZone::parse(bytes)) << bytes.size() << " bytes";
  // A footer that is not a POSIX TZ string leaves the last listed offset in force.
  std::optional<TzifZone> odd = TzifZone::parse(footerOnly(3600, "nonsense,,"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->offsetAt(4000000000), 3600);
}

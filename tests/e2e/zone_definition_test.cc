// Time zone definitions (VTIMEZONE) in calendar files, through the built helper: one
// that libical would expand without end, and a series in a zone that only its
// definition names, asked for over centuries.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;


// Milliseconds of a UTC date and hour.
double utcMs(int year, unsigned month, unsigned day, int hour = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = hour;
  return static_cast<double>(timegm(&tm)) * 1000;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A helper on a store of its own under `home`, in the local zone `zone`.
Helper::Options in(const TempDir& home, const char* zone) {
  Helper::Options options;
  options.home = home.path();
  options.env = {{"TZ", zone}};
  return options;
}

std::vector<double> startsOf(const Json& events) {
  std::vector<double> out;
  for (const Json& e : events) out.push_back(e["start"].get<double>());
  return out;
}

TEST(ZoneDefinitions, AChangeEverySecondSinceYearOneCountsAsNoDefinition) {
  // 20 lines that arrive by sync: libical listed the zone's changes one a second from
  // year 1 before it converted a time, growing without end, and no request was
  // answered again, after every restart.
  TempDir home;
  writeFile(home.path() / "data/calendars/local/calendar/hang.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//y//EN\r\n"
            "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\nBEGIN:STANDARD\r\nDTSTART:00010101T000000\r\n"
            "RRULE:FREQ=SECONDLY\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
            "BEGIN:VEVENT\r\nUID:hang\r\nDTSTAMP:20250101T000000Z\r\n"
            "DTSTART;TZID=Customized Time Zone:20250301T100000\r\nDTEND;TZID=Customized Time Zone:20250301T110000\r\n"
            "SUMMARY:Call\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  for (int start = 0; start < 2; ++start) {
    Helper helper(in(home, "Asia/Tokyo"));
    const Json reply = helper.call(
        {{"id", 1}, {"cmd", "cal.events"}, {"from", utcMs(2025, 2, 28)}, {"to", utcMs(2025, 3, 2)}}, 20000ms);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // Read as a zone without definition is: in the local zone, 10:00 in Tokyo.
    EXPECT_EQ(startsOf(reply["result"]), std::vector<double>{utcMs(2025, 3, 1, 1)});
    EXPECT_EQ(helper.call({{"id", 2}, {"cmd", "ping"}})["ok"], true);
  }
}

TEST(ZoneDefinitions, ASeriesInAZoneOnlyItsDefinitionNamesAnswersAnyRange) {
  // A half-yearly series saved by the helper in Berlin, with the definition it writes
  // (tzdata's whole history); a copy whose zone another program renamed to a name
  // tzdata does not know. libical took 36 s for the copy's 4,074 occurrences from
  // 1970 to 4000, and read every one after 2582 in winter time.
  TempDir home;
  const fs::path calendars = home.path() / "data/calendars/local";
  fs::create_directories(calendars / "calendar");
  {
    Helper helper(in(home, "Europe/Berlin"));
    const Json saved = helper.call({{"id", "new"},
                                    {"cmd", "cal.save"},
                                    {"title", "Review"},
                                    {"start", utcMs(1970, 1, 5, 9)},
                                    {"end", utcMs(1970, 1, 5, 10)},
                                    {"rrule", "FREQ=WEEKLY;INTERVAL=26"}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(calendars / "calendar")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string written = readText(files[0]);
  ASSERT_NE(written.find("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"), std::string::npos) << written;
  const std::string uid = files[0].stem().string();
  writeFile(calendars / "office/renamed.ics",
            replacedAll(replacedAll(written, "Europe/Berlin", "Office"), "UID:" + uid, "UID:renamed"));

  Helper helper(in(home, "Europe/Berlin"));
  auto occurrences = [&](const std::string& calendar) {
    const Json reply = helper.call({{"id", calendar},
                                    {"cmd", "cal.events"},
                                    {"from", utcMs(1970, 1, 1)},
                                    {"to", utcMs(4000, 1, 1)},
                                    {"calendars", {"local/" + calendar}}},
                                   20000ms);
    EXPECT_EQ(reply["ok"], true) << reply.dump().substr(0, 200);
    return startsOf(reply["result"]);
  };
  const std::vector<double> renamed = occurrences("office");
  const std::vector<double> named = occurrences("calendar");
  EXPECT_EQ(named.size(), 4074u);
  EXPECT_EQ(renamed, named);
  // The last summer one: 10:00 in Berlin summer time.
  ASSERT_FALSE(renamed.empty());
  EXPECT_EQ(renamed.back(), utcMs(3999, 8, 2, 8));
  EXPECT_EQ(helper.call({{"id", "p"}, {"cmd", "ping"}})["ok"], true);
}

}  // namespace
}  // namespace e2e

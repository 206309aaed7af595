// The EDS store's own iCalendar writing, on the libical EDS loads: every time it
// writes names the zone it was meant in.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/eds/components.h"

namespace tolve::eds {
namespace {

constexpr Instant kMonday = 1'740'996'000;  // 2025-03-03T10:00:00Z

// Takes ownership of `p`: the property is freed here, so a caller can pass the result of
// timeProperty() straight in and must not use it afterwards. The line ending is cut so that
// expectations can be written without it.
std::string text(icalproperty* p) {
  // The `_r` call returns a heap string the caller must free, so it is copied before free().
  char* out = icalproperty_as_ical_string_r(p);
  std::string s = out;
  free(out);
  icalproperty_free(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

ICalTimezone* zone(const char* name) { return i_cal_timezone_get_builtin_timezone(name); }

// libical's own conversion, which the store must not use: the wall clock of the zone
// comes out marked UTC.
TEST(EdsTimes, LibicalsTimeFromTimetWithZoneLosesTheZone) {
  // 10:00 UTC is 11:00 in Berlin on this winter date, so the result reads 11:00 with a Z and names
  // an instant one hour late. The string from icaltime_as_ical_string() belongs to libical and is
  // not freed.
  const icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(kMonday), 0, native(zone("Europe/Berlin")));
  EXPECT_EQ(std::string(icaltime_as_ical_string(t)), "20250303T110000Z");
}

// Worked values: 150 days after kMonday is 31 July 10:00 UTC, which is 06:00 in New York's summer
// time (UTC-4), and Tokyo (UTC+9) has 19:00 on 3 March. A date takes its day from the process's
// own zone, which is why TZ is set before the loop.
TEST(EdsTimes, TimesAreWrittenWithTheirZone) {
  struct Case {
    const char* name;
    icalproperty_kind kind;
    Instant at;
    bool isDate;
    // An empty zone gives the UTC form with a trailing Z and no TZID.
    WriteZone zone;
    const char* written;
  };
  const Case cases[] = {
      {"zoned start", ICAL_DTSTART_PROPERTY, kMonday, false, {zone("Europe/Berlin"), "Europe/Berlin"},
       "DTSTART;TZID=Europe/Berlin:20250303T110000"},
      {"zoned in summer time", ICAL_DTEND_PROPERTY, kMonday + 150 * 86'400, false,
       {zone("America/New_York"), "America/New_York"}, "DTEND;TZID=America/New_York:20250731T060000"},
      {"override's slot", ICAL_RECURRENCEID_PROPERTY, kMonday, false, {zone("Europe/Berlin"), "Europe/Berlin"},
       "RECURRENCE-ID;TZID=Europe/Berlin:20250303T110000"},
      {"exclusion", ICAL_EXDATE_PROPERTY, kMonday, false, {zone("Asia/Tokyo"), "Asia/Tokyo"},
       "EXDATE;TZID=Asia/Tokyo:20250303T190000"},
      {"UTC", ICAL_DTSTART_PROPERTY, kMonday, false, {}, "DTSTART:20250303T100000Z"},
      {"a date is the local date", ICAL_DTSTART_PROPERTY, kMonday + 14 * 3600, true, {},
       "DTSTART;VALUE=DATE:20250304"},
  };
  ::setenv("TZ", "Europe/Berlin", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(timeProperty(c.kind, c.at, c.isDate, c.zone)), c.written);
  }
}

TEST(EdsTimes, WrittenTimesReadBackAsTheSameInstant) {
  const ZoneLookup lookup = [](const std::string& tzid) { return zone(tzid.c_str()); };
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney"}) {
    SCOPED_TRACE(name);
    // The second instant is 1 July 10:30 UTC, so each zone is read back under both of its offsets:
    // Sydney, for one, has 21:00 at UTC+11 in March and 20:30 at UTC+10 in July.
    for (Instant at : {kMonday, kMonday + 120 * 86'400 + 1800}) {
      icalproperty* p = timeProperty(ICAL_DTSTART_PROPERTY, at, false, {zone(name), name});
      const std::optional<TimeValue> read = timeOf(p, lookup);
      // Freed before ASSERT_TRUE, which leaves the test on failure. The checks below use `read`
      // after the property is gone.
      icalproperty_free(p);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->instant(), at);
      EXPECT_EQ(read->tzid, name);
    }
  }
}

TEST(EdsTimes, AnAllDaySpanEndsTheDayAfterItsLastDay) {
  ::setenv("TZ", "Europe/Berlin", 1);
  icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  // 2025-03-03 00:00 to 2025-03-05 00:00 Berlin: two days.
  EXPECT_EQ(setSpan(event, kMonday - 11 * 3600, kMonday + 37 * 3600, true, {}, {}), std::nullopt);
  char* out = icalcomponent_as_ical_string_r(event);
  const std::string s = out;
  free(out);
  icalcomponent_free(event);
  EXPECT_NE(s.find("DTSTART;VALUE=DATE:20250303"), std::string::npos) << s;
  // DTEND is exclusive in iCalendar: the days covered are 3 and 4 March, so 5 March is written.
  // The start is 23:00 UTC on 2 March, so taking the day in UTC would give 20250302.
  EXPECT_NE(s.find("DTEND;VALUE=DATE:20250305"), std::string::npos) << s;
}

// The years libical writes are 1 to 3000 (a later year comes out as 00000000T000000);
// a span is refused when what it would write, in the zone it is written in, leaves them.
TEST(EdsTimes, SpansBeyondTheWrittenYearsAreRefused) {
  ::setenv("TZ", "Europe/Berlin", 1);
  // Midnight UTC on 1 January of year 1 and of year 3001: the first instant UTC can write and the
  // first it cannot. The cases step over these edges by less than a zone's offset.
  constexpr Instant kYear1 = -62'135'596'800, kYear3001 = 32'535'216'000;
  const WriteZone utc{}, berlin{zone("Europe/Berlin"), "Europe/Berlin"}, newYork{zone("America/New_York"), "America/New_York"};
  struct Case {
    const char* name;
    Instant start, end;
    bool allDay;
    WriteZone zone;
    // Empty when the span is accepted, otherwise the exact text expected. The start is reported
    // when both ends are out of range.
    std::optional<std::string> refusal;
  };
  // The all-day cases pass UTC as their zone but are judged by TZ. 3000-12-30T23:00Z is midnight
  // in Berlin on 31 December, so that day's exclusive end is 1 January 3001 and the span is
  // refused, although its last day lies in 3000.
  const Case cases[] = {
      {"23:30 UTC on the last day, in UTC", kYear3001 - 1800, kYear3001 - 1200, false, utc, std::nullopt},
      {"the same in Berlin: 00:30 in 3001", kYear3001 - 1800, kYear3001 - 1200, false, berlin, "start out of range"},
      {"ending in Berlin's 3001", kYear3001 - 7200, kYear3001 - 1200, false, berlin, "end out of range"},
      {"the first hour of year 1 in UTC", kYear1, kYear1 + 3600, false, utc, std::nullopt},
      {"the first hour of year 1 in New York: year 0", kYear1 + 3600, kYear1 + 7200, false, newYork,
       "start out of range"},
      {"before year 1", kYear1 - 1, kYear1 + 3600, false, utc, "start out of range"},
      {"a huge start", 1e300, 1e300, false, utc, "start out of range"},
      {"an infinite end", 0, HUGE_VAL, false, utc, "end out of range"},
      {"all day on Berlin's last day of 3000: DTEND in 3001", kYear3001 - 3600 - 86400, kYear3001 - 3600, true, utc,
       "end out of range"},
      {"all day on Berlin's day before", kYear3001 - 3600 - 2 * 86400, kYear3001 - 3600 - 86400, true, utc,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The check alone and the write must agree, so both are given the same span and compared with
    // the same text.
    EXPECT_EQ(refusalOfSpan(c.start, c.end, c.allDay, c.zone, c.zone), c.refusal) << c.name;
    icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    EXPECT_EQ(setSpan(event, c.start, c.end, c.allDay, c.zone, c.zone), c.refusal) << c.name;
    char* out = icalcomponent_as_ical_string_r(event);
    const std::string written = out;
    free(out);
    icalcomponent_free(event);
    // A refused span leaves the event without a DTSTART, also when only the end is out of range,
    // so both ends have to be checked before either is written.
    if (c.refusal) EXPECT_EQ(written.find("DTSTART"), std::string::npos) << c.name << ": " << written;
    EXPECT_EQ(written.find("00000000"), std::string::npos) << c.name << ": " << written;
  }
}

// The rules differ in which optional parts they have. Whole rules are compared, so a part left out
// must come back absent and not as some default.
TEST(EdsRules, RulesWrittenReadBackAsGiven) {
  const std::vector<RecurrenceRule> rules = {
      {1, 2, std::vector<int>{2, 4, 6}, 10},
      {0, 1, std::nullopt, std::nullopt},
      {3, 1, std::nullopt, 3},
  };
  for (const RecurrenceRule& rule : rules) {
    icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    setRules(event, {rule});
    const Event read = fieldsOf(event, {});
    icalcomponent_free(event);
    // Must stop the test on failure, since the next line indexes the first rule.
    ASSERT_EQ(read.recurrenceRules.size(), 1u);
    EXPECT_EQ(read.recurrenceRules[0], rule);
  }
}

}  // namespace
}  // namespace tolve::eds

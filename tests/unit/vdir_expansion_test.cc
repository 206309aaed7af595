// Recurrence expansion, time zones and queries over real vdir trees.

#include <gtest/gtest.h>

#include <libical/ical.h>

#include "unit/vdir_fixture.h"

using namespace vdirtest;
using tolve::VdirStore;

namespace {

// Writes small calendar trees into temporary directories, opens a VdirStore on them and checks
// which occurrences a time range returns. Expected starts are UTC text, worked out by hand, taken
// from libical's own iterator, or read from a store that has seen nothing before. Event text goes
// through the fixture's tree into the store, and the returned events come back through starts(),
// which turns instants into comparable text. The TZ variable is process-wide state that LocalZone
// sets for a scope, so it has to be in place before a query whose answer depends on local time.
struct Case {
  const char* name;
  std::vector<std::string> lines;  // VEVENT lines besides UID
  std::string from, to;            // query range, UTC
  std::vector<std::string> starts;  // expected starts, UTC
};

// Runs one body through a store of its own, so no slots expanded for another query can affect the
// answer. The file name is fixed: a second call on the same tree would replace the first body,
// which is why callers pass a new tree for each row.
std::vector<std::string> query(Tree& tree, const std::string& body, const std::string& from,
                               const std::string& to) {
  tree.ics("a/c", "e.ics", body);
  VdirStore store(tree.root());
  return starts(store.events(utc(from), utc(to), std::nullopt));
}

}  // namespace

TEST(VdirExpansion, RulesExceptionsAndOverrides) {
  LocalZone zone("UTC");
  // COUNT includes DTSTART even where the rule would not produce it: from Tuesday 7 January with
  // BYDAY=MO;COUNT=3 the result is the 7th, 13th and 20th, not three Mondays. Where the rule
  // yields nothing, DTSTART still stands alone. Far windows are exact too: 13 January 2025 lies
  // 20097 days after 5 January 1970, which is 957 steps of 21 days. For the last-occurrence rows,
  // ten Mondays and Fridays from 6 January end on 7 February, and three 31sts from January end on
  // 31 May, since months without a 31st use up no count.
  const Case cases[] = {
      {"count", {"DTSTART:20250106T100000Z", "RRULE:FREQ=DAILY;COUNT=3"}, "20250101T000000", "20250201T000000",
       {"20250106T100000Z", "20250107T100000Z", "20250108T100000Z"}},
      {"interval", {"DTSTART:20250106T100000Z", "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=3"}, "20250101T000000",
       "20250301T000000", {"20250106T100000Z", "20250120T100000Z", "20250203T100000Z"}},
      {"byday", {"DTSTART:20250106T100000Z", "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR"}, "20250106T000000",
       "20250113T000000", {"20250106T100000Z", "20250108T100000Z", "20250110T100000Z"}},
      {"monthly by position", {"DTSTART:20250131T100000Z", "RRULE:FREQ=MONTHLY;BYDAY=-1FR"}, "20250201T000000",
       "20250501T000000", {"20250228T100000Z", "20250328T100000Z", "20250425T100000Z"}},
      {"until is inclusive", {"DTSTART:20250106T100000Z", "RRULE:FREQ=DAILY;UNTIL=20250108T100000Z"},
       "20250101T000000", "20250201T000000", {"20250106T100000Z", "20250107T100000Z", "20250108T100000Z"}},
      {"exdate", {"DTSTART:20250106T100000Z", "RRULE:FREQ=DAILY;COUNT=4", "EXDATE:20250107T100000Z,20250108T100000Z"},
       "20250101T000000", "20250201T000000", {"20250106T100000Z", "20250109T100000Z"}},
      {"rdate", {"DTSTART:20250106T100000Z", "RRULE:FREQ=DAILY;COUNT=2", "RDATE:20250110T150000Z"},
       "20250101T000000", "20250201T000000", {"20250106T100000Z", "20250107T100000Z", "20250110T150000Z"}},
      {"dtstart off the rule still counts", {"DTSTART:20250107T100000Z", "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=3"},
       "20250101T000000", "20250201T000000", {"20250107T100000Z", "20250113T100000Z", "20250120T100000Z"}},
      {"rule that never matches", {"DTSTART:20250106T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30"},
       "20250101T000000", "20300101T000000", {"20250106T100000Z"}},
      {"window far from the start", {"DTSTART:19700105T100000Z", "RRULE:FREQ=WEEKLY;INTERVAL=3"},
       "20250101T000000", "20250201T000000", {"20250113T100000Z"}},
      {"daily since 1970 with a count", {"DTSTART:19700101T100000Z", "RRULE:FREQ=DAILY;COUNT=30000"},
       "20250101T000000", "20250103T000000", {"20250101T100000Z", "20250102T100000Z"}},
      {"hourly with interval", {"DTSTART:20200101T010000Z", "RRULE:FREQ=HOURLY;INTERVAL=7"},
       "20250101T000000", "20250101T200000", {"20250101T010000Z", "20250101T080000Z", "20250101T150000Z"}},
      {"overlap from before", {"DTSTART:20250105T230000Z", "DTEND:20250106T010000Z", "RRULE:FREQ=DAILY;COUNT=2"},
       "20250106T000000", "20250106T120000", {"20250105T230000Z"}},
      // A query skips series that cannot reach its range: windows around a series'
      // last occurrence only, far from its start.
      {"last of a weekday count", {"DTSTART:20250106T100000Z", "RRULE:FREQ=DAILY;BYDAY=MO,FR;COUNT=10"},
       "20250206T000000", "20250301T000000", {"20250207T100000Z"}},
      {"last of a fortnightly count", {"DTSTART:20250107T100000Z", "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;COUNT=5"},
       "20250203T000000", "20250301T000000", {"20250204T100000Z"}},
      {"last of a monthly count", {"DTSTART:20250131T100000Z", "RRULE:FREQ=MONTHLY;BYMONTHDAY=31;COUNT=3"},
       "20250501T000000", "20250701T000000", {"20250531T100000Z"}},
      {"last before until", {"DTSTART:20250106T230000Z", "RRULE:FREQ=WEEKLY;UNTIL=20250127T230000Z"},
       "20250127T120000", "20250201T000000", {"20250127T230000Z"}},
      {"last rdate", {"DTSTART:20250106T100000Z", "RRULE:FREQ=DAILY;COUNT=2", "RDATE:20251110T150000Z"},
       "20251101T000000", "20251201T000000", {"20251110T150000Z"}},
      {"long occurrence of a short series", {"DTSTART:20250106T100000Z", "DTEND:20250306T100000Z",
       "RRULE:FREQ=DAILY;COUNT=2"}, "20250301T000000", "20250302T000000",
       {"20250106T100000Z", "20250107T100000Z"}},
      {"event longer than a week", {"DTSTART:20250101T000000Z", "DTEND:20250301T000000Z"}, "20250215T000000",
       "20250216T000000", {"20250101T000000Z"}},
  };
  for (const Case& c : cases) {
    Tree tree;
    // The row's name is attached to the failure message, because the lists of starts alone would
    // not tell which rule broke.
    EXPECT_EQ(query(tree, vevent("u", c.lines), c.from, c.to), c.starts) << c.name;
  }
}

// An override is tied to its series by UID and to one slot by RECURRENCE-ID. The four weekly slots
// are 6, 13, 20 and 27 January. The 13th is moved to the 14th at 15:00 and the 20th keeps its time
// but changes its title, so four events must come back, not six.
TEST(VdirExpansion, OverridesReplaceTheirSlotAndCarryTheSeriesRules) {
  LocalZone zone("UTC");
  Tree tree;
  tree.ics("a/c", "e.ics",
           vevent("s", {"DTSTART:20250106T100000Z", "DTEND:20250106T110000Z", "SUMMARY:weekly",
                        "RRULE:FREQ=WEEKLY;COUNT=4"}) +
               vevent("s", {"RECURRENCE-ID:20250113T100000Z", "DTSTART:20250114T150000Z",
                            "DTEND:20250114T160000Z", "SUMMARY:moved"}) +
               vevent("s", {"RECURRENCE-ID:20250120T100000Z", "DTSTART:20250120T100000Z",
                            "DTEND:20250120T110000Z", "SUMMARY:renamed"}));
  VdirStore store(tree.root());
  const auto events = store.events(utc("20250101T000000"), utc("20250201T000000"), std::nullopt);
  // An assertion rather than an expectation, since the checks below index up to events[3]. The
  // moved event appears at its new start, and nothing may remain at 10:00 on the 13th.
  ASSERT_EQ(starts(events), (std::vector<std::string>{"20250106T100000Z", "20250114T150000Z",
                                                      "20250120T100000Z", "20250127T100000Z"}));
  EXPECT_EQ(events[1].title, "moved");
  // The occurrence date keeps naming the slot that was replaced, 13 January 10:00, although the
  // event now starts on the 14th. That is what still identifies the occurrence within its series
  // after a move.
  EXPECT_EQ(events[1].occurrenceDate, utc("20250113T100000"));
  EXPECT_EQ(events[1].end, utc("20250114T160000"));
  EXPECT_EQ(events[2].title, "renamed");
  // The two override components have no RRULE line of their own, yet they must report the master's
  // weekly rule with its count of 4, and the same identifier as the plain occurrences.
  for (const auto& e : events) {
    EXPECT_EQ(e.identifier, "a/c/s");
    ASSERT_EQ(e.recurrenceRules.size(), 1u);
    EXPECT_EQ(e.recurrenceRules[0].frequency, tolve::Frequency::weekly);
    EXPECT_EQ(e.recurrenceRules[0].occurrenceCount, 4);
  }
  // For an occurrence without an override, the slot and the start are the same instant.
  EXPECT_EQ(events[3].occurrenceDate, events[3].start);
  EXPECT_EQ(events[3].title, "weekly");

  // The series as a whole comes at its first occurrence.
  const auto whole = store.eventWithIdentifier("a/c/s");
  // A lookup by identifier has no range to choose an occurrence with, so it must settle on one:
  // here the slot of 6 January, with the rule still attached.
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->start, utc("20250106T100000"));
  EXPECT_EQ(whole->occurrenceDate, utc("20250106T100000"));
  EXPECT_TRUE(whole->hasRecurrenceRules());
}

TEST(VdirExpansion, FirstOccurrenceSkipsExcludedStarts) {
  LocalZone zone("UTC");
  Tree tree;
  tree.ics("a/c", "e.ics", vevent("s", {"DTSTART:20250106T100000Z", "RRULE:FREQ=DAILY", "EXDATE:20250106T100000Z"}));
  VdirStore store(tree.root());
  // DTSTART itself is excluded here, so a lookup that simply returned DTSTART would give the 6th.
  // The first start that survives EXDATE is the 7th.
  EXPECT_EQ(store.eventWithIdentifier("a/c/s")->start, utc("20250107T100000"));
}

TEST(VdirExpansion, RulePartsMatchLibicalFromTheStartAtAnyWindow) {
  // Windows far from DTSTART jump ahead in the rule; they must land on the same
  // instances as walking the rule from its start.
  LocalZone zone("UTC");
  // Several of these end inside the queried weeks, so a jump that miscounts shows up as a wrong
  // last instance. COUNT=3360 daily from 7 January 2015 ends on 19 March 2024, and the fortnightly
  // COUNT=240 ends on 6 March. UNTIL=20240320T101500Z falls exactly on a step, 840 times four
  // days, and must be kept. The date-only UNTIL=20240319 is a Tuesday, so the last Wednesday is
  // the 13th.
  const char* rules[] = {
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH", "FREQ=DAILY;INTERVAL=3", "FREQ=MONTHLY;BYSETPOS=2;BYDAY=MO,TU,WE,TH,FR",
      "FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=1,15", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "FREQ=HOURLY;INTERVAL=5",
      "FREQ=MINUTELY;INTERVAL=97", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=30",
      "FREQ=DAILY", "FREQ=WEEKLY;INTERVAL=3", "FREQ=DAILY;COUNT=3360", "FREQ=WEEKLY;INTERVAL=2;COUNT=240",
      "FREQ=DAILY;INTERVAL=4;UNTIL=20240320T101500Z", "FREQ=WEEKLY;UNTIL=20240319", "FREQ=HOURLY;COUNT=80770",
      "FREQ=SECONDLY;INTERVAL=86399", "FREQ=MINUTELY;INTERVAL=61;UNTIL=20240405T000000Z",
  };
  for (const char* rule : rules) {
    Tree tree;
    tree.ics("a/c", "e.ics", vevent("u", {"DTSTART:20150107T101500Z", std::string("RRULE:") + rule}));
    icalrecurrencetype recur = icalrecurrencetype_from_string(rule);
    // The iterator is given the same DTSTART as the file. A different one would shift every
    // interval and the comparison would mean nothing.
    icalrecur_iterator* it = icalrecur_iterator_new(recur, icaltime_from_string("20150107T101500Z"));
    std::vector<std::string> expected;
    const double from = utc("20240301T000000"), to = utc("20240410T000000");
    // A null time marks the end of a rule with COUNT or UNTIL. The rules without either never
    // reach it and leave through the break below, which relies on libical returning instances in
    // ascending order.
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      const double at = static_cast<double>(icaltime_as_timet(t));
      if (at >= to) break;
      // Comparing starts is enough: the event has no DTEND or DURATION, so it has zero length and
      // no occurrence can reach into the window from before it.
      if (at >= from) expected.push_back(text(at));
    }
    // The iterator belongs to the caller and has to be freed on each pass of the loop.
    icalrecur_iterator_free(it);
    VdirStore store(tree.root());
    EXPECT_EQ(starts(store.events(from, to, std::nullopt)), expected) << rule;
  }
}

TEST(VdirExpansion, PagingThroughWindowsGivesWhatAFreshStoreGives) {
  // A store keeps the slots it expanded and extends them as windows move; every
  // window must still show exactly what a store seeing it first shows.
  LocalZone zone("Europe/Berlin");
  // The three series differ in how they are anchored: UTC times, Berlin wall-clock times and whole
  // days. The last kind depends on the local zone set above. The weekly series stops at the start
  // of March 2026, so the backward windows also cross the end of a series.
  Tree tree;
  tree.ics("a/c", "daily.ics", vevent("daily", {"DTSTART:20240105T100000Z", "RRULE:FREQ=DAILY;INTERVAL=3",
                                                "EXDATE:20250110T100000Z"}));
  tree.ics("a/c", "weekly.ics", vevent("weekly", {"DTSTART;TZID=Europe/Berlin:20240102T090000",
                                                  "RRULE:FREQ=WEEKLY;BYDAY=TU,FR;UNTIL=20260301T000000Z"}));
  tree.ics("a/c", "monthly.ics", vevent("monthly", {"DTSTART;VALUE=DATE:20240131", "RRULE:FREQ=MONTHLY;COUNT=40"}));
  const double day = 86400, start = utc("20240101T000000");
  // Forwards month by month, a jump back, a jump far ahead, then backwards.
  std::vector<std::pair<double, double>> windows;
  // Fourteen windows of 30 days lie end to end, so each starts where the kept slots are likely to
  // stop. An occurrence on such a border must be neither lost nor shown twice.
  for (int m = 0; m < 14; ++m) windows.emplace_back(start + m * 30 * day, start + (m + 1) * 30 * day);
  windows.emplace_back(start + 2 * day, start + 9 * day);
  // Days 2000 to 2400 leave a gap of more than four years after the windows before them. What was
  // expanded earlier must not be taken to cover that gap.
  windows.emplace_back(start + 2000 * day, start + 2400 * day);
  // Going backwards, a window spans five steps but moves by four, so it shares one 30-day stretch
  // with the window before it: m=26 covers 26 to 31 and m=30 covers 30 to 35.
  for (int m = 30; m > 0; m -= 4) windows.emplace_back(start + m * 30 * day, start + (m + 5) * 30 * day);
  // This store lives through the whole loop and gathers state, while its counterpart is built anew
  // for every window. Moving it into the loop would leave nothing to test.
  VdirStore paging(tree.root());
  for (const auto& [from, to] : windows) {
    VdirStore fresh(tree.root());
    EXPECT_EQ(starts(paging.events(from, to, std::nullopt)), starts(fresh.events(from, to, std::nullopt)))
        << text(from) << " .. " << text(to);
  }
}

// Berlin enters summer time on 30 March 2025, so ten o'clock there is 09:00 UTC on the 17th and
// 24th and 08:00 UTC from the 31st. The New York local zone would put a meeting read as local at
// 14:00 UTC, so the expected starts come out only if TZID is honoured.
TEST(VdirZones, WeeklyBerlinMeetingStaysAtTenLocalAcrossDaylightSaving) {
  LocalZone zone("America/New_York");
  const std::string vtimezone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string event = vevent("w", {"DTSTART;TZID=Europe/Berlin:20250317T100000",
                                         "DTEND;TZID=Europe/Berlin:20250317T110000", "RRULE:FREQ=WEEKLY"});
  const std::vector<std::string> expected = {"20250317T090000Z", "20250324T090000Z", "20250331T080000Z",
                                             "20250407T080000Z"};
  for (const std::string& body : {vtimezone + event, event}) {  // with its VTIMEZONE, and from tzdata
    Tree tree;
    tree.ics("a/c", "e.ics", body);
    VdirStore store(tree.root());
    const auto events = store.events(utc("20250315T000000"), utc("20250410T000000"), std::nullopt);
    EXPECT_EQ(starts(events), expected);
    // The end has to move with the start. If its offset were resolved just once, the meetings
    // after the change would last two hours or none.
    for (const auto& e : events) EXPECT_EQ(*e.end - *e.start, 3600);
  }
}

TEST(VdirZones, ZonesFromDefinitionsNamesAndTheLocalZone) {
  // Tokyo is far from the other zones in the table, so a fallback to local time is easy to spot:
  // ten o'clock becomes 01:00 UTC.
  LocalZone zone("Asia/Tokyo");  // +09:00, no daylight saving
  const std::string custom =
      "BEGIN:VTIMEZONE\r\nTZID:Custom Zone\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
      "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string secondZone =
      "BEGIN:VTIMEZONE\r\nTZID:Second Zone\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:-0200\r\nTZOFFSETTO:-0200\r\n"
      "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Removes the carriage return and keeps the line feed. After the erase, `at` points at that line
  // feed, so the search goes on from there and ends once no pair is left.
  auto lf = [](std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
  };
  std::string other = custom;
  // Replaces the 16 characters of the target offset and leaves TZOFFSETFROM alone. The result has
  // the same TZID as `custom` but means +05:00.
  other.replace(other.find("TZOFFSETTO:+0300"), 16, "TZOFFSETTO:+0500");
  // The two rows named Custom Zone run in one process, and ten o'clock must give 07:00 UTC under
  // +03:00 and then 05:00 UTC under +05:00. A definition remembered by name alone from an earlier
  // file would fail the second. In the line feed row the wrapper still has CRLF, so that file
  // mixes both line endings.
  struct {
    const char* name;
    std::string body;
    std::string start;
  } cases[] = {
      {"own definition beats the name", custom + vevent("u", {"DTSTART;TZID=Custom Zone:20250301T100000"}),
       "20250301T070000Z"},
      {"another definition under the same name", other + vevent("u", {"DTSTART;TZID=Custom Zone:20250301T100000"}),
       "20250301T050000Z"},
      {"second of two definitions, bare line feeds",
       lf(custom + secondZone + vevent("u", {"DTSTART;TZID=Second Zone:20250301T100000"})), "20250301T120000Z"},
      {"system zone", vevent("u", {"DTSTART;TZID=America/New_York:20250301T100000"}), "20250301T150000Z"},
      {"prefixed name", vevent("u", {"DTSTART;TZID=/freeassociation.sourceforge.net/Europe/Berlin:20250301T100000"}),
       "20250301T090000Z"},
      {"windows name", vevent("u", {"DTSTART;TZID=W. Europe Standard Time:20250301T100000"}), "20250301T090000Z"},
      {"unknown name is local", vevent("u", {"DTSTART;TZID=Nowhere/Special:20250301T100000"}), "20250301T010000Z"},
      {"floating is local", vevent("u", {"DTSTART:20250301T100000"}), "20250301T010000Z"},
      {"utc", vevent("u", {"DTSTART:20250301T100000Z"}), "20250301T100000Z"},
  };
  for (const auto& c : cases) {
    Tree tree;
    // The range spans two days around the event, so a wrong offset from this table still gives a
    // start to print instead of an empty list.
    EXPECT_EQ(query(tree, c.body, "20250228T000000", "20250302T000000"),
              std::vector<std::string>{c.start})
        << c.name;
  }
}

TEST(VdirZones, AllDayEventsSpanLocalMidnights) {
  Tree tree;
  tree.ics("a/c", "one.ics", vevent("one", {"DTSTART;VALUE=DATE:20250330", "DTEND;VALUE=DATE:20250401"}));
  tree.ics("a/c", "bare.ics", vevent("bare", {"DTSTART;VALUE=DATE:20250402"}));
  tree.ics("a/c", "yearly.ics", vevent("yearly", {"DTSTART;VALUE=DATE:20000403", "RRULE:FREQ=YEARLY"}));
  // One store serves both scopes below. All-day events are dates without a zone, so their instants
  // must follow whatever TZ is at query time and not the first zone that was used.
  VdirStore store(tree.root());
  {
    LocalZone zone("Europe/Berlin");
    const auto events = store.events(utc("20250329T000000"), utc("20250405T000000"), std::nullopt);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].allDay);
    EXPECT_EQ(text(*events[0].start), "20250329T230000Z");  // local midnight, still winter time
    // DTEND is exclusive, so the event ends as 1 April begins in Berlin. Its two calendar days
    // last 47 hours because of the clock change; adding 48 hours to the start would be an hour
    // late.
    EXPECT_EQ(text(*events[0].end), "20250331T220000Z");    // two days later, summer time
    EXPECT_EQ(text(*events[1].start), "20250401T220000Z");
    // Without DTEND, an all-day event lasts one day.
    EXPECT_EQ(*events[1].end - *events[1].start, 86400);
    EXPECT_EQ(text(*events[2].start), "20250402T220000Z");
    EXPECT_EQ(events[2].occurrenceDate, events[2].start);
  }
  {
    LocalZone zone("America/Los_Angeles");  // a change of zone moves all-day events with it
    const auto events = store.events(utc("20250329T000000"), utc("20250405T000000"), std::nullopt);
    ASSERT_EQ(events.size(), 3u);
    // Midnight in Los Angeles is 07:00 UTC on these dates.
    EXPECT_EQ(text(*events[0].start), "20250330T070000Z");
    EXPECT_EQ(text(*events[2].start), "20250403T070000Z");
  }
}

TEST(VdirQueries, RangeOrderAndCalendarFilter) {
  LocalZone zone("UTC");
  Tree tree;
  // Both calendars hold an event with the same UID and times, and b/c is written first. The order
  // expected below therefore comes from the identifiers and not from the order of creation.
  tree.ics("b/c", "1.ics", vevent("same", {"DTSTART:20250301T100000Z", "DTEND:20250301T110000Z"}));
  tree.ics("a/c", "2.ics", vevent("same", {"DTSTART:20250301T100000Z", "DTEND:20250301T110000Z"}));
  tree.ics("a/c", "3.ics", vevent("early", {"DTSTART:20250301T090000Z", "DTEND:20250301T100000Z"}));
  tree.ics("a/c", "4.ics", vevent("zero", {"DTSTART:20250301T120000Z"}));
  tree.ics("a/c", "5.ics", vevent("later", {"DTSTART:20250301T110000Z", "DTEND:20250301T113000Z"}));
  VdirStore store(tree.root());
  auto ids = [](const std::vector<tolve::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.identifier);
    return out;
  };
  // [10:00, 11:00): "early" ends at the start, "later" starts at the end.
  EXPECT_EQ(ids(store.events(utc("20250301T100000"), utc("20250301T110000"), std::nullopt)),
            (std::vector<std::string>{"a/c/same", "b/c/same"}));
  EXPECT_EQ(ids(store.events(utc("20250301T000000"), utc("20250302T000000"), std::vector<std::string>{"a/c"})),
            (std::vector<std::string>{"a/c/early", "a/c/same", "a/c/later", "a/c/zero"}));
  // An empty list of calendars selects none, whereas nullopt selects them all. Treating the two
  // alike would show everything to a user who has hidden every calendar.
  EXPECT_TRUE(store.events(utc("20250301T000000"), utc("20250302T000000"), std::vector<std::string>{}).empty());
  // A zero-length event counts from its start up to (not including) the range end.
  EXPECT_EQ(ids(store.events(utc("20250301T120000"), utc("20250301T120001"), std::nullopt)),
            std::vector<std::string>{"a/c/zero"});
  EXPECT_TRUE(store.events(utc("20250301T110000"), utc("20250301T120000"), std::vector<std::string>{"a/c"}).size() == 1);
  // Fractions of a second in the bounds, and bounds beyond any calendar.
  EXPECT_EQ(store.events(utc("20250301T120000") + 0.5, utc("20250301T120001"), std::nullopt).size(), 0u);
  // Casting 1e300 directly to an integer time is undefined in C++, so such bounds have to be
  // limited before they are used. All five events of both calendars must still be found.
  EXPECT_EQ(store.events(-1e300, 1e300, std::nullopt).size(), 5u);
}

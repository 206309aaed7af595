// Times as real exporters write them: zones, all-day series with date-time overrides,
// duplicate overrides, periods, texts with blanks, events without UID, split series.

#include <gtest/gtest.h>

#include <ctime>

#include "unit/vdir_fixture.h"

using namespace vdirtest;
using tolve::Event;
using tolve::Span;
using tolve::VdirStore;

namespace {

// The VTIMEZONE khal writes: only the two changes around the first occurrence.
std::string truncatedBerlin(const std::string& tzid) {
  return "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
         "\r\nBEGIN:STANDARD\r\nDTSTART;VALUE=DATE-TIME:20251026T020000\r\nTZNAME:CET\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART;VALUE=DATE-TIME:20260329T030000\r\nTZNAME:CEST\r\n"
         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
}

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

std::vector<std::string> startsIn(VdirStore& store, const std::string& from, const std::string& to) {
  return starts(store.events(utc(from), utc(to), std::nullopt));
}

}  // namespace

TEST(VdirTimes, ZoneNamesOfTzdataOutrankTheFilesTruncatedDefinition) {
  LocalZone zone("America/New_York");
  for (const std::string tzid : {"Europe/Berlin", "/mozilla.org/20070129_1/Europe/Berlin",
                                 "/freeassociation.sourceforge.net/Europe/Berlin"}) {
    Tree tree;
    tree.ics("a/c", "e.ics",
             truncatedBerlin(tzid) + vevent("w", {"SUMMARY:Weekly sync", "DTSTART;TZID=" + tzid + ":20260105T100000",
                                                  "DTEND;TZID=" + tzid + ":20260105T110000", "RRULE:FREQ=WEEKLY",
                                                  "EXDATE;TZID=" + tzid + ":20261109T100000"}));
    VdirStore store(tree.root());
    // Winter, summer, winter after the second change, summer, winter after the fourth.
    EXPECT_EQ(startsIn(store, "20260105T000000", "20260106T000000"), std::vector<std::string>{"20260105T090000Z"})
        << tzid;
    EXPECT_EQ(startsIn(store, "20260706T000000", "20260707T000000"), std::vector<std::string>{"20260706T080000Z"})
        << tzid;
    EXPECT_EQ(startsIn(store, "20261102T000000", "20261117T000000"),
              (std::vector<std::string>{"20261102T090000Z", "20261116T090000Z"}))
        << tzid;
    EXPECT_EQ(startsIn(store, "20270705T000000", "20270706T000000"), std::vector<std::string>{"20270705T080000Z"})
        << tzid;
    EXPECT_EQ(startsIn(store, "20271101T000000", "20271102T000000"), std::vector<std::string>{"20271101T090000Z"})
        << tzid;
  }
}

TEST(VdirTimes, ZonesFollowTzdataWhereLibicalsReadingOfItIsOff) {
  LocalZone zone("UTC");
  struct Case {
    const char* start;
    const char* utc;
  } cases[] = {
      {"DTSTART;TZID=Asia/Tehran:20190601T100000", "20190601T053000Z"},        // daylight saving, abolished 2022
      {"DTSTART;TZID=Asia/Tehran:20230601T100000", "20230601T063000Z"},        // none any more
      {"DTSTART;TZID=Africa/Cairo:20411028T100000", "20411028T070000Z"},       // until the last Thursday
      {"DTSTART;TZID=Europe/London:19520501T100000", "19520501T090000Z"},
      {"DTSTART;TZID=America/Sao_Paulo:20140301T100000", "20140301T130000Z"},  // summer time ended Feb 16
  };
  for (const Case& c : cases) {
    Tree tree;
    tree.ics("a/c", "e.ics", vevent("e", {c.start}));
    VdirStore store(tree.root());
    const std::string day = std::string(c.utc).substr(0, 8);
    EXPECT_EQ(startsIn(store, day + "T000000", day + "T235959"), std::vector<std::string>{c.utc}) << c.start;
  }
}

TEST(VdirTimes, OnlyNamesTzdataDoesNotKnowComeFromTheFilesDefinition) {
  LocalZone zone("UTC");
  auto fixed = [](const std::string& tzid, const char* offset) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:" + offset +
           "\r\nTZOFFSETTO:" + offset + "\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  struct Case {
    std::string body;
    const char* utc;
  } cases[] = {
      // A zone of tzdata, whatever the file says of it.
      {fixed("Asia/Tokyo", "+0300") + vevent("e", {"DTSTART;TZID=Asia/Tokyo:20250301T100000"}), "20250301T010000Z"},
      // A name of its own: the file's definition.
      {fixed("Office Time", "+0300") + vevent("e", {"DTSTART;TZID=Office Time:20250301T100000"}),
       "20250301T070000Z"},
      // A Windows name with a definition: the definition; without one: its IANA zone.
      {fixed("W. Europe Standard Time", "+0300") +
           vevent("e", {"DTSTART;TZID=W. Europe Standard Time:20250301T100000"}),
       "20250301T070000Z"},
      {vevent("e", {"DTSTART;TZID=W. Europe Standard Time:20250301T100000"}), "20250301T090000Z"},
      // A zone name behind a prefix without the leading "/": still found.
      {vevent("e", {"DTSTART;TZID=mozilla.org/20050126_1/America/New_York:20250301T100000"}), "20250301T150000Z"},
      // Names that would leave the zone database are no zone: the local one.
      {vevent("e", {"DTSTART;TZID=../../../../etc/localtime:20250301T100000"}), "20250301T100000Z"},
      {vevent("e", {"DTSTART;TZID=/../zoneinfo/Asia/Tokyo:20250301T100000"}), "20250301T010000Z"},
      // A prefix of any length (only tails as short as a zone name are looked up).
      {vevent("e", {"DTSTART;TZID=" + repeated("/x", 20000) + "/Asia/Tokyo:20250301T100000"}), "20250301T010000Z"},
  };
  for (const Case& c : cases) {
    Tree tree;
    tree.ics("a/c", "e.ics", c.body);
    VdirStore store(tree.root());
    EXPECT_EQ(startsIn(store, "20250228T000000", "20250302T000000"), std::vector<std::string>{c.utc}) << c.body;
  }
}

TEST(VdirTimes, ZoneDefinitionsThatCannotBeUsedSafelyCountAsMissing) {
  // The definition of a 20-line file that once hung the store: a change every second
  // from year 1, which libical listed one by one before converting a time. Read with
  // it, 10:00 would be 07:00Z; without it, the name alone counts, as for a name
  // without a definition.
  LocalZone zone("Asia/Tokyo");
  auto hostile = [](const std::string& tzid, const std::string& rule) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\nBEGIN:STANDARD\r\nDTSTART:00010101T000000\r\nRRULE:" + rule +
           "\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  struct Case {
    std::string tzid;
    std::string rule;
    const char* utc;
  } cases[] = {
      // A name of its own: the local zone.
      {"Customized Time Zone", "FREQ=SECONDLY", "20250301T010000Z"},
      {"Customized Time Zone", "FREQ=DAILY", "20250301T010000Z"},
      {"Customized Time Zone", "FREQ=YEARLY;BYHOUR=0,1,2;BYMINUTE=0,1,2;BYSECOND=0,1,2", "20250301T010000Z"},
      // A Windows name: its IANA zone.
      {"W. Europe Standard Time", "FREQ=SECONDLY", "20250301T090000Z"},
  };
  for (const Case& c : cases) {
    Tree tree;
    tree.ics("a/c", "e.ics",
             hostile(c.tzid, c.rule) + vevent("e", {"SUMMARY:Call", "DTSTART;TZID=" + c.tzid + ":20250301T100000",
                                                    "DTEND;TZID=" + c.tzid + ":20250301T110000"}));
    VdirStore store(tree.root());
    const auto events = store.events(utc("20250228T000000"), utc("20250302T000000"), std::nullopt);
    ASSERT_EQ(starts(events), std::vector<std::string>{c.utc}) << c.tzid << ", " << c.rule;
    // An edit reads the same file again, and keeps the time as it was written.
    Event renamed = events[0];
    renamed.title = "Call, renamed";
    ASSERT_EQ(store.saveEvent(renamed, Span::thisEvent), std::nullopt) << c.rule;
    EXPECT_NE(tree.read("a/c/e.ics").find("DTSTART;TZID=" + c.tzid + ":20250301T100000\r\n"), std::string::npos);
    EXPECT_EQ(startsIn(store, "20250228T000000", "20250302T000000"), std::vector<std::string>{c.utc}) << c.rule;
  }
}

namespace {

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(VdirTimes, AFilesOwnZoneDefinitionHoldsOverAnyRange) {
  // The definition the store writes with a new event in Berlin (tzdata's whole history
  // as libical lists it), in a file under a name tzdata does not know: the series is
  // at the same instants as under the name Europe/Berlin, up to the year 4000.
  LocalZone zone("Europe/Berlin");
  Tree tree;
  tree.calendar("a/named");
  tree.calendar("a/defined");
  {
    VdirStore store(tree.root());
    Event e;
    e.calendarIdentifier = "a/named";
    e.title = "Every half year";
    e.start = utc("19700105T090000");
    e.end = utc("19700105T100000");
    tolve::RecurrenceRule halfYearly;
    halfYearly.frequency = 1;
    halfYearly.interval = 26;
    e.recurrenceRules = {halfYearly};
    ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
    const std::string uid = e.identifier.substr(std::string("a/named/").size());
    const std::string text = tree.read("a/named/" + uid + ".ics");
    ASSERT_NE(text.find("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"), std::string::npos) << text;
    tree.write("a/defined/defined.ics", replacedAll(replacedAll(text, "Europe/Berlin", "Office"), uid, "defined"));
  }
  VdirStore store(tree.root());
  const std::vector<std::string> defined = {"a/defined"};
  // Summer time in August, long after the year where libical's reading stopped (2582).
  EXPECT_EQ(starts(store.events(utc("39990801T000000"), utc("39990803T000000"), defined)),
            std::vector<std::string>{"39990802T080000Z"});
  const auto fromDefinition = store.events(utc("19700101T000000"), utc("40000101T000000"), defined);
  const auto fromName = store.events(utc("19700101T000000"), utc("40000101T000000"), std::vector<std::string>{"a/named"});
  EXPECT_EQ(fromName.size(), 4074u);
  EXPECT_EQ(starts(fromDefinition), starts(fromName));
}

TEST(VdirTimes, OutlookOverridesOfAllDaySeriesReplaceTheOccurrenceOfTheirDate) {
  // Outlook and Exchange name the replaced day of an all-day series by the writer's
  // midnight (here Berlin's), in UTC or in a Windows zone.
  const std::string series =
      vevent("o", {"DTSTART;VALUE=DATE:20260105", "DTEND;VALUE=DATE:20260106", "RRULE:FREQ=WEEKLY;COUNT=4",
                   "SUMMARY:Team day"}) +
      vevent("o", {"RECURRENCE-ID:20260111T230000Z", "DTSTART;VALUE=DATE:20260113", "DTEND;VALUE=DATE:20260114",
                   "SUMMARY:Team day, moved"}) +
      vevent("o", {"RECURRENCE-ID;TZID=W. Europe Standard Time:20260119T000000", "DTSTART;VALUE=DATE:20260121",
                   "DTEND;VALUE=DATE:20260122", "SUMMARY:Team day, moved too"});
  // Read in the writer's zone and in zones up to half a day away from it (Auckland's
  // summer time is 13 hours ahead: the writer's midnight is its noon, as near to the
  // midnight before as to the one after; the earlier is the slot). Every occurrence,
  // the moved ones too, is its slot's local midnight.
  for (const char* local : {"Europe/Berlin", "UTC", "America/New_York", "Asia/Tokyo", "Pacific/Auckland"}) {
    LocalZone zone(local);
    Tree tree;
    tree.ics("a/c", "o.ics", series);
    VdirStore store(tree.root());
    const auto events = store.events(utc("20251231T000000"), utc("20260201T000000"), std::nullopt);
    std::vector<std::string> titles;
    std::vector<double> occurrences;
    for (const Event& e : events) {
      titles.push_back(*e.title);
      occurrences.push_back(e.occurrenceDate.value_or(0));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Team day", "Team day, moved", "Team day, moved too", "Team day"}))
        << local;
    std::vector<double> midnights;
    for (const char* day : {"20260105", "20260112", "20260119", "20260126"}) {
      struct tm fields {};
      strptime(day, "%Y%m%d", &fields);
      fields.tm_isdst = -1;
      midnights.push_back(static_cast<double>(mktime(&fields)));
    }
    EXPECT_EQ(occurrences, midnights) << local;
  }
  LocalZone zone("Europe/Berlin");
  Tree tree;
  tree.ics("a/c", "o.ics", series);
  VdirStore store(tree.root());
  const auto events = store.events(utc("20260101T000000"), utc("20260201T000000"), std::nullopt);
  ASSERT_EQ(starts(events), (std::vector<std::string>{"20260104T230000Z", "20260112T230000Z", "20260120T230000Z",
                                                      "20260125T230000Z"}));
  EXPECT_EQ(events[1].occurrenceDate, utc("20260111T230000"));
  EXPECT_EQ(events[2].occurrenceDate, utc("20260118T230000"));

  // The moved day is the one edited and removed, not a second copy of it.
  Event moved = events[1];
  moved.title = "Team day, moved and renamed";
  ASSERT_EQ(store.saveEvent(moved, Span::thisEvent), std::nullopt);
  const std::string text = tree.read("a/c/o.ics");
  EXPECT_EQ(text.find("RECURRENCE-ID;VALUE=DATE"), std::string::npos) << text;
  auto after = store.events(utc("20260101T000000"), utc("20260201T000000"), std::nullopt);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1].title, "Team day, moved and renamed");
  ASSERT_EQ(store.removeEvent(after[1], Span::thisEvent), std::nullopt);
  EXPECT_EQ(starts(store.events(utc("20260101T000000"), utc("20260201T000000"), std::nullopt)),
            (std::vector<std::string>{"20260104T230000Z", "20260120T230000Z", "20260125T230000Z"}));
}

TEST(VdirTimes, TwoOverridesOfOneOccurrenceShowAsOne) {
  LocalZone zone("Europe/Berlin");
  const std::string master = vevent("d", {"DTSTART;TZID=Europe/Berlin:20250106T100000",
                                          "DTEND;TZID=Europe/Berlin:20250106T110000", "RRULE:FREQ=WEEKLY;COUNT=3",
                                          "SUMMARY:weekly"});
  auto moved = [](const std::string& rid, const std::string& sequence, const std::string& title) {
    std::vector<std::string> lines = {"RECURRENCE-ID" + rid, "DTSTART:20250113T150000Z", "DTEND:20250113T160000Z",
                                      "SUMMARY:" + title};
    if (!sequence.empty()) lines.push_back("SEQUENCE:" + sequence);
    return vevent("d", lines);
  };
  struct Case {
    const char* name;
    std::string body;
    const char* shown;
  } cases[] = {
      {"higher sequence first", master + moved(";TZID=Europe/Berlin:20250113T100000", "2", "newer") +
                                    moved(";TZID=Europe/Berlin:20250113T100000", "1", "older"),
       "newer"},
      {"equal sequence: the later", master + moved(";TZID=Europe/Berlin:20250113T100000", "1", "earlier") +
                                        moved(";TZID=Europe/Berlin:20250113T100000", "1", "later"),
       "later"},
      {"same instant written two ways", master + moved(";TZID=Europe/Berlin:20250113T100000", "3", "zoned") +
                                            moved(":20250113T090000Z", "", "utc"),
       "zoned"},
      {"no master", moved(":20250113T090000Z", "", "first") + moved(":20250113T090000Z", "", "second"), "second"},
  };
  for (const Case& c : cases) {
    Tree tree;
    tree.ics("a/c", "d.ics", c.body);
    VdirStore store(tree.root());
    const auto events = store.events(utc("20250113T000000"), utc("20250114T000000"), std::nullopt);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].title, c.shown) << c.name;
    EXPECT_EQ(store.detachedOccurrences("a/c/d").size(), 1u) << c.name;
    // Removing the occurrence removes it, not just the one that showed.
    ASSERT_EQ(store.removeEvent(events[0], Span::thisEvent), std::nullopt) << c.name;
    EXPECT_EQ(store.events(utc("20250113T000000"), utc("20250114T000000"), std::nullopt).size(), 0u) << c.name;
  }
}

TEST(VdirTimes, PeriodRdatesEndWhereTheirPeriodEnds) {
  LocalZone zone("UTC");
  Tree tree;
  tree.ics("a/c", "p.ics",
           vevent("p", {"DTSTART:20250106T100000Z", "DTEND:20250106T110000Z", "RRULE:FREQ=DAILY;COUNT=2",
                        "RDATE;VALUE=PERIOD:20250110T150000Z/20250110T170000Z,20250112T150000Z/PT30M",
                        "RDATE;TZID=Europe/Berlin;VALUE=PERIOD:20250114T100000/20250114T140000",
                        "RDATE;VALUE=PERIOD:20250120T000000Z/P5D", "RDATE:20250130T100000Z"}));
  VdirStore store(tree.root());
  const auto events = store.events(utc("20250101T000000"), utc("20250201T000000"), std::nullopt);
  std::vector<std::string> spans;
  for (const Event& e : events) spans.push_back(text(*e.start) + "-" + text(*e.end));
  EXPECT_EQ(spans, (std::vector<std::string>{
                       "20250106T100000Z-20250106T110000Z", "20250107T100000Z-20250107T110000Z",
                       "20250110T150000Z-20250110T170000Z", "20250112T150000Z-20250112T153000Z",
                       "20250114T090000Z-20250114T130000Z", "20250120T000000Z-20250125T000000Z",
                       "20250130T100000Z-20250130T110000Z"}));
  // A long period reaches into a range that starts after it began.
  EXPECT_EQ(starts(store.events(utc("20250122T000000"), utc("20250123T000000"), std::nullopt)),
            std::vector<std::string>{"20250120T000000Z"});
  // And an occurrence looked up, as saves and removals do, has the same end.
  Event period = events[2];
  period.title = "moved";
  ASSERT_EQ(store.saveEvent(period, Span::thisEvent), std::nullopt);
  const auto after = store.events(utc("20250110T000000"), utc("20250111T000000"), std::nullopt);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].title, "moved");
  EXPECT_EQ(after[0].end, utc("20250110T170000"));
}

TEST(VdirTimes, TitlesPlacesAndNotesKeepTheirBlanksAsWritten) {
  LocalZone zone("UTC");
  Tree tree;
  tree.ics("a/c", "b.ics",
           vevent("b", {"SUMMARY:  Team sync  ", "LOCATION;LANGUAGE=en:\tRoom 4 ", "DTSTART:20250106T100000Z",
                        "DESCRIPTION: Agenda:\\n 1. numbers \\n", "  2. plans  ", "RRULE:FREQ=DAILY;COUNT=2",
                        "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:  alarm  ", "TRIGGER:-PT5M", "END:VALARM"}) +
               vevent("b", {"RECURRENCE-ID:20250107T100000Z", "DTSTART:20250107T120000Z", "SUMMARY:   ",
                            "LOCATION:Room 5"}));
  VdirStore store(tree.root());
  auto events = store.events(utc("20250106T000000"), utc("20250108T000000"), std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "  Team sync  ");
  EXPECT_EQ(events[0].location, "\tRoom 4 ");
  EXPECT_EQ(events[0].notes, " Agenda:\n 1. numbers \n 2. plans  ");
  EXPECT_EQ(events[1].title, "   ");
  EXPECT_EQ(events[1].location, "Room 5");

  // An edit of one field writes the others back as they were, without libical's notes.
  Event changed = events[0];
  changed.location = "Room 6";
  ASSERT_EQ(store.saveEvent(changed, Span::futureEvents), std::nullopt);
  const std::string text = tree.read("a/c/b.ics");
  EXPECT_NE(text.find("SUMMARY:  Team sync  \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SUMMARY:   \r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("X-LIC-ERROR"), std::string::npos) << text;
  events = store.events(utc("20250106T000000"), utc("20250108T000000"), std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "  Team sync  ");
  EXPECT_EQ(events[0].location, "Room 6");
  EXPECT_EQ(events[1].title, "   ");

  // Blanks the host sends are written and read back as sent.
  changed = events[0];
  changed.title = " Renamed\t";
  ASSERT_EQ(store.saveEvent(changed, Span::futureEvents), std::nullopt);
  EXPECT_EQ(store.events(utc("20250106T000000"), utc("20250107T000000"), std::nullopt)[0].title, " Renamed\t");
}

namespace {

// A VEVENT without a UID, as some public feeds write them.
std::string uidless(const std::vector<std::string>& lines) {
  std::string out = "BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\n";
  for (const std::string& l : lines) out += l + "\r\n";
  return out + "END:VEVENT\r\n";
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(VdirTimes, EventsWithoutUidShowUnderAnIdentifierNoUidCanHave) {
  LocalZone zone("UTC");
  Tree tree;
  tree.ics("a/c", "talk 1.ics", uidless({"DTSTART:20250301T100000Z", "SUMMARY:Talk"}));
  // The closest a UID can come: libical reads "\ " as a blank, which a UID never keeps.
  tree.ics("a/c", "other.ics", vevent("\\ talk%201.ics", {"DTSTART:20250301T110000Z", "SUMMARY:Other"}));
  VdirStore store(tree.root());
  const auto events = store.events(utc("20250301T000000"), utc("20250302T000000"), std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].identifier, "a/c/ talk%201.ics");
  EXPECT_EQ(events[0].externalIdentifier, "");
  EXPECT_EQ(events[1].identifier, "a/c/talk%201.ics");
  const auto found = store.eventWithIdentifier("a/c/ talk%201.ics");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "Talk");
  EXPECT_EQ(store.eventWithIdentifier("a/c/talk%201.ics")->title, "Other");

  // Saving it writes a UID into the file; the identifier is then the UID-based one.
  Event changed = *found;
  changed.title = "Talk, room changed";
  ASSERT_EQ(store.saveEvent(changed, Span::thisEvent), std::nullopt);
  ASSERT_EQ(changed.identifier.rfind("a/c/", 0), 0u);
  const std::string uid = changed.identifier.substr(4);
  EXPECT_EQ(changed.externalIdentifier, uid);
  EXPECT_NE(tree.read("a/c/talk 1.ics").find("UID:" + uid + "\r\n"), std::string::npos);
  EXPECT_FALSE(store.eventWithIdentifier("a/c/ talk%201.ics"));
  EXPECT_EQ(store.eventWithIdentifier(changed.identifier)->title, "Talk, room changed");
}

TEST(VdirTimes, SeriesWithoutUidCanBeEditedAndRemovedByOccurrence) {
  LocalZone zone("UTC");
  const std::string series = uidless({"DTSTART:20250303T100000Z", "DTEND:20250303T110000Z",
                                      "RRULE:FREQ=WEEKLY;COUNT=4", "SUMMARY:Feed series"});
  const std::string id = "a/c/ feed.ics";
  auto weeks = [](VdirStore& store) { return store.events(utc("20250301T000000"), utc("20250401T000000"), std::nullopt); };
  {
    // "this": an override with the UID the master now has too.
    Tree tree;
    tree.ics("a/c", "feed.ics", series);
    VdirStore store(tree.root());
    Event second = weeks(store)[1];
    ASSERT_EQ(second.identifier, id);
    second.title = "Moved";
    ASSERT_EQ(store.saveEvent(second, Span::thisEvent), std::nullopt);
    const std::string uid = second.identifier.substr(4);
    EXPECT_EQ(countOf(tree.read("a/c/feed.ics"), "UID:" + uid + "\r\n"), 2);
    const auto after = weeks(store);
    ASSERT_EQ(after.size(), 4u);
    for (const Event& e : after) EXPECT_EQ(e.identifier, second.identifier);
    EXPECT_EQ(after[1].title, "Moved");
  }
  {
    // "future" from the third: the old part ends, a new series with its own UID starts.
    Tree tree;
    tree.ics("a/c", "feed.ics", series);
    VdirStore store(tree.root());
    Event third = weeks(store)[2];
    third.title = "Renamed";
    ASSERT_EQ(store.saveEvent(third, Span::futureEvents), std::nullopt);
    const auto after = weeks(store);
    ASSERT_EQ(starts(after), (std::vector<std::string>{"20250303T100000Z", "20250310T100000Z", "20250317T100000Z",
                                                       "20250324T100000Z"}));
    EXPECT_EQ(after[0].identifier, after[1].identifier);
    EXPECT_NE(after[0].identifier, id);
    EXPECT_EQ(after[2].identifier, third.identifier);
    EXPECT_EQ(after[3].title, "Renamed");
  }
  {
    // Removals keep the file as it is otherwise: no UID is needed to remove.
    Tree tree;
    tree.ics("a/c", "feed.ics", series);
    VdirStore store(tree.root());
    ASSERT_EQ(store.removeEvent(weeks(store)[1], Span::thisEvent), std::nullopt);
    EXPECT_EQ(starts(weeks(store)), (std::vector<std::string>{"20250303T100000Z", "20250317T100000Z",
                                                              "20250324T100000Z"}));
    ASSERT_EQ(store.removeEvent(weeks(store)[1], Span::futureEvents), std::nullopt);
    EXPECT_EQ(starts(weeks(store)), std::vector<std::string>{"20250303T100000Z"});
    EXPECT_EQ(weeks(store)[0].identifier, id);
    ASSERT_EQ(store.removeEvent(*store.eventWithIdentifier(id), Span::futureEvents), std::nullopt);
    EXPECT_EQ(tree.entries("a/c"), std::vector<std::string>{});
  }
}

TEST(VdirTimes, ASeriesSplitByAFutureSaveIsANewEvent) {
  LocalZone zone("UTC");
  Tree tree;
  const std::vector<std::string> old = {"CREATED:20200101T000000Z", "LAST-MODIFIED:20200101T000000Z"};
  std::vector<std::string> master = {"DTSTART:20250303T100000Z", "DTEND:20250303T110000Z",
                                     "RRULE:FREQ=WEEKLY;COUNT=5", "SUMMARY:Weekly", "SEQUENCE:7"};
  std::vector<std::string> moved = {"RECURRENCE-ID:20250324T100000Z", "DTSTART:20250325T100000Z",
                                    "DTEND:20250325T110000Z", "SUMMARY:Moved", "SEQUENCE:3"};
  master.insert(master.end(), old.begin(), old.end());
  moved.insert(moved.end(), old.begin(), old.end());
  tree.ics("a/c", "s.ics", vevent("s", master) + vevent("s", moved));
  VdirStore store(tree.root());
  Event second = store.events(utc("20250310T000000"), utc("20250311T000000"), std::nullopt).at(0);
  second.title = "Weekly, new time";
  second.start = *second.start + 3600;
  second.end = *second.end + 3600;
  ASSERT_EQ(store.saveEvent(second, Span::futureEvents), std::nullopt);

  // The new series and its moved occurrence: created now, never sent before.
  const std::string fresh = tree.read("a/c/" + second.identifier.substr(4) + ".ics");
  EXPECT_EQ(countOf(fresh, "BEGIN:VEVENT"), 2) << fresh;
  EXPECT_EQ(countOf(fresh, "\r\nSEQUENCE:0\r\n"), 2) << fresh;
  EXPECT_EQ(countOf(fresh, "\r\nSEQUENCE:"), 2) << fresh;
  EXPECT_EQ(countOf(fresh, "\r\nCREATED:"), 2) << fresh;
  EXPECT_EQ(countOf(fresh, "\r\nDTSTAMP:"), 2) << fresh;
  EXPECT_EQ(fresh.find("20200101T000000Z"), std::string::npos) << fresh;  // no old CREATED, LAST-MODIFIED
  EXPECT_EQ(fresh.find("DTSTAMP:20250101T000000Z"), std::string::npos) << fresh;
  // The old series keeps its history and counts the change.
  const std::string before = tree.read("a/c/s.ics");
  EXPECT_NE(before.find("CREATED:20200101T000000Z"), std::string::npos) << before;
  EXPECT_NE(before.find("SEQUENCE:8\r\n"), std::string::npos) << before;
}

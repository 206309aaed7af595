// Times as real exporters write them: zones, all-day series with date-time overrides,
// duplicate overrides, periods, texts with blanks, events without UID, split series.

#include <gtest/gtest.h>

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
  };
  for (const Case& c : cases) {
    Tree tree;
    tree.ics("a/c", "e.ics", c.body);
    VdirStore store(tree.root());
    EXPECT_EQ(startsIn(store, "20250228T000000", "20250302T000000"), std::vector<std::string>{c.utc}) << c.body;
  }
}

// What one query may cost: beyond its bounds a query is refused with a readable
// error, never answered in part and never left to run the helper out of memory.

#include <gtest/gtest.h>

#include "unit/vdir_fixture.h"

using namespace vdirtest;
using tolve::Event;
using tolve::VdirStore;

namespace {

struct Answer {
  std::optional<std::string> refusal;
  std::vector<double> starts;
};

Answer query(VdirStore& store, double from, double to) {
  Answer answer;
  const std::optional<tolve::Error> refusal =
      store.eachOccurrence(from, to, std::nullopt, 1, [&](int, const tolve::Occurrence& o) {
        answer.starts.push_back(o.start);
        return true;
      });
  if (refusal) answer.refusal = refusal->message;
  return answer;
}

std::string hourly(const std::string& uid, const std::string& rule) {
  return vevent(uid, {"DTSTART:20000101T000000Z", "DTEND:20000101T003000Z", "SUMMARY:Tick", "RRULE:" + rule});
}

TEST(VdirBounds, QueriesBeyondTheBoundsAreRefusedWithAReason) {
  LocalZone zone("UTC");
  struct Case {
    const char* name;
    int series;        // series without end
    const char* rule;  // each one's
    size_t perDay;     // occurrences of each in a day
    double from, to;
    const char* refusal;  // the start of the error text
  };
  const Case cases[] = {
      {"fifteen hourly series over all of time", 15, "FREQ=HOURLY", 24, -1e308, 1e308,
       "The events in this range repeat too often to list at once (more than 500000 repetitions"},
      // (Of a minutely series, a day overlaps 29 that start before it: they last 30 minutes.)
      {"a series of rule parts every minute over all of time", 1, "FREQ=MINUTELY;BYSECOND=0", 1469, -1e308, 1e308,
       "The events in this range repeat too often to list at once (more than 500000 repetitions"},
      {"one hourly series over 46 years", 1, "FREQ=HOURLY", 24, utc("20000101T000000"), utc("20460101T000000"),
       "The range holds too many events to list at once (more than 400000 occurrences)"},
      {"half-hourly rule parts over 24 years", 1, "FREQ=HOURLY;BYMINUTE=0,30", 48, utc("20000101T000000"),
       utc("20240101T000000"), "The range holds too many events to list at once (more than 400000 occurrences)"},
  };
  for (const Case& c : cases) {
    Tree tree;
    tree.calendar("a/c");
    for (int i = 0; i < c.series; ++i) tree.ics("a/c", std::to_string(i) + ".ics", hourly(std::to_string(i), c.rule));
    VdirStore store(tree.root());
    const Answer answer = query(store, c.from, c.to);
    ASSERT_TRUE(answer.refusal) << c.name;
    EXPECT_TRUE(answer.refusal->starts_with(c.refusal)) << c.name << ": " << *answer.refusal;
    EXPECT_TRUE(answer.starts.empty()) << c.name << ": a refused query visited events";
    // The same store still answers a query within the bounds.
    EXPECT_EQ(query(store, utc("20200101T000000"), utc("20200102T000000")).starts.size(), c.perDay * c.series)
        << c.name;
  }
}

// Instances past the 200,000th of a series were dropped without a word.
TEST(VdirBounds, ASeriesIsNeverCutShortSilently) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "counted.ics", hourly("counted", "FREQ=HOURLY;COUNT=250000"));  // to 2028-07-09
  tree.ics("a/c", "busy.ics", hourly("busy", "FREQ=HOURLY;BYMINUTE=0,30"));
  VdirStore store(tree.root());
  const double day = utc("20270601T000000");
  const Answer answer = query(store, day, day + 86400);
  ASSERT_FALSE(answer.refusal) << *answer.refusal;
  EXPECT_EQ(answer.starts.size(), 24u + 48u);
  EXPECT_EQ(answer.starts.front(), day);
  EXPECT_EQ(answer.starts.back(), day + 86400 - 1800);
}

TEST(VdirBounds, AWideQueryWithinTheBoundsIsAnsweredWhole) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "w.ics",
           vevent("w", {"DTSTART:19700105T100000Z", "DTEND:19700105T110000Z", "SUMMARY:Weekly", "RRULE:FREQ=WEEKLY"}));
  VdirStore store(tree.root());
  const Answer answer = query(store, utc("19700101T000000"), utc("40000101T000000"));
  ASSERT_FALSE(answer.refusal) << *answer.refusal;
  // Every Monday from 5 January 1970 to the last one of 3999.
  EXPECT_EQ(answer.starts.size(), static_cast<size_t>((utc("39991227T100000") - utc("19700105T100000")) / 604800 + 1));
  EXPECT_EQ(store.events(utc("39991227T000000"), utc("40000101T000000"), std::nullopt).size(), 1u);
}

}  // namespace

// A query beyond what the helper answers at once gets a readable error, and the
// helper goes on serving.

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Every series here repeats each hour with no COUNT or UNTIL, so only the range asked for limits
// how many events it yields.
TEST(QueryBound, AllOfTimeOverHourlySeriesIsRefusedAndTheHelperServesOn) {
  Helper helper;
  for (int i = 0; i < 15; ++i) {
    const std::string uid = "tick" + std::to_string(i);
    writeFile(helper.calendarRoot() / "acc" / "work" / (uid + ".ics"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                  "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250101T000000Z\r\nDTEND:20250101T001500Z\r\n"
                  "SUMMARY:Tick\r\nRRULE:FREQ=HOURLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  }
  const Json refused = helper.call({{"id", 1}, {"cmd", "cal.events"}, {"from", -1e308}, {"to", 1e308}}, 20000ms);
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  EXPECT_TRUE(refused.value("error", "").starts_with("The events in this range repeat too often to list at once"))
      << refused.dump();
  EXPECT_TRUE(helper.call({{"id", 2}, {"cmd", "ping"}}).value("ok", false));
  // The range is the 24 hours of 2026-01-01 UTC. Each of the 15 series has one 15-minute event per
  // hour in it, and the one at 23:00 the day before ends before midnight, so 15 * 24 = 360 events
  // come back.
  const Json day = helper.call({{"id", 3}, {"cmd", "cal.events"}, {"from", 1767225600000}, {"to", 1767312000000}});
  EXPECT_EQ(day["result"].size(), 15u * 24);
}

}  // namespace
}  // namespace e2e

/*
 * Checks the conversions between instants, which are doubles in seconds, and the millisecond
 * numbers used in JSON messages. ms rounds an instant to whole milliseconds, date reads a parsed
 * member back into seconds or gives no value, and timeValue chooses between an integer and a
 * fractional JSON number. The last test runs timeValue, serialize, parseLine and date in a chain
 * to show that they agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "channel/json.h"
#include "records/time.h"

namespace tolve {
namespace {

TEST(Ms, RoundsToWholeMillisecondsHalvesAwayFromZero) {
  struct Case {
    Instant instant;
    double expected;
  };
  const Case cases[] = {
      {1700000000.0, 1700000000000.0},  // 2023-11-14T22:13:20Z
      {0.0005, 1.0},
      {-0.0005, -1.0},
      {0.0004, 0.0},
      {0.0024999, 2.0},
      {-86400.25, -86400250.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ms(c.instant), c.expected) << "instant " << c.instant;
  }
}

// Request members as they arrive: parsed from the line, not built in code.
TEST(Date, ReadsOnlyJsonNumbers) {
  struct Case {
    // Raw JSON text pasted into the request line, so a quoted number arrives as a string and has
    // to be refused.
    const char* member;
    std::optional<Instant> expected;
  };
  // Integers beyond 2^53 take the nearest double: 9007199254740993 reads as 9007199254740992. The
  // largest unsigned and the smallest signed 64-bit values are read as numbers too.
  const Case cases[] = {
      {"1700000000000", 1700000000.0},
      {"1700000000000.5", 1700000000000.5 / 1000.0},
      {"-1000", -1.0},
      {"1.7e12", 1700000000.0},
      {"0", 0.0},
      {"9007199254740993", 9007199254740992.0 / 1000.0},
      {"18446744073709551615", 18446744073709551615.0 / 1000.0},
      {"-9223372036854775808", -9223372036854775808.0 / 1000.0},
      {"\"1700000000000\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"{}", std::nullopt},
      {"[1700000000000]", std::nullopt},
  };
  for (const Case& c : cases) {
    Json request = parseLine(std::string(R"({"from":)") + c.member + "}");
    ASSERT_FALSE(request.is_discarded()) << c.member;
    EXPECT_EQ(date(&request["from"]), c.expected) << c.member;
  }
}

// A null pointer stands for an absent member, unlike the JSON null above, which is a value of the
// wrong type; both give no date.
TEST(Date, MissingMemberIsNoDate) { EXPECT_EQ(date(nullptr), std::nullopt); }

TEST(TimeValue, WholeValuesAreWrittenWithoutFraction) {
  struct Case {
    double milliseconds;
    bool integer;
    const char* text;
  };
  // A value is written as an integer when it is whole and fits a signed 64-bit integer. -2^63
  // still fits, 2^63 is one too large and stays a double, and -0.0 loses its sign.
  const Case cases[] = {
      {1700000000000.0, true, "1700000000000"},
      {-1.0, true, "-1"},
      {0.0, true, "0"},
      {-0.0, true, "0"},
      {-9223372036854775808.0, true, "-9223372036854775808"},
      {0.5, false, "0.5"},
      {9223372036854775808.0, false, "9.223372036854776e+18"},
      {1e300, false, "1e+300"},
  };
  for (const Case& c : cases) {
    Json value = timeValue(c.milliseconds);
    EXPECT_EQ(value.is_number_integer(), c.integer) << c.text;
    EXPECT_EQ(serialize(value), c.text);
  }
}

TEST(TimeValue, RoundTripsThroughDate) {
  for (double milliseconds : {1700000000000.0, -1.0, 1700000000000.5, 253402300799999.0}) {
    Json request = parseLine(R"({"start":)" + serialize(timeValue(milliseconds)) + "}");
    // The comparison is exact, so the text must carry enough digits to restore the same double,
    // including the half millisecond.
    EXPECT_EQ(date(&request["start"]), milliseconds / 1000.0) << milliseconds;
  }
}

}  // namespace
}  // namespace tolve

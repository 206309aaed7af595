/*
 * Feeds recurrence rule texts to `rule` and compares what comes back with rules built by hand.
 * Each test is a table of text and expected value that `check` walks, with `make` filling in the
 * same defaults a text gets when it leaves a part out. An expected none means the text gives no
 * rule at all, while an unusable interval or count costs only that part. `PrintTo` makes a failed
 * comparison readable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "records/rule.h"

namespace tolve {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RecurrenceRule and outside the unnamed one below.
void PrintTo(const RecurrenceRule& r, std::ostream* os) {
  *os << "{freq " << static_cast<int>(r.frequency) << ", interval " << r.interval << ", days ";
  // An absent list prints as "none" and an empty one as "[]", since the weekday cases tell the two
  // apart.
  if (r.daysOfTheWeek) {
    *os << "[";
    for (int d : *r.daysOfTheWeek) *os << d << " ";
    *os << "]";
  } else {
    *os << "none";
  }
  *os << ", count ";
  if (r.occurrenceCount) *os << *r.occurrenceCount; else *os << "none";
  *os << "}";
}

namespace {

// Days count from Sunday as 1, so Friday is 6; 5 and 7 have no name because no case expects them.
constexpr int kSu = 1, kMo = 2, kTu = 3, kWe = 4, kFr = 6;

RecurrenceRule make(Frequency frequency, int64_t interval = 1,
                    std::optional<std::vector<int>> days = std::nullopt,
                    std::optional<int64_t> count = std::nullopt) {
  RecurrenceRule r;
  r.frequency = frequency;
  r.interval = interval;
  r.daysOfTheWeek = std::move(days);
  r.occurrenceCount = count;
  return r;
}

struct Case {
  std::optional<std::string> text;
  std::optional<RecurrenceRule> expected;
};

// Uses EXPECT rather than ASSERT, so one failing text does not hide the rows after it. The text is
// added to the message because a table row has no name of its own.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(rule(c.text), c.expected) << "text: " << (c.text ? "\"" + *c.text + "\"" : "none");
  }
}

// Empty pieces around "=" do not count: "=FREQ=MONTHLY=" still reads as a name and a value, while
// "FREQ=WEEKLY=X" has three pieces and is ignored, leaving no frequency and so no rule. Names
// match in either case, values only in capitals.
TEST(Rule, TextLayout) {
  check({
      {"FREQ=WEEKLY;BYDAY=MO,WE,FR", make(Frequency::weekly, 1, std::vector{kMo, kWe, kFr})},
      {"freq=WEEKLY;interval=2", make(Frequency::weekly, 2)},
      {"FREQ=weekly", std::nullopt},
      {"RRULE:FREQ=DAILY", std::nullopt},
      {"FREQ=DAILY;UNTIL=20250101T000000Z", make(Frequency::daily)},
      {"FREQ=DAILY;FREQ=YEARLY", make(Frequency::yearly)},
      {"FREQ=YEARLY;FREQ=bogus", std::nullopt},  // the last FREQ wins even when unusable
      {"FREQ==WEEKLY", make(Frequency::weekly)},
      {"FREQ=WEEKLY=X", std::nullopt},
      {"=FREQ=MONTHLY=", make(Frequency::monthly)},
      {";;FREQ=YEARLY;;", make(Frequency::yearly)},
      {";", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {" FREQ=DAILY", std::nullopt},
      {"FREQ=WEEKLY\n", std::nullopt},
      {"FREQ=WEEKLY\r\n", std::nullopt},
      {"FREQ=DAILY;COUNT=5 ", make(Frequency::daily)},
      {"INTERVAL=2;COUNT=3", std::nullopt},
      {"FREQ=MONTHLY;BYMONTHDAY=1;WKST=SU", make(Frequency::monthly)},
  });
}

TEST(Rule, NamesAreFullyUpperCased) {
  check({
      {"Freq=DAILY;Count=4", make(Frequency::daily, 1, std::nullopt, 4)},
      {"FREQ=DAILY;\xC4\xB1nterval=2", make(Frequency::daily, 2)},  // dotless i upper-cases to I
      {"FREQ=DAILY;INTERVAL\xFF=2", make(Frequency::daily)},        // ill-formed name: ignored
      {"FR\xC3\x89Q=DAILY", std::nullopt},
  });
}

// A number that cannot be read falls back to interval 1 or no count. One past the 64-bit range
// does the same instead of being clamped, whereas zero and negative values pass through unchanged.
// As with FREQ, the last COUNT decides even when it is unusable.
TEST(Rule, Integers) {
  check({
      {"FREQ=DAILY;COUNT=10", make(Frequency::daily, 1, std::nullopt, 10)},
      {"FREQ=DAILY;COUNT=ten", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=x", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=+3", make(Frequency::daily, 3)},
      {"FREQ=DAILY;INTERVAL=-2", make(Frequency::daily, -2)},
      {"FREQ=DAILY;INTERVAL=0", make(Frequency::daily, 0)},
      {"FREQ=DAILY;INTERVAL=007", make(Frequency::daily, 7)},
      {"FREQ=DAILY;INTERVAL=+-3", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=--3", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=+", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=-", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=3.0", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=1e3", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=0x10", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL= 3", make(Frequency::daily)},
      {"FREQ=DAILY;INTERVAL=\xD9\xA3", make(Frequency::daily)},  // ARABIC-INDIC DIGIT THREE
      {"FREQ=DAILY;INTERVAL=9223372036854775807", make(Frequency::daily, INT64_MAX)},
      {"FREQ=DAILY;INTERVAL=-9223372036854775808", make(Frequency::daily, INT64_MIN)},
      {"FREQ=DAILY;INTERVAL=9223372036854775808", make(Frequency::daily)},
      {"FREQ=DAILY;COUNT=-9223372036854775809", make(Frequency::daily)},
      {"FREQ=DAILY;COUNT=0", make(Frequency::daily, 1, std::nullopt, 0)},
      {"FREQ=DAILY;COUNT=-4", make(Frequency::daily, 1, std::nullopt, -4)},
      {"FREQ=DAILY;COUNT=5;COUNT=x", make(Frequency::daily)},
  });
}

// Only the last two characters of each comma-separated item matter: " TU" gives Tuesday, but "MO "
// ends in "O " and gives nothing. Repeats are kept. "BYDAY=" leaves the list absent, while
// "BYDAY=XX" leaves it present and empty.
TEST(Rule, Weekdays) {
  using Days = std::vector<int>;
  check({
      {"FREQ=MONTHLY;BYDAY=1MO", make(Frequency::monthly, 1, Days{kMo})},
      {"FREQ=MONTHLY;BYDAY=-1FR", make(Frequency::monthly, 1, Days{kFr})},
      {"FREQ=WEEKLY;BYDAY=mo", make(Frequency::weekly, 1, Days{})},
      {"FREQ=WEEKLY;BYDAY=MO,MO", make(Frequency::weekly, 1, Days{kMo, kMo})},
      {"FREQ=WEEKLY;BYDAY=MO, TU", make(Frequency::weekly, 1, Days{kMo, kTu})},
      {"FREQ=WEEKLY;BYDAY=MO ,TU", make(Frequency::weekly, 1, Days{kTu})},
      {"FREQ=WEEKLY;BYDAY=", make(Frequency::weekly)},
      {"FREQ=WEEKLY;BYDAY=XX", make(Frequency::weekly, 1, Days{})},
      {"FREQ=WEEKLY;BYDAY=,,SU,,", make(Frequency::weekly, 1, Days{kSu})},
      {"FREQ=WEEKLY;BYDAY=M", make(Frequency::weekly, 1, Days{})},
      {"FREQ=WEEKLY;BYDAY=\xC3\xA9MO", make(Frequency::weekly, 1, Days{kMo})},
      {"FREQ=WEEKLY;BYDAY=\xFFMO", make(Frequency::weekly, 1, Days{kMo})},
      // U+0600 is a prepended mark: it and the M form one character, so the last two
      // characters are not "MO".
      {"FREQ=WEEKLY;BYDAY=\xD8\x80MO,WE", make(Frequency::weekly, 1, Days{kWe})},
      {"FREQ=WEEKLY;BYDAY=MO\xCC\x81", make(Frequency::weekly, 1, Days{})},  // O with an accent
  });
}

}  // namespace
}  // namespace tolve

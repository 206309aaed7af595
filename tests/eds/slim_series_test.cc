// A book keeps a repeating master only as the text of what EDS's expansion reads:
// expanded from that text, a series gives the occurrences its whole component gives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/eds/book.h"
#include "platform/eds/query.h"

namespace tolve::eds {
namespace {

constexpr Instant k2025 = 1'735'689'600;  // 2025-01-01T00:00:00Z
constexpr Instant kYear = 365 * 86'400;

// Besides what the expansion reads, each master carries what a real one does:
// attendees, a description, an alarm.
std::string master(const std::string& uid, const std::string& times) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:Standup\r\nDESCRIPTION:Room 4\r\n" + times +
         "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.org\r\n"
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
}

// `key` has to be the UID in `text`, since slotsOf() finds a series' events by that identifier.
// ASSERT_TRUE only leaves this helper, so the calling test goes on after a failure here.
void add(Book& book, const std::string& key, const std::string& text, bool slimmed) {
  std::optional<Stored> stored = storedOf(book, Ref<ICalComponent>::adopt(i_cal_component_new_from_string(text.c_str())));
  ASSERT_TRUE(stored);
  Series& series = book.series[key];
  place(series, std::move(*stored));
  if (slimmed) slim(series);
}

using Slot = std::tuple<Instant, Instant, Instant>;  // start, end, occurrence

// The query covers all books, so the events are filtered down to one series. An event without an
// occurrence date gets -1, which keeps its absence part of the comparison.
std::vector<Slot> slotsOf(BookMap& books, const std::string& key, Instant from, Instant to) {
  std::vector<Slot> out;
  for (const Event& e : eventsIn(books, from, to, std::nullopt))
    if (e.externalIdentifier == key) out.emplace_back(*e.start, *e.end, e.occurrenceDate.value_or(-1));
  return out;
}

TEST(EdsSlimSeries, ARepeatingMasterExpandsFromItsTextAsFromItsComponent) {
  ::setenv("TZ", "Europe/Berlin", 1);
  struct Case {
    const char* name;
    std::string times;
  };
  // In the first case the two exclusions lie on either side of the clock change of 30 March: 09:30
  // in Berlin is 08:30 UTC on 5 March but 07:30 UTC on 31 March. The text has to keep the zone for
  // both to hit their slots.
  const Case cases[] = {
      {"zoned weekly across daylight saving, excluded days",
       "DTSTART;TZID=Europe/Berlin:20250303T093000\r\nDTEND;TZID=Europe/Berlin:20250303T100000\r\n"
       "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nEXDATE;TZID=Europe/Berlin:20250305T093000,20250331T093000\r\n"},
      {"all day, monthly, until a date",
       "DTSTART;VALUE=DATE:20250131\r\nDTEND;VALUE=DATE:20250201\r\nRRULE:FREQ=MONTHLY;UNTIL=20251231\r\n"},
      {"a duration, a count, added dates",
       "DTSTART:20250110T080000Z\r\nDURATION:PT45M\r\nRRULE:FREQ=DAILY;INTERVAL=3;COUNT=20\r\n"
       "RDATE:20250601T080000Z,20250701T080000Z\r\n"},
      {"added periods only",
       "DTSTART;TZID=America/New_York:20250210T170000\r\nDTEND;TZID=America/New_York:20250210T180000\r\n"
       "RDATE;VALUE=PERIOD:20250401T120000Z/PT2H,20250501T120000Z/PT3H\r\n"},
      {"an exclusion rule", "DTSTART:20250106T120000Z\r\nDTEND:20250106T130000Z\r\nRRULE:FREQ=DAILY\r\n"
                            "EXRULE:FREQ=WEEKLY;BYDAY=SA,SU\r\n"},
      {"floating, yearly, with EDS's own end date on the rule",
       "DTSTART:20250214T190000\r\nDTEND:20250214T220000\r\n"
       "RRULE;X-EVOLUTION-ENDDATE=20290214T180000Z:FREQ=YEARLY;COUNT=5\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookMap books;
    Book& book = *books.emplace("cal", std::make_unique<Book>()).first->second;
    book.uid = "cal";
    // Both series come from the same text except for the UID and share one book, so slimming is
    // the only other difference between them.
    add(book, "whole", master("whole", c.times), false);
    add(book, "slim", master("slim", c.times), true);
    // From here on this name hides the function slim(), which add() has already called.
    const Stored& slim = *book.series["slim"].master;
    EXPECT_FALSE(slim.component) << "a book's master keeps no tree";
    EXPECT_EQ(slim.recurrence.find("ATTENDEE"), std::string::npos) << slim.recurrence;
    // The second range starts on 2 March 2025, after some series have begun. The rule with
    // COUNT=20 every third day from 10 January then has only 2, 5 and 8 March left, so the count
    // must still run from DTSTART and not from the range's start.
    for (auto [from, to] : {std::pair{k2025, k2025 + kYear}, std::pair{k2025 + 60 * 86'400, k2025 + 5 * kYear}}) {
      const std::vector<Slot> whole = slotsOf(books, "whole", from, to);
      // Two empty lists would be equal and prove nothing.
      EXPECT_FALSE(whole.empty());
      EXPECT_EQ(slotsOf(books, "slim", from, to), whole);
    }
  }
}

}  // namespace
}  // namespace tolve::eds

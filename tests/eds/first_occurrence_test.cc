// A series looked up by its identifier is positioned at its first occurrence, also
// when exclusions put that occurrence years after the series' start.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/eds/book.h"
#include "platform/eds/query.h"

namespace tolve::eds {
namespace {

constexpr Instant k2025 = 1'735'689'600;  // 2025-01-01T00:00:00Z
// Leap days are ignored, so ten of these from 2025 end on 30 December 2034. That still takes in
// the latest first occurrence below, 1 June 2033 for the series of every four years.
constexpr Instant kYear = 365 * 86'400;

// The expected slot is not written down but taken from eventsIn(), so firstOccurrence() is held to
// the same expansion a query uses. In the daily case Saturday 4 and Sunday 5 January are excluded,
// which leaves Monday 6 January.
TEST(EdsFirstOccurrence, IsTheFirstSlotTheExpansionGivesWhateverTheExclusions) {
  ::setenv("TZ", "Europe/Berlin", 1);
  struct Case {
    const char* name;
    std::string times;
  };
  const Case cases[] = {
      {"weekly without end, its first day excluded",
       "DTSTART;TZID=Europe/Berlin:20250303T093000\r\nDTEND;TZID=Europe/Berlin:20250303T100000\r\n"
       "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEXDATE;TZID=Europe/Berlin:20250303T093000\r\n"},
      {"daily without end, weekends excluded by a rule, starting on a Saturday",
       "DTSTART:20250104T120000Z\r\nDTEND:20250104T130000Z\r\nRRULE:FREQ=DAILY\r\n"
       "EXRULE:FREQ=WEEKLY;BYDAY=SA,SU\r\n"},
      {"yearly without end, its first year excluded",
       "DTSTART:20250214T190000Z\r\nDTEND:20250214T220000Z\r\nRRULE:FREQ=YEARLY\r\nEXDATE:20250214T190000Z\r\n"},
      {"yearly without end, its first three years excluded",
       "DTSTART:20250214T190000Z\r\nDTEND:20250214T220000Z\r\nRRULE:FREQ=YEARLY\r\n"
       "EXDATE:20250214T190000Z,20260214T190000Z,20270214T190000Z\r\n"},
      {"every four years without end, the first two excluded",
       "DTSTART;VALUE=DATE:20250601\r\nDTEND;VALUE=DATE:20250602\r\nRRULE:FREQ=YEARLY;INTERVAL=4\r\n"
       "EXDATE;VALUE=DATE:20250601,20290601\r\n"},
      {"monthly, no exclusion", "DTSTART:20250131T080000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=MONTHLY;COUNT=6\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookMap books;
    // The map owns the book through a pointer, and `book` refers to that same object, so what is
    // added below is seen by eventsIn(books, ...).
    Book& book = *books.emplace("cal", std::make_unique<Book>()).first->second;
    book.uid = "cal";
    const std::string text = "BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Series\r\n" + c.times + "END:VEVENT\r\n";
    std::optional<Stored> stored =
        storedOf(book, Ref<ICalComponent>::adopt(i_cal_component_new_from_string(text.c_str())));
    ASSERT_TRUE(stored);
    Series& series = book.series["s"];
    place(series, std::move(*stored));
    // Comes after place(), which puts the master into the series. Both lookups below therefore
    // work from the slimmed series.
    slim(series);
    // What a query over the series' first decade finds first.
    const std::vector<Event> decade = eventsIn(books, k2025 - kYear, k2025 + 10 * kYear, std::nullopt);
    // front() on an empty vector is undefined, so an empty decade has to end the test here.
    ASSERT_FALSE(decade.empty());
    const std::optional<Event> first = firstOccurrence(book, "s", series);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->start, decade.front().start);
    EXPECT_EQ(first->end, decade.front().end);
    // The slot's own date must agree too, not just the times.
    EXPECT_EQ(first->occurrenceDate, decade.front().occurrenceDate);
  }
}

}  // namespace
}  // namespace tolve::eds

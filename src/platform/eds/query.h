#pragma once

// Queries over the components the books hold: the occurrences of a range, an event by
// identifier and its moved occurrences, as the store's Event values. A repeating
// master's slots come from EDS's own expansion and are kept in its series
// (Series::slots), grown by the missing part only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/eds/book.h"

namespace tolve::eds {

// Every occurrence overlapping [start, end) in the calendars named (all when none),
// by start, then calendar, UID and occurrence.
std::vector<Event> eventsIn(BookMap& books, Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars);

// Calls `visit` with every occurrence eventsIn gives, in its order, `rounds` times over
// (0, 1, ...), until it returns false. Each comes with its component's cell for the
// reply text (Stored::text), and, while that is empty, with the parts it shares.
void eachIn(BookMap& books, Instant start, Instant end, const std::optional<std::vector<std::string>>& calendars,
            int rounds, const std::function<bool(int round, const Occurrence&)>& visit);

// Expands the repeating series of `book` as a query of [start, end) would, so that the
// query finds their slots made. Touches only `book`: calendars may be expanded side by
// side, each on a thread of its own (each sharing its series out among more).
void expandFor(Book& book, Instant start, Instant end);

// The Event of one stored component of the series `uid` of `book`, at [start, end).
Event eventOf(const Book& book, const std::string& uid, const Series& series, const Stored& stored, Instant start,
              Instant end, std::optional<Instant> occurrence);

// The series as a whole, positioned at its first occurrence; none when it shows none.
std::optional<Event> firstOccurrence(Book& book, const std::string& uid, Series& series);

// The occurrence of a series at `occurrence` (an override, or a slot of its master);
// without one, or on a master that does not repeat, the first occurrence.
std::optional<Event> occurrenceOf(Book& book, const std::string& uid, Series& series,
                                  std::optional<Instant> occurrence);

// The series' overrides as events.
std::vector<Event> detachedOf(const Book& book, const std::string& uid, const Series& series);

}  // namespace tolve::eds

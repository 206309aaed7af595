#pragma once

// What every calendar store does the same way when it saves an event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"

namespace tolve {

// The refusals of a start or end that the store cannot write.
inline constexpr const char* kStartOutOfRange = "start out of range";
inline constexpr const char* kEndOutOfRange = "end out of range";

// Whether a time value written in `year` is one the stores can write. iCalendar text
// holds the years 1 to 9999, but libical (3.0), through which both stores write,
// writes any year after 3000 as "00000000T000000", which no reader takes for a time.
constexpr int64_t kLastWritableYear = 3000;
constexpr bool writableYear(int64_t year) { return year >= 1 && year <= kLastWritableYear; }

// The refusal of a start or end beyond the instants a store holds: a query, whose
// range the store clamps to its years, must find the event afterwards, so the start
// comes before kLastStoreInstant; none when both are within. Infinite values are out.
std::optional<std::string> refusalOfInstants(Instant start, Instant end);

// The refusal for rules an iCalendar store cannot hold, in the store's words; none
// when they can be saved.
std::optional<std::string> refusalOfRules(const std::vector<RecurrenceRule>& rules);

// The caller's changes put onto the event as the store holds it now (`now`): a field
// the caller left as it was given (`seen`) keeps the stored value, so an outside edit
// the store has not read yet is not undone by an unrelated save.
Event changesOnto(const Event& now, const Event& seen, const Event& changed);

// The event a save of an existing one writes: changesOnto, with the stored start and
// end where the caller has none. Instead, the refusal of a start or end the caller
// changed beyond the store's instants (refusalOfInstants), or of an end before the
// start. How the times are written (their zone, their year) each store checks as it
// writes them.
std::optional<std::string> savedEvent(const Event& now, const Event& seen, const Event& changed, Event& saved);

}  // namespace tolve

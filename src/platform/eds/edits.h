#pragma once

// Saves and removals as the store runs them: find the event in the books, check the
// calendars, read its series afresh from EDS, make the kind of change the span and
// the changes call for (series_edits.h), and read back what was written before the
// reply. Run under the store's lock, after Books::prepare().

#include <optional>

#include "calendar/store.h"
#include "platform/eds/books.h"
#include "error.h"

namespace tolve::eds {

inline constexpr const char* kUnreachable = "The calendar store (Evolution Data Server) cannot be reached.";

// As CalendarStore::saveEvent and removeEvent.
std::optional<Error> saveEvent(Books& books, Event& event, Span span);
std::optional<Error> removeEvent(Books& books, const Event& event, Span span);

}  // namespace tolve::eds

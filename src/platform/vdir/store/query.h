#pragma once

// Reads of the index: the occurrences of a range, an event by its identifier, the
// occurrence a save or removal names. Every Event the store gives comes from
// fillEvent. REQUIRES for all: the store's lock held (it guards the index).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/ical/ical_lock.h"
#include "platform/vdir/store/index.h"
#include "error.h"

namespace tolve::vdir {

// Occurrences one query may return. Each costs the query some 60 bytes while it is
// sorted, and its reply some 600 bytes of text (300 at the least), so 400,000 fill
// about the 256 MiB a reply may hold (calendar/commands.cc) and take 24 MB to sort: a
// year of a store of 150,000 events, or forty years of an hourly series. More is
// refused with a readable error, never cut short.
constexpr size_t kMaxQueryOccurrences = 400'000;

// One occurrence found by a query, before it becomes an Event: small, so that
// sorting a year of them moves little memory. Points into the index.
struct Hit {
  Instant start = 0;
  Instant end = 0;
  std::optional<Instant> occurrence;
  const IndexedCalendar* calendar = nullptr;
  IndexedFile* file = nullptr;
  // The component: the master, or this override of the file's series. Found through
  // the file only when needed: most hits are turned into text without reading it.
  std::optional<uint32_t> override;
  bool last = true;   // no later occurrence of the query comes from the component
  bool first = true;  // no earlier occurrence of the query comes from the component
  uint32_t rank = 0;  // file->rank, at hand for sorting
  SharedText* text = nullptr;  // the cell for the component's reply text (IndexedFile::text)

  const IcsComponent& component() const {
    return override ? file->series->overrides[*override] : *file->series->master;
  }
};

// The occurrences that overlap [start, end) (bounds clamped to the store's years) in
// the calendars named (every calendar when absent), ordered by start, then event
// identifier, then occurrence. Instead, with `hits` empty, the readable refusal of a
// query of more than kMaxQueryOccurrences occurrences, or one whose rules would take
// more than kMaxExpandedInstances instances to expand.
std::optional<Error> findOccurrences(Index& index, Instant start, Instant end,
                                     const std::optional<std::vector<std::string>>& calendars,
                                     std::vector<Hit>& hits, const ical::Held& held);

// What every occurrence of `file`'s event from `component` shares, as callers see
// it: an Event without times. Sets every field of `event` but the times; `emails` are
// the user's addresses in the calendar's account.
void fillShared(Event& event, const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& component,
                const std::vector<std::string>& emails);

// One occurrence of `file`'s event as callers see it. Fills a default-constructed
// `event`; `emails` are the user's addresses in the calendar's account.
void fillEvent(Event& event, const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& component,
               Instant start, Instant end, std::optional<Instant> occurrence,
               const std::vector<std::string>& emails);
void fillEvent(Event& event, const Index& index, const Hit& hit);

// Calls `visit` with each of `hits` in turn until it returns false (then returns
// false). Each occurrence comes with its component's cell for the reply text; while
// that is empty, with the parts it shares with the others of its component, made
// once, on the first, and dropped after the last.
bool visitOccurrences(const Index& index, const std::vector<Hit>& hits,
                      const std::function<bool(const Occurrence&)>& visit);

// The event of a file as a lookup by identifier gives it: the series at its first
// occurrence (an override, when one replaces it), a plain event as it is.
std::optional<Event> firstOccurrence(Index& index, IndexedCalendar& calendar, IndexedFile& file,
                                     const ical::Held& held);

// The occurrence at `occurrence` (the first one when absent, and for an event that
// does not repeat), as reads give it; none when the series has no such occurrence.
std::optional<Event> occurrenceOf(Index& index, IndexedCalendar& calendar, IndexedFile& file,
                                  std::optional<Instant> occurrence, const ical::Held& held);

// Every override of the file's series that shows, wherever in time it lies.
std::vector<Event> detachedOccurrences(Index& index, IndexedCalendar& calendar, IndexedFile& file);

}  // namespace tolve::vdir

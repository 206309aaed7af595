#pragma once

// One EDS calendar as the store keeps it: its source, its client and live view, and
// its components by UID.

#include <libecal/libecal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "records/occurrence.h"
#include "platform/eds/components.h"
#include "platform/eds/glib_ptr.h"

namespace tolve::eds {

// One stored component: a series' master, one of its overrides, or a plain event.
struct Stored {
  Ref<ICalComponent> component;  // keeps `raw` alive; in a book, none (slim)
  icalcomponent* raw = nullptr;
  // A repeating master's, in a book (slim): what EDS's expansion reads of it, as
  // recurrenceOf() writes it; each expansion parses it anew (measured on the
  // benchmark's 2,000 series: 320 KB and 3 µs a parse, against 15 MiB of trees).
  std::string recurrence;
  Event fields;                 // fieldsOf(raw); no times, identifiers or occurrence
  Instant start = 0;            // its own span
  Instant end = 0;
  // The slot its RECURRENCE-ID names (slotOf): on a series of dates, a date-time
  // names its slot's local midnight. Set by place().
  std::optional<Instant> rid;
  std::optional<TimeValue> recurrenceId;  // as written
  std::string recurrenceKey;              // as written, TZID included: EDS's key
  int sequence = 0;
  bool repeating = false;  // has an RRULE or RDATE: asked of every series by every query
  size_t given = 0;  // of the series' overrides, in the order EDS gave them
  bool isDate = false;
  // The reply text of what its occurrences share, once a query made it: it holds only
  // what `fields` and the series' identifiers say, so it lasts as long as this Stored
  // (a change read from EDS makes a new one).
  SharedText text;
};

// The slots of a repeating master (start, end), by EDS's own expansion, over the
// range [from, to) expanded so far; grown by the missing part only.
struct Slots {
  bool any = false;
  Instant from = 0;
  Instant to = 0;
  std::vector<std::pair<Instant, Instant>> slots;  // by start
};

// The components of one UID.
struct Series {
  std::optional<Stored> master;
  std::vector<Stored> overrides;  // one for each slot: the one that shows
  // Overrides of a slot another override outranks (the higher SEQUENCE, else the later
  // given): hidden, but still stored, so a change of their slot removes them too.
  std::vector<Stored> outranked;
  Slots slots;  // of the master; a series read afresh starts without

  // The master repeats (RRULE or RDATE).
  bool repeats() const;
};

// A calendar being opened on the loop's thread: its fields are written there and
// read once `done` is set, both under `lock`.
struct Opening {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  Ref<ECalClient> client;
  Ref<ECalClientView> view;
  std::optional<Error> failure;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct Book {
  std::string uid;  // the source's
  Ref<ESource> source;
  Ref<ECalClient> client;  // made on the loop's thread; null until connected
  Ref<ECalClientView> view;
  Calendar calendar;
  std::vector<std::string> emails;  // the account's addresses, lower case
  std::optional<Error> failure;     // why it could not be connected
  std::chrono::steady_clock::time_point failedAt;
  std::shared_ptr<Opening> opening;  // while it is being connected
  bool loaded = false;
  std::map<std::string, Series> series;           // by UID
  // Guards `zones`: a query expands a calendar's series on several threads.
  std::mutex zonesLock;
  std::map<std::string, ICalTimezone*> zones;  // guarded by zonesLock; by TZID, as resolved (null: unknown)
};

// The calendars, by source UID.
using BookMap = std::map<std::string, std::unique_ptr<Book>>;

// An occurrence a query found.
struct BookHit {
  Instant start;
  Instant end;
  std::optional<Instant> occurrence;
  Book* book;
  const std::string* uid;
  const Series* series;
  Stored* stored;
};

// The zone of a TZID for components of `book`: libical's built-in zone of an IANA
// name (also behind a library prefix such as "/freeassociation.sourceforge.net/"),
// else the calendar's own VTIMEZONE from its client; null when neither knows it.
ICalTimezone* zoneOf(Book& book, const std::string& tzid);
ZoneLookup zonesOf(Book& book);

// For EDS's recurrence generator: resolves a TZID for the Book in `book`.
ICalTimezone* resolveZone(const gchar* tzid, gpointer book, GCancellable*, GError**);

// A stored component from one that EDS gave; none when it has no valid start.
std::optional<Stored> storedOf(Book& book, Ref<ICalComponent> component);

// Drops the libical trees of the series' components, a repeating master's kept as its
// recurrence text: what queries and lookups read of the others is in their fields and
// times, and an edit reads the series afresh from EDS, trees and all.
void slim(Series& series);

// Puts `stored` into `series` (as master or override, replacing the one with the same
// RECURRENCE-ID as written), and ranks the overrides of each slot.
void place(Series& series, Stored stored);

// The override that shows in the slot `occurrence`; null when none does.
const Stored* overrideAt(const Series& series, Instant occurrence);

}  // namespace tolve::eds

#pragma once

// The store's index of parsed files, shared by its read and write halves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/ics_series.h"
#include "platform/vdir/recurrence.h"
#include "platform/vdir/vdir_tree.h"

namespace tolve::vdir {

// Files larger than this are not calendar data anyone wrote by hand or sync; they
// are skipped rather than held in memory.
constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

// Occurrences one query may return. Each costs the query some 60 bytes while it is
// sorted and its reply 300 bytes of text or more: 200,000 (ten years of a busy
// calendar) fill about the 64 MiB a reply may hold, as much as a host can take in one
// line. More is refused with a readable error, never cut short.
constexpr size_t kMaxQueryOccurrences = 200'000;

// Instants of one component under the local zone the index was resolved for.
struct Resolved {
  Instant start = 0;
  Instant end = 0;
  std::optional<Instant> occurrence;
};

struct IndexedFile {
  std::string name;
  FileStamp stamp;
  std::unique_ptr<IcsSeries> series;  // null: nothing usable in the file
  std::string identifier;             // the event's: "<calendar identifier>/<UID>"
  std::unique_ptr<Recurrence> recurrence;
  std::string resolvedFor;  // local-zone key of the instants below
  Resolved master;
  std::vector<Resolved> overrides;
};

struct IndexedCalendar {
  Calendar calendar;
  std::string account;
  std::string name;
  std::filesystem::path dir;
  std::map<std::string, std::unique_ptr<IndexedFile>> files;  // by file name
};

// One occurrence found by a query, before it becomes an Event: small, so that
// sorting a year of them moves little memory. Points into the index.
struct Hit {
  Instant start = 0;
  Instant end = 0;
  std::optional<Instant> occurrence;
  const IndexedCalendar* calendar = nullptr;
  const IndexedFile* file = nullptr;
  const IcsComponent* component = nullptr;
};

struct IndexedAccount {
  std::string title;
  std::vector<std::string> emails;  // case-folded
};

// Whole days an all-day component lasts (at least one).
int64_t allDayDays(const IcsComponent& c);

// Brings a file's instants up to date for the local zone `key`.
// REQUIRES: ical::lock() held.
void ensureResolved(IndexedFile& file, const std::string& key);

// One occurrence as callers see it.
// Fills a default-constructed `event`.
void fillEvent(Event& event, const IndexedCalendar& calendar, const IcsSeries& series, const IcsComponent& component,
               Instant start, Instant end, std::optional<Instant> occurrence,
               const std::vector<std::string>& emails);
Event eventOf(const IndexedCalendar& calendar, const IcsSeries& series, const IcsComponent& component,
              Instant start, Instant end, std::optional<Instant> occurrence,
              const std::vector<std::string>& emails);

bool overlaps(Instant start, Instant end, Instant from, Instant to);
Instant clampInstant(Instant t);

}  // namespace tolve::vdir

#pragma once

// The store's index of parsed files, shared by its read and write halves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/ics_series.h"
#include "platform/vdir/khal_settings.h"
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
  std::optional<Instant> occurrence;  // an override's: the slot it replaces
  bool hidden = false;  // an override outranked by another for the same slot
};

// An RDATE period's occurrence.
struct ResolvedPeriod {
  Instant start = 0;
  Instant end = 0;
};

struct IndexedFile {
  std::string name;
  FileStamp stamp;
  std::unique_ptr<IcsSeries> series;  // null: nothing usable in the file
  std::string identifier;             // the event's (eventIdentifier)
  std::unique_ptr<Recurrence> recurrence;
  std::string resolvedFor;  // local-zone key of the instants below
  Resolved master;
  std::vector<Resolved> overrides;
  std::vector<ResolvedPeriod> periods;  // by start
  Instant longest = 0;                  // the longest an occurrence of the series lasts
};

struct IndexedCalendar {
  Calendar calendar;
  std::filesystem::path accountDir;  // the folder holding the calendar's folder
  std::string name;                  // the folder's name
  std::filesystem::path dir;         // absolute and lexically normal
  std::optional<KhalCalendar> khal;  // what khal's settings say of it, when they name it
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

// The end of the series' occurrence at `slot`: the end of an RDATE period starting
// there, else the master's length later (whole days for all-day series).
// REQUIRES: the file resolved, a master, ical::lock() held.
Instant occurrenceEnd(const IndexedFile& file, Instant slot);

// The identifier of a file's event: "<calendar identifier>/<UID>"; for a file without a
// UID, "<calendar identifier>/ <file name>" with every byte but letters, digits and
// "-._~@+=," written as %XX. No UID starts with a blank (uidOf) and no file name holds
// a "/", so it equals no UID-based identifier and splits at the same calendar.
std::string eventIdentifier(const std::string& calendar, const std::string& fileName, const std::string& uid);

// One occurrence of `file`'s event as callers see it.
// Fills a default-constructed `event`.
void fillEvent(Event& event, const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& component,
               Instant start, Instant end, std::optional<Instant> occurrence,
               const std::vector<std::string>& emails);
Event eventOf(const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& component,
              Instant start, Instant end, std::optional<Instant> occurrence,
              const std::vector<std::string>& emails);

bool overlaps(Instant start, Instant end, Instant from, Instant to);

}  // namespace tolve::vdir

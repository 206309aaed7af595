#pragma once

// The store's index of parsed files: every calendar, its files and their series,
// and the event identifiers that lead to them. Filled by the scans (index_scan.h),
// read by queries (query.h), changed through edits (store_edits.h). Not thread-safe:
// the store's lock guards it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/files/file_read.h"
#include "platform/vdir/ical/ical.h"
#include "platform/vdir/ics/ics_recurrence.h"
#include "platform/vdir/ics/ics_series.h"
#include "platform/vdir/settings/khal_settings.h"

namespace tolve::vdir {

// Files larger than this are not calendar data anyone wrote by hand or sync; they
// are skipped rather than held in memory.
constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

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
  std::unique_ptr<Recurrence> recurrence;  // null unless the series repeats (most do not)
  uint64_t resolvedFor = 0;  // Index::zoneGeneration of the instants below (0: none)
  Resolved master;
  // A master that does not repeat: a query needs only `master`'s instants, without
  // reading the series (most files are such events).
  bool plain = false;
  std::vector<Resolved> overrides;
  std::vector<ResolvedPeriod> periods;  // by start
  Instant longest = 0;                  // the longest an occurrence of the series lasts
  // The place of `identifier` among its calendar's, equal identifiers alike; made with
  // the calendar's layout (IndexedCalendar), so that sorting a query's occurrences
  // compares numbers rather than identifiers.
  uint32_t rank = 0;
  // The reply texts of the master and of each override, kept from one query to the
  // next (SharedText); made for Index::textGeneration `textsFor`. A changed file is a
  // new IndexedFile, so only the user's addresses can make them stale. Beside `rank`,
  // which a query reads anyway: the first look at a file is the costly one.
  uint64_t textsFor = 0;
  SharedText text;
  std::vector<SharedText> overrideTexts;
};

struct IndexedCalendar {
  Calendar calendar;
  std::filesystem::path accountDir;  // the folder holding the calendar's folder
  std::string name;                  // the folder's name
  std::filesystem::path dir;         // absolute and lexically normal
  std::optional<KhalCalendar> khal;  // what khal's settings say of it, when they name it
  std::map<std::string, std::unique_ptr<IndexedFile>> files;  // by file name

  // The calendar's files by time, flat, so that a query visits only the files that
  // can reach its range, and not their own memory: `layout` holds the events that do
  // not repeat (`plain`) and last at most kShortSpan, by start, with their instants;
  // `apart` the others (series, longer events, files of overrides only) with the span
  // their occurrences can lie in (end infinite when that is not known cheaply). Made
  // by queries (query.cc) for the local zone of `layoutFor`; whatever adds, replaces or
  // removes a file clears that.
  struct FileEntry {
    Instant start = 0;
    Instant end = 0;
    IndexedFile* file = nullptr;
    bool plain = false;
  };
  std::vector<FileEntry> layout;
  std::vector<FileEntry> apart;
  Instant longestShort = 0;  // the longest an event of `layout` lasts
  // The place of the calendar's identifier, and a "/", among the others' (made by each
  // query, for sorting its occurrences).
  uint32_t rank = 0;
  uint64_t layoutFor = 0;  // Index::zoneGeneration of `layout`; 0: to be made again
};

struct IndexedAccount {
  std::string title;
  std::vector<std::string> emails;  // case-folded
};

// Where an event identifier leads.
struct IndexedEvent {
  IndexedCalendar* calendar = nullptr;
  IndexedFile* file = nullptr;
};

struct Index {
  bool built = false;     // scanned at least once
  std::string localZone;       // localZoneKey() the files are resolved for
  uint64_t zoneGeneration = 1;  // counts the changes of localZone (setLocalZone)
  // Counts the rereadings of the user's addresses, which the kept reply texts of
  // events depend on (IndexedFile::texts).
  uint64_t textGeneration = 1;
  std::map<std::string, std::unique_ptr<IndexedCalendar>> calendars;     // by identifier
  std::map<std::filesystem::path, std::unique_ptr<IndexedAccount>> accounts;  // by folder
  std::unordered_map<std::string, std::vector<IndexedCalendar*>> byDir;  // by dir.native()
  std::unordered_map<std::string, IndexedEvent> byEvent;                 // by identifier
  std::string defaultName;  // <root>/default, or khal's default_calendar

  IndexedCalendar* calendar(const std::string& identifier);
  std::optional<IndexedEvent> event(const std::string& identifier);
  // The account's addresses of the user, for isCurrentUser.
  const std::vector<std::string>& emailsOf(const IndexedCalendar& calendar) const;
  // The named default when it is writable, else the first writable calendar.
  std::optional<Calendar> defaultCalendar();

  // Parses what was read of one file (none: not a regular file) into the calendar.
  void storeFile(IndexedCalendar& calendar, const std::string& name, std::optional<FileRead> read,
                 const ical::Held& held);
  // Makes byEvent lead to every file's event again.
  void rebuildIdentifiers();
  // Notes the local zone's key (localZoneKey()); files resolved for another are
  // resolved again when next read.
  void setLocalZone(std::string key) {
    if (key == localZone) return;
    localZone = std::move(key);
    ++zoneGeneration;
  }
  // Brings a file's instants up to date for the local zone.
  void resolve(IndexedFile& file);
};

// Whole days an all-day component lasts (at least one).
int64_t allDayDays(const IcsComponent& c);

// The end of the series' occurrence at `slot`: the end of an RDATE period starting
// there, else the master's length later (whole days for all-day series).
// REQUIRES: the file resolved, a master.
Instant occurrenceEnd(const IndexedFile& file, Instant slot);

// The identifier of a file's event: "<calendar identifier>/<UID>"; for a file without a
// UID, "<calendar identifier>/ <file name>" with every byte but letters, digits and
// "-._~@+=," written as %XX. No UID starts with a blank (uidOf) and no file name holds
// a "/", so it equals no UID-based identifier and splits at the same calendar.
std::string eventIdentifier(const std::string& calendar, const std::string& fileName, const std::string& uid);

}  // namespace tolve::vdir

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolve {

// The shape of a generated vdir store. The defaults are the benchmark's store: 10,000
// events over 2026 and 2027 in five calendars of two accounts, a fifth of them daily or
// weekly series.
struct StoreShape {
  int events = 10000;
  int firstYear = 2026;  // events start in [firstYear-01-01, firstYear+2-01-01)
  uint64_t seed = 0x7017e5eedULL;
};

struct GeneratedEvent {
  std::filesystem::path file;
  std::string calendar;  // "<account>/<calendar>"
  std::string uid;
  std::string summary;  // the master's SUMMARY, unescaped
  bool recurring = false;
  bool allDay = false;
};

struct GeneratedStore {
  std::vector<GeneratedEvent> events;  // in generation order
  std::vector<std::string> calendars;  // identifiers, byte order
  size_t bytes = 0;                    // total size of the .ics files
  int series = 0;
  int withOverrides = 0;
  int withExdates = 0;
  int withTimeZone = 0;  // TZID plus VTIMEZONE
  int allDay = 0;
  int withAttendees = 0;
};

// A range the benchmarks query, in seconds since the epoch.
struct Window {
  std::string name;
  double start = 0;
  double end = 0;
};

// The calendar months of a generated store's two years, in UTC ("2026-01", ...).
std::vector<Window> months(int firstYear);
// Its two calendar years, and the year from the middle of the first to the middle of
// the second ("mid").
std::vector<Window> years(int firstYear);

// Writes a realistic vdir store under `root` (created; must not hold a store already):
// account and calendar metadata (displayname, color, email, readonly, type, default),
// one RFC 5545 VCALENDAR per .ics file with CRLF lines folded at 75 octets, series with
// COUNT, UNTIL or no end, EXDATEs and RECURRENCE-ID overrides in the same file, times in
// UTC, floating, or with TZID Europe/Berlin / America/New_York and their VTIMEZONE,
// all-day events, attendees, alarms and X- properties, plus the stray files sync tools
// leave (hidden files, temporary names). The same shape always gives the same bytes.
GeneratedStore generateStore(const std::filesystem::path& root, const StoreShape& shape = {});

}  // namespace tolve

#pragma once

// The calendar store an end-to-end calendar test runs against, set up with the same
// contents whichever store it is, so that one table of cases runs against both:
//   work  "Work" (#1A2B3C) in the account "Mine": a weekly "Standup", five Mondays
//         10:00-10:30Z from 2025-03-03, with a link
//   home  "Home" in "Mine": "Dentist" on Tuesday 2025-03-04 09:00-10:00Z
// beside a read-only calendar of the store's own and its default calendar.

#include <memory>
#include <ostream>
#include <string>

#include "e2e/harness.h"

namespace e2e {

std::string vevent(const std::string& uid, const std::vector<std::string>& lines);
std::string readFile(const std::filesystem::path& path);

class TestStore {
 public:
  virtual ~TestStore() = default;

  // Lays the contents down afresh (no helper runs on the store meanwhile).
  virtual void fresh() = 0;
  // How the helper is started on the store (TZ is UTC).
  virtual Helper::Options helperOptions() = 0;

  // Calendar identifiers.
  virtual std::string calendar(const std::string& name) const = 0;  // "work" or "home"
  virtual std::string defaultCalendar() const = 0;                  // where new events go
  virtual std::string defaultName() const = 0;                      // its name for stored()
  virtual std::string readOnlyCalendar() const = 0;
  virtual std::string readOnlyTitle() const = 0;
  // The exact "cal.calendars" result.
  virtual Json calendars() const = 0;

  // The stored text that holds the event `uid` of calendar `name` (vdir: its file;
  // EDS: the calendar's file), or "" when no such event is stored.
  virtual std::string stored(const std::string& name, const std::string& uid) const = 0;
  // Everything stored in calendar `name` (vdir: its .ics files; EDS: its file), to
  // tell that a refused save wrote nothing.
  virtual std::string storedAll(const std::string& name) const = 0;
  // Another program stores the VEVENTs of `ics` in calendar `name`: a new event, or
  // overrides of an existing series.
  virtual void writeOutside(const std::string& name, const std::string& uid, const std::string& ics) = 0;
  // How long a change by another program may take to be announced.
  virtual Timeout noticeLatency() const = 0;
};

enum class StoreKind { vdir, eds };
std::string nameOf(StoreKind kind);
inline void PrintTo(StoreKind kind, std::ostream* out) { *out << nameOf(kind); }

// The store of that kind, or null when this run has none (no private EDS).
std::unique_ptr<TestStore> makeStore(StoreKind kind);

}  // namespace e2e

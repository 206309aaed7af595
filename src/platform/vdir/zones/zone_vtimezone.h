#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/vdir/ical/ical.h"

namespace tolve::vdir {

// A zone as one VTIMEZONE defines it, read the way libical's icaltimezone reads it, at
// a cost bounded whatever the definition says.
//
// libical lists every change of every observance from its DTSTART on, one RRULE
// instance at a time: a rule of one change a second from year 1 never finishes, and
// for a time after 2582 (where its rule iterator stops) it lists everything again at
// each conversion. Here the changes a definition writes out (DTSTART, RDATE) are
// listed once, and a yearly rule gives its changes of any one year by arithmetic,
// when a time near them is converted. A definition is not used at all (none) when it
// has a rule of a shape real zones do not use (only FREQ=YEARLY every year, by month
// with weekdays and/or days of the month), more than kMaxRules rules, more than
// kMaxListed changes written out (rules that end count with theirs), rules that do
// not end making more than kMaxPerYear changes in a year, or an offset of 26 hours or
// more; nor when it defines no change.
//
// Results are libical's wherever libical lists changes (up to 2582), with its readings
// of the times changes leave open: before the first change, the first change's
// TZOFFSETFROM holds; a wall-clock time skipped by a gap is read with the offset after
// it; one that occurs twice is read with the offset after the change, unless that is
// daylight saving time and the offset before is not. Past 2582 yearly rules go on
// (libical's stop there is a limit of its rule iterator, not of the definition).
// Immutable once built: any thread may use it without a lock.
class VtimezoneZone {
 public:
  // tzdata's fullest zones, as libical writes them (and the store with a new event):
  // 206 changes written out (Asia/Hebron), 28 rules (Europe/Jersey), 2 a year.
  static constexpr size_t kMaxListed = 1024;
  static constexpr size_t kMaxRules = 64;
  static constexpr size_t kMaxPerYear = 12;

  // None when the definition cannot be used (see above).
  static std::optional<VtimezoneZone> parse(icalcomponent* vtimezone, const ical::Held& held);

  // The offset from UTC, in seconds, in effect at `utc` (seconds since the epoch).
  int32_t offsetAt(int64_t utc) const;

  // The instant of a wall-clock time (its fields counted as seconds as if UTC).
  int64_t instantOf(int64_t wall) const;

 private:
  struct Change {
    int64_t at = 0;      // UTC
    int32_t before = 0;  // TZOFFSETFROM
    int32_t after = 0;   // TZOFFSETTO
    bool daylight = false;
    // Where libical lists it among changes at the same instant: the order of the
    // definition's text.
    uint32_t rank = 0;
  };

  // An observance's RRULE; its changes of a year come from the months, weekdays and
  // days of the month it names.
  struct Rule {
    std::vector<int> months;  // 1..12
    // Weekday 0 (Sunday) to 6, with its place in the month (1..5, -1..-5) or 0 for every one.
    std::vector<std::pair<int, int>> weekdays;
    std::vector<int> monthDays;  // 1..31, -1..-31
    int32_t timeOfDay = 0;       // seconds after midnight
    int64_t startWall = 0;       // DTSTART: the rule's changes come after it
    int64_t lastWall = INT64_MAX;  // UNTIL or COUNT: none later
    Change change;               // offsets, kind and rank; `at` unused
    // How many days it names in a year of each kind (the weekday the year starts on,
    // and whether it is a leap year: a rule names the same days in all such years).
    std::array<uint8_t, 14> perKind{};

    // The wall-clock times the rule names in `year`, whatever DTSTART, UNTIL and COUNT
    // say, ascending, into `out` (room for 12 * 31); returns how many.
    size_t allWallsIn(int64_t year, int64_t* out) const;
    // The rule's changes in `year`, ascending, into `out` (room for kMaxPerYear).
    size_t changesIn(int64_t year, Change* out) const;
    // Its last change at or before (at, rank), if any.
    std::optional<Change> lastUpTo(int64_t at, uint32_t rank) const;
    std::optional<Change> firstChange() const;
  };

  // libical's order of changes.
  static bool earlier(const Change& a, const Change& b) { return a.at < b.at || (a.at == b.at && a.rank < b.rank); }

  // Adds a STANDARD or DAYLIGHT part's changes and rule; false when it cannot be used.
  bool addObservance(icalcomponent* observance, bool daylight, uint32_t& rank, const ical::Held& held);
  // Lists the changes of rules that end, while kMaxListed allows; false when the rules
  // left make more than kMaxPerYear changes in a year.
  bool listEndingRules();
  static std::optional<Rule> ruleOf(const icalrecurrencetype& recur, const icaltimetype& dtstart, const Change& change);
  // Ends a rule after `count` instances (its COUNT).
  static void endAfter(Rule& rule, int count);

  // The last change at or before (at, rank), in libical's order.
  std::optional<Change> lastUpTo(int64_t at, uint32_t rank) const;
  // Every change with from <= at <= to, in libical's order, into `out`.
  void changesBetween(int64_t from, int64_t to, std::vector<Change>& out) const;

  std::vector<Change> listed_;  // by (at, rank)
  std::vector<Rule> rules_;
  Change first_;  // the earliest change of all
};

}  // namespace tolve::vdir

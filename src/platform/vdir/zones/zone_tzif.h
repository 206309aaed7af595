#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolve::vdir {

// One zone of the system's zone database (tzdata) as its compiled TZif file
// (RFC 8536) gives it: the transitions it lists, then the rule of its closing POSIX TZ
// string for every later year. libical's own reading of these files (icaltzutil, as
// built on Debian) guesses rules from the last transitions and is off by an hour or a
// week in many zones (Tehran 2018-19, Cairo from 2041, Gaza 2062, London 1950s);
// this reading agrees with the C library's localtime(3) everywhere.
// Immutable once parsed: any thread may use it without a lock.
class TzifZone {
 public:
  // None when `bytes` are not a usable TZif file (bad magic, counts that do not fit,
  // leap-second records as in tzdata's "right/" tree).
  static std::optional<TzifZone> parse(std::string_view bytes);

  // The offset from UTC, in seconds, in effect at `utc` (seconds since the epoch).
  int32_t offsetAt(int64_t utc) const;

  // The instant of a wall-clock time (its fields counted as seconds as if UTC), as
  // RFC 5545 reads one: a time that occurs twice is the first of the two, a time
  // skipped by a gap is read with the offset before the gap.
  int64_t instantOf(int64_t wall) const;

 private:
  struct Transition {
    int64_t at = 0;  // UTC
    int32_t before = 0;
    int32_t after = 0;
  };

  // A date of a POSIX TZ rule: "Jn" (1..365, no leap day), "n" (0..365), "Mm.w.d".
  struct RuleDate {
    enum class Kind { julianNoLeap, dayOfYear, monthWeekDay } kind = Kind::monthWeekDay;
    int a = 0, b = 0, c = 0;  // n, or m, w, d
    int32_t time = 7200;      // local time of day of the change, seconds (may be < 0 or > 24 h)
  };

  // The closing POSIX TZ string: standard offset, and daylight saving when it has one.
  struct Rule {
    int32_t standard = 0;
    bool hasDaylight = false;
    int32_t daylight = 0;
    RuleDate start, end;
  };

  static std::optional<Rule> parseRule(std::string_view text);
  // Days since 1970-01-01 of the local date `d` names in `year`.
  static int64_t dayIn(int64_t year, const RuleDate& d);
  // The rule's two changes in `year`, in time order.
  void ruleChanges(int64_t year, Transition out[2]) const;
  int32_t ruleOffsetAt(int64_t utc) const;
  // Transitions with `from` <= at <= `to` into `out` (at most `capacity`), in order;
  // returns how many.
  size_t transitionsBetween(int64_t from, int64_t to, Transition* out, size_t capacity) const;

  std::vector<int64_t> times_;   // ascending
  std::vector<int32_t> offsets_;  // offsets_[i] in effect from times_[i] on
  int32_t initial_ = 0;           // before the first transition
  std::optional<Rule> rule_;      // after the last transition
};

}  // namespace tolve::vdir

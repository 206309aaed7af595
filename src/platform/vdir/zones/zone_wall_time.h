#pragma once

// Wall-clock times and the civil calendar they count in (std::chrono's).

#include <chrono>
#include <cstdint>

#include "platform/vdir/ical/ical.h"

namespace tolve::vdir {

// A wall-clock date-time: its fields counted as seconds since 1970-01-01T00:00:00,
// as if they were UTC. Dates are their midnight.
using WallTime = int64_t;

constexpr int64_t kDay = 86400;

// The day `wall` falls on, as days since 1970-01-01 (rounded down, also before 1970).
inline int64_t dayOf(WallTime wall) {
  return std::chrono::floor<std::chrono::days>(std::chrono::seconds(wall)).count();
}

// The midnight that starts the day of `wall`.
inline WallTime midnightOf(WallTime wall) { return dayOf(wall) * kDay; }

// A day as days since 1970-01-01, and back. The calendar is std::chrono's, whose
// years run from -32767 to 32767: days beyond them are read as its first or last day.
constexpr int64_t dayNumber(std::chrono::year_month_day date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
}
std::chrono::year_month_day dateOf(int64_t day);

// The year of `wall`, within std::chrono's years.
int64_t yearOf(WallTime wall);

// `year` moved into std::chrono's years.
std::chrono::year civilYear(int64_t year);

// A wall time moved into the years a store works with (1 to 9999).
WallTime clampWall(WallTime wall);

// libical's field form of a wall time and back: plain values, no call into libical.
WallTime wallOf(const icaltimetype& time);
icaltimetype icalOf(WallTime wall, bool isDate);

}  // namespace tolve::vdir

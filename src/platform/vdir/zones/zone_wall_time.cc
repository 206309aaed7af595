/*
 * Converts date-times between a count of seconds, a day number and libical's fields, with
 * std::chrono as the calendar. Years and days out of range move to the nearest end, except in
 * wallOf, which takes its fields as they come. icalOf splits a wall time with dayOf and dateOf;
 * wallOf goes back through dayNumber.
 */
#include "platform/vdir/zones/zone_wall_time.h"

#include <algorithm>

#include "calendar/store.h"

namespace tolve::vdir {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::chrono::year_month_day kFirstDate{std::chrono::year::min(), std::chrono::January, std::chrono::day(1)};
constexpr std::chrono::year_month_day kLastDate{std::chrono::year::max(), std::chrono::December, std::chrono::day(31)};

}  // namespace

std::chrono::year_month_day dateOf(int64_t day) {
  constexpr int64_t first = dayNumber(kFirstDate), last = dayNumber(kLastDate);
  return std::chrono::year_month_day(sys_days(days(std::clamp(day, first, last))));
}

int64_t yearOf(WallTime wall) { return static_cast<int>(dateOf(dayOf(wall)).year()); }

std::chrono::year civilYear(int64_t year) {
  return std::chrono::year(
      static_cast<int>(std::clamp<int64_t>(year, int{std::chrono::year::min()}, int{std::chrono::year::max()})));
}

WallTime clampWall(WallTime wall) {
  return std::clamp(wall, static_cast<WallTime>(kFirstStoreInstant), static_cast<WallTime>(kLastStoreInstant));
}

WallTime wallOf(const icaltimetype& t) {
  // Needs a year and month std::chrono accepts; a day past the month's end runs on, so 30 February
  // 2023 counts as 2 March. The zone of `t` plays no part.
  const std::chrono::year_month_day date{std::chrono::year(t.year), std::chrono::month(static_cast<unsigned>(t.month)),
                                         std::chrono::day(static_cast<unsigned>(t.day))};
  const WallTime midnight = dayNumber(date) * kDay;
  if (t.is_date) return midnight;
  return midnight + t.hour * 3600 + t.minute * 60 + t.second;
}

icaltimetype icalOf(WallTime wall, bool isDate) {
  const int64_t day = dayOf(wall);
  // 0 to 86399 even before 1970, as dayOf rounds down: wall -1 is day -1 and second 86399,
  // 23:59:59 on 1969-12-31.
  const int64_t seconds = wall - day * kDay;
  const std::chrono::year_month_day date = dateOf(day);
  icaltimetype t{};  // libical's null time: every field 0, no zone
  t.year = static_cast<int>(date.year());
  t.month = static_cast<int>(static_cast<unsigned>(date.month()));
  t.day = static_cast<int>(static_cast<unsigned>(date.day()));
  t.is_date = isDate ? 1 : 0;
  if (!isDate) {
    t.hour = static_cast<int>(seconds / 3600);
    t.minute = static_cast<int>(seconds / 60 % 60);
    t.second = static_cast<int>(seconds % 60);
  }
  return t;
}

}  // namespace tolve::vdir

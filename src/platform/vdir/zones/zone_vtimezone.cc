#include "platform/vdir/zones/zone_vtimezone.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

#include "platform/vdir/zones/zone_wall_time.h"

namespace tolve::vdir {

namespace {

// RFC 8536 bounds offsets to under 26 hours either way; conversions look that far.
constexpr int32_t kMaxOffset = 26 * 3600 - 1;
// Inputs beyond the calendar's years (std::chrono's) are clamped, so that arithmetic
// cannot overflow.
constexpr int64_t kFarthest = dayNumber({std::chrono::year::max(), std::chrono::January, std::chrono::day(1)}) * kDay;
// Room for every day a rule can name in one year.
constexpr size_t kMostWalls = 12 * 31;

int64_t firstOfMonth(int64_t year, int month) {
  return dayNumber({civilYear(year), std::chrono::month(static_cast<unsigned>(month)), std::chrono::day(1)});
}

int daysInMonth(int64_t year, int month) {
  return static_cast<int>(static_cast<unsigned>(
      (civilYear(year) / std::chrono::month(static_cast<unsigned>(month)) / std::chrono::last).day()));
}

// 0 for Sunday to 6 for Saturday.
int weekdayOf(int64_t day) {
  return static_cast<int>(std::chrono::weekday(std::chrono::sys_days(std::chrono::days(day))).c_encoding());
}

// The first day of a month that is a `weekday`, the month starting on `firstWeekday`.
int firstOf(int weekday, int firstWeekday) {
  return 1 + static_cast<int>((std::chrono::weekday(static_cast<unsigned>(weekday)) -
                               std::chrono::weekday(static_cast<unsigned>(firstWeekday)))
                                  .count());
}

// A year's calendar: the weekday it starts on and whether it is a leap year; a rule
// names the same days in every year of one kind.
int kindOf(int64_t year) { return weekdayOf(firstOfMonth(year, 1)) + (civilYear(year).is_leap() ? 7 : 0); }

// 2001 to 2028 hold every kind of year.
constexpr int64_t kKindsFrom = 2001;
constexpr int64_t kKindsTo = 2029;

bool plausible(const icaltimetype& t) {
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
         t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second <= 60;
}

int64_t clampTime(int64_t t) { return std::clamp(t, -kFarthest, kFarthest); }

}  // namespace

size_t VtimezoneZone::Rule::allWallsIn(int64_t year, int64_t* out) const {
  size_t n = 0;
  for (int month : months) {
    const int64_t first = firstOfMonth(year, month);
    const int length = daysInMonth(year, month);
    const int firstWeekday = weekdayOf(first);
    uint32_t named = 0;  // bit d: day d of the month
    if (!monthDays.empty()) {
      for (int d : monthDays) {
        const int day = d > 0 ? d : length + 1 + d;
        if (day >= 1 && day <= length) named |= uint32_t{1} << day;
      }
      if (!weekdays.empty()) {
        uint32_t kept = 0;
        for (const auto& [place, weekday] : weekdays) {
          for (int day = firstOf(weekday, firstWeekday); day <= length; day += 7) kept |= uint32_t{1} << day;
        }
        named &= kept;
      }
    } else {
      for (const auto& [place, weekday] : weekdays) {
        const int firstDay = firstOf(weekday, firstWeekday);
        if (place == 0) {
          for (int day = firstDay; day <= length; day += 7) named |= uint32_t{1} << day;
        } else if (place > 0) {
          const int day = firstDay + 7 * (place - 1);
          if (day <= length) named |= uint32_t{1} << day;
        } else {
          const int day = firstDay + 7 * ((length - firstDay) / 7) - 7 * (-place - 1);
          if (day >= 1) named |= uint32_t{1} << day;
        }
      }
    }
    for (; named != 0; named &= named - 1) out[n++] = (first + std::countr_zero(named) - 1) * kDay + timeOfDay;
  }
  return n;
}

size_t VtimezoneZone::Rule::changesIn(int64_t year, Change* out) const {
  int64_t walls[kMostWalls];
  const size_t all = allWallsIn(year, walls);
  size_t n = 0;
  for (size_t i = 0; i < all && n < kMaxPerYear; ++i) {
    // DTSTART itself is listed on its own; instances before it are not the rule's.
    if (walls[i] <= startWall) continue;
    if (walls[i] > lastWall) break;
    out[n] = change;
    out[n++].at = walls[i] - change.before;
  }
  return n;
}

std::optional<VtimezoneZone::Change> VtimezoneZone::Rule::lastUpTo(int64_t at, uint32_t rank) const {
  int64_t limit = at + change.before;
  if (rank < change.rank) limit -= 1;  // a change of the rule at `at` itself comes later
  limit = std::min(limit, lastWall);
  if (limit <= startWall) return std::nullopt;
  // Every 40 years hold every kind of year, so a rule that changes anything does so
  // within any 41 of them.
  const int64_t top = yearOf(limit);
  const int64_t bottom = std::max(yearOf(startWall), top - 41);
  Change changes[kMaxPerYear];
  for (int64_t year = top; year >= bottom; --year) {
    if (perKind[kindOf(year)] == 0) continue;
    for (size_t i = changesIn(year, changes); i-- > 0;)
      if (changes[i].at + change.before <= limit) return changes[i];
  }
  return std::nullopt;
}

std::optional<VtimezoneZone::Change> VtimezoneZone::Rule::firstChange() const {
  Change changes[kMaxPerYear];
  const int64_t start = yearOf(startWall);
  for (int64_t year = start; year <= start + 41; ++year) {
    if (perKind[kindOf(year)] > 0 && changesIn(year, changes) > 0) return changes[0];
  }
  return std::nullopt;
}

std::optional<VtimezoneZone::Rule> VtimezoneZone::ruleOf(const icalrecurrencetype& recur, const icaltimetype& dtstart,
                                                         const Change& change) {
  if (recur.freq != ICAL_YEARLY_RECURRENCE || recur.interval != 1 || recur.rscale) return std::nullopt;
  for (const short* unused : {recur.by_second, recur.by_minute, recur.by_hour, recur.by_year_day, recur.by_week_no,
                              recur.by_set_pos})
    if (unused[0] != ICAL_RECURRENCE_ARRAY_MAX) return std::nullopt;
  Rule rule;
  rule.change = change;
  for (int i = 0; i < ICAL_BY_MONTH_SIZE && recur.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (recur.by_month[i] < 1 || recur.by_month[i] > 12) return std::nullopt;
    rule.months.push_back(recur.by_month[i]);
  }
  for (int i = 0; i < ICAL_BY_DAY_SIZE && recur.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int place = icalrecurrencetype_day_position(recur.by_day[i]);
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(recur.by_day[i]));  // 1: Sunday
    if (place < -5 || place > 5 || weekday < 1 || weekday > 7) return std::nullopt;
    rule.weekdays.emplace_back(place, weekday - 1);
  }
  for (int i = 0; i < ICAL_BY_MONTHDAY_SIZE && recur.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int day = recur.by_month_day[i];
    if (day == 0 || day < -31 || day > 31) return std::nullopt;
    rule.monthDays.push_back(day);
  }
  if (rule.months.empty()) {
    // Weekdays or days of the year (not of DTSTART's month) would need rules of their own.
    if (!rule.weekdays.empty() || !rule.monthDays.empty()) return std::nullopt;
    rule.months.push_back(dtstart.month);
  }
  if (rule.weekdays.empty() && rule.monthDays.empty()) rule.monthDays.push_back(dtstart.day);
  // A weekday's place in the month with days of the month: no zone says that.
  if (!rule.monthDays.empty())
    for (const auto& [place, weekday] : rule.weekdays)
      if (place != 0) return std::nullopt;
  std::sort(rule.months.begin(), rule.months.end());
  rule.months.erase(std::unique(rule.months.begin(), rule.months.end()), rule.months.end());
  rule.timeOfDay = dtstart.is_date ? 0 : dtstart.hour * 3600 + dtstart.minute * 60 + dtstart.second;
  rule.startWall = wallOf(dtstart);

  int64_t walls[kMostWalls];
  for (int64_t year = kKindsFrom; year < kKindsTo; ++year) {
    const size_t n = rule.allWallsIn(year, walls);
    if (n > kMaxPerYear) return std::nullopt;
    rule.perKind[kindOf(year)] = static_cast<uint8_t>(n);
  }

  if (!icaltime_is_null_time(recur.until)) {
    // As libical's iterator compares: a date-time on the day UNTIL names as a date is after it.
    const icaltimetype& until = recur.until;
    int64_t last = wallOf(until);
    if (until.is_date && !dtstart.is_date) last -= 1;
    // libical reads a UTC UNTIL in the offset before the observance's changes.
    else if (!until.is_date && icaltime_is_utc(until)) last += change.before;
    rule.lastWall = last;
  }
  if (recur.count > 0) endAfter(rule, recur.count);
  return rule;
}

void VtimezoneZone::endAfter(Rule& rule, int count) {
  int64_t walls[kMostWalls];
  // As libical counts: the rule's instances from DTSTART on, DTSTART itself when the
  // rule names it.
  int64_t year = yearOf(rule.startWall);
  size_t n = rule.allWallsIn(year, walls);
  const int64_t* from = std::lower_bound(walls, walls + n, rule.startWall);
  int64_t remaining = count;
  for (;;) {
    const int64_t here = walls + n - from;
    if (remaining <= here) {
      rule.lastWall = std::min(rule.lastWall, from[remaining - 1]);
      return;
    }
    remaining -= here;
    // Whole years are counted by their kind, without listing them.
    for (++year; year <= 9999 && remaining > rule.perKind[kindOf(year)]; ++year) remaining -= rule.perKind[kindOf(year)];
    if (year > 9999) return;  // it ends later than any time read
    n = rule.allWallsIn(year, walls);
    from = walls;
  }
}

bool VtimezoneZone::addObservance(icalcomponent* observance, bool daylight, uint32_t& rank, const ical::Held&) {
  // As libical reads an observance: the last DTSTART, TZOFFSETFROM and TZOFFSETTO
  // count; without TZOFFSETFROM (Outlook for Mac, zones without daylight saving) the
  // offset does not change; without DTSTART or TZOFFSETTO it is skipped.
  std::optional<icaltimetype> dtstart;
  std::optional<int> from, to;
  bool hasRule = false;
  for (icalproperty* p = icalcomponent_get_first_property(observance, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(observance, ICAL_ANY_PROPERTY)) {
    switch (icalproperty_isa(p)) {
      case ICAL_DTSTART_PROPERTY: dtstart = icalproperty_get_dtstart(p); break;
      case ICAL_TZOFFSETFROM_PROPERTY: from = icalproperty_get_tzoffsetfrom(p); break;
      case ICAL_TZOFFSETTO_PROPERTY: to = icalproperty_get_tzoffsetto(p); break;
      case ICAL_RRULE_PROPERTY: hasRule = true; break;
      default: break;
    }
  }
  if (to && !from) from = to;
  if (!dtstart || !to) return true;
  if (!plausible(*dtstart) || std::abs(*from) > kMaxOffset || std::abs(*to) > kMaxOffset) return false;
  const Change base{0, *from, *to, daylight, 0};
  const int64_t startWall = wallOf(*dtstart);
  auto list = [&](int64_t at) {
    Change change = base;
    change.at = at;
    change.rank = rank++;
    listed_.push_back(change);
    return change;
  };
  // libical's order: DTSTART when there is no rule, then RDATEs and rules as written,
  // each rule after a DTSTART of its own.
  if (!hasRule) list(startWall - *from);
  for (icalproperty* p = icalcomponent_get_first_property(observance, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(observance, ICAL_ANY_PROPERTY)) {
    const icalproperty_kind kind = icalproperty_isa(p);
    if (kind == ICAL_RDATE_PROPERTY) {
      const icaltimetype t = icalproperty_get_rdate(p).time;
      if (icaltime_is_null_time(t) || !plausible(t)) continue;  // a period: no zone writes one
      // libical takes a date's time of day from DTSTART, and reads it as UTC.
      if (t.is_date) list(wallOf(t) + (startWall - midnightOf(startWall)));
      else list(icaltime_is_utc(t) ? wallOf(t) : wallOf(t) - *from);
    } else if (kind == ICAL_RRULE_PROPERTY) {
      const Change start = list(startWall - *from);
      const icalrecurrencetype recur = icalproperty_get_rrule(p);
      if (recur.freq == ICAL_NO_RECURRENCE) continue;  // unreadable: libical has no instances either
      std::optional<Rule> rule = ruleOf(recur, *dtstart, start);
      if (!rule) return false;
      if (rule->firstChange()) rules_.push_back(std::move(*rule));
    }
    if (listed_.size() > kMaxListed || rules_.size() > kMaxRules) return false;
  }
  return true;
}

bool VtimezoneZone::listEndingRules() {
  for (auto rule = rules_.begin(); rule != rules_.end();) {
    const size_t room = kMaxListed - listed_.size();
    const int64_t first = yearOf(rule->startWall), last = yearOf(rule->lastWall);
    const bool brief = rule->lastWall != INT64_MAX && last - first < static_cast<int64_t>(room);
    std::vector<Change> changes;
    Change ofYear[kMaxPerYear];
    for (int64_t year = first; brief && year <= last && changes.size() <= room; ++year) {
      const size_t n = rule->changesIn(year, ofYear);
      changes.insert(changes.end(), ofYear, ofYear + n);
    }
    if (!brief || changes.size() > room) {
      ++rule;
      continue;
    }
    listed_.insert(listed_.end(), changes.begin(), changes.end());
    rule = rules_.erase(rule);
  }
  for (int kind = 0; kind < 14; ++kind) {
    size_t changes = 0;
    for (const Rule& rule : rules_) changes += rule.perKind[kind];
    if (changes > kMaxPerYear) return false;
  }
  return true;
}

std::optional<VtimezoneZone> VtimezoneZone::parse(icalcomponent* vtimezone, const ical::Held& held) {
  VtimezoneZone zone;
  uint32_t rank = 0;
  // External iterators: the component's own one may be in use by the caller.
  for (icalcompiter it = icalcomponent_begin_component(vtimezone, ICAL_ANY_COMPONENT); icalcompiter_deref(&it);
       icalcompiter_next(&it)) {
    icalcomponent* observance = icalcompiter_deref(&it);
    const icalcomponent_kind kind = icalcomponent_isa(observance);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    if (!zone.addObservance(observance, kind == ICAL_XDAYLIGHT_COMPONENT, rank, held)) return std::nullopt;
  }
  // Rules that end (most in a zone's history) are listed while there is room, so that
  // conversions go through the few that do not.
  if (!zone.listEndingRules()) return std::nullopt;
  std::sort(zone.listed_.begin(), zone.listed_.end(), earlier);
  std::optional<Change> first;
  if (!zone.listed_.empty()) first = zone.listed_.front();
  for (const Rule& rule : zone.rules_) {
    std::optional<Change> c = rule.firstChange();
    if (c && (!first || earlier(*c, *first))) first = c;
  }
  if (!first) return std::nullopt;
  zone.first_ = *first;
  return zone;
}

std::optional<VtimezoneZone::Change> VtimezoneZone::lastUpTo(int64_t at, uint32_t rank) const {
  Change limit;
  limit.at = at;
  limit.rank = rank;
  std::optional<Change> best;
  auto after = std::upper_bound(listed_.begin(), listed_.end(), limit, earlier);
  if (after != listed_.begin()) best = *(after - 1);
  for (const Rule& rule : rules_) {
    std::optional<Change> c = rule.lastUpTo(at, rank);
    if (c && (!best || earlier(*best, *c))) best = c;
  }
  return best;
}

void VtimezoneZone::changesBetween(int64_t from, int64_t to, std::vector<Change>& out) const {
  auto at = std::lower_bound(listed_.begin(), listed_.end(), from,
                             [](const Change& c, int64_t t) { return c.at < t; });
  for (; at != listed_.end() && at->at <= to; ++at) out.push_back(*at);
  Change changes[kMaxPerYear];
  for (const Rule& rule : rules_) {
    for (int64_t year = yearOf(from + rule.change.before); year <= yearOf(to + rule.change.before); ++year) {
      const size_t n = rule.changesIn(year, changes);
      for (size_t i = 0; i < n; ++i)
        if (changes[i].at >= from && changes[i].at <= to) out.push_back(changes[i]);
    }
  }
  std::sort(out.begin(), out.end(), earlier);
}

int32_t VtimezoneZone::offsetAt(int64_t utc) const {
  if (std::optional<Change> c = lastUpTo(clampTime(utc), std::numeric_limits<uint32_t>::max())) return c->after;
  return first_.before;
}

int64_t VtimezoneZone::instantOf(int64_t wall) const {
  wall = clampTime(wall);
  // libical's reading: the last change whose earlier wall-clock reading (at the lower
  // of its two offsets) is not after `wall`. Changes more than the largest offset
  // away cannot be it, except the last one before them all.
  const int64_t edge = wall - kMaxOffset - 1;
  std::vector<Change> near;
  changesBetween(edge + 1, wall + kMaxOffset, near);
  const std::optional<Change> beforeNear = lastUpTo(edge, std::numeric_limits<uint32_t>::max());
  std::optional<Change> chosen, previous;
  for (size_t i = near.size(); i-- > 0;) {
    if (near[i].at + std::min(near[i].before, near[i].after) <= wall) {
      chosen = near[i];
      previous = i > 0 ? std::optional<Change>(near[i - 1]) : beforeNear;
      break;
    }
  }
  if (!chosen && beforeNear) {
    chosen = beforeNear;
    previous = chosen->rank > 0 ? lastUpTo(chosen->at, chosen->rank - 1)
                                : lastUpTo(chosen->at - 1, std::numeric_limits<uint32_t>::max());
  }
  if (!chosen) return wall - first_.before;
  // A time that occurs twice, after a change that sets clocks back: libical reads it
  // in standard time when the change is to daylight saving time and the one before
  // it is not.
  const bool repeated = chosen->after < chosen->before && wall < chosen->at + chosen->before;
  if (repeated && previous && chosen->daylight && !previous->daylight) chosen = previous;
  return wall - chosen->after;
}

}  // namespace tolve::vdir

#include "platform/vdir/ics/ics_recurrence.h"

#include <algorithm>
#include <cmath>

namespace tolve::vdir {

namespace {

constexpr Instant kMargin = 2 * kDay;

// The widest window of slots one series keeps (a daily series: about 1,100 slots).
constexpr Instant kMaxCachedSpan = 3 * 366 * kDay;

bool subDaily(icalrecurrencetype_frequency f) {
  return f == ICAL_SECONDLY_RECURRENCE || f == ICAL_MINUTELY_RECURRENCE || f == ICAL_HOURLY_RECURRENCE;
}

int64_t stepSeconds(const icalrecurrencetype& r) {
  switch (r.freq) {
    case ICAL_SECONDLY_RECURRENCE: return r.interval;
    case ICAL_MINUTELY_RECURRENCE: return int64_t{60} * r.interval;
    case ICAL_HOURLY_RECURRENCE: return int64_t{3600} * r.interval;
    default: return 0;
  }
}

// The most days `month` (1 to 12) can have: its length in a leap year, such as 2000.
int longestMonth(int month) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>((year(2000) / std::chrono::month(static_cast<unsigned>(month)) / last).day()));
}

// Whether an instance at `wall` (in the series' zone) is within the rule's UNTIL.
struct Until {
  enum class Kind { none, wall, instant } kind = Kind::none;
  double limit = 0;

  static Until of(const icalrecurrencetype& r) {
    Until u;
    if (icaltime_is_null_time(r.until)) return u;
    if (r.until.is_date) {
      u.kind = Kind::wall;
      u.limit = static_cast<double>(wallOf(r.until) + kDay - 1);
    } else if (icaltime_is_utc(r.until)) {
      u.kind = Kind::instant;
      u.limit = static_cast<double>(wallOf(r.until));
    } else {
      u.kind = Kind::wall;
      u.limit = static_cast<double>(wallOf(r.until));
    }
    return u;
  }

  bool past(WallTime wall, const Zone& zone) const {
    switch (kind) {
      case Kind::none: return false;
      case Kind::wall: return static_cast<double>(wall) > limit;
      case Kind::instant: return toInstant(wall, zone) > limit;
    }
    return false;
  }
};

// Seconds of wall-clock time between instances of a rule that is a fixed step (DAILY,
// WEEKLY, HOURLY, MINUTELY or SECONDLY with no BY part at all; sub-daily ones on a
// timed start), else 0. libical (built with ICU) spends some 20,000 instructions on
// each instance; these need none of it.
int64_t fixedStep(const icalrecurrencetype& r, bool dateStart) {
  for (const short* list : {r.by_second, r.by_minute, r.by_hour, r.by_day, r.by_month_day, r.by_year_day,
                            r.by_week_no, r.by_month, r.by_set_pos})
    if (list[0] != ICAL_RECURRENCE_ARRAY_MAX) return 0;
  if (r.freq == ICAL_DAILY_RECURRENCE || r.freq == ICAL_WEEKLY_RECURRENCE)
    return (r.freq == ICAL_WEEKLY_RECURRENCE ? 7 : 1) * static_cast<int64_t>(r.interval) * kDay;
  return dateStart ? 0 : stepSeconds(r);
}

struct IteratorDeleter {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};
using IteratorPtr = std::unique_ptr<icalrecur_iterator, IteratorDeleter>;

}  // namespace

bool neverMatches(const icalrecurrencetype& r) {
  if (r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    int longest = 0;
    if (r.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX) {
      longest = 31;
    } else {
      for (int i = 0; i < ICAL_BY_MONTH_SIZE && r.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (r.by_month[i] >= 1 && r.by_month[i] <= 12) longest = std::max(longest, longestMonth(r.by_month[i]));
    }
    bool any = false;
    for (int i = 0; i < ICAL_BY_MONTHDAY_SIZE && r.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int d = std::abs(r.by_month_day[i]);
      if (d >= 1 && d <= longest) any = true;
    }
    if (!any) return true;
  }
  for (int i = 0; i < ICAL_BY_YEARDAY_SIZE && r.by_year_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (i == 0 && std::abs(r.by_year_day[0]) > 366) {
      bool any = false;
      for (int j = 0; j < ICAL_BY_YEARDAY_SIZE && r.by_year_day[j] != ICAL_RECURRENCE_ARRAY_MAX; ++j)
        if (std::abs(r.by_year_day[j]) >= 1 && std::abs(r.by_year_day[j]) <= 366) any = true;
      if (!any) return true;
    }
  }
  return false;
}

void Recurrence::clear() {
  cached_ = false;
  cachedSlots_.clear();
}

const std::vector<WallTime>& Recurrence::countedWalls(size_t index, WallTime upTo, ExpansionBudget& budget,
                                                     const ical::Held& held) {
  static const std::vector<WallTime> kNone;
  if (counted_.size() < series_.rrules.size()) counted_.resize(series_.rrules.size());
  std::optional<Counted>& slot = counted_[index];
  if (slot && (slot->complete || upTo <= slot->horizon)) return slot->walls;
  // Instances are counted from DTSTART, so each extension walks from there again;
  // a horizon that at least doubles keeps the total walk within twice the last one.
  const IcsTime& start = series_.master->start;
  WallTime horizon = std::max(upTo, start.wall) + 400 * kDay;
  if (slot) horizon = std::max(horizon, start.wall + 2 * (slot->horizon - start.wall));
  slot.emplace();
  slot->horizon = horizon;
  const icalrecurrencetype rule = series_.rrules[index].rule(held);
  const size_t limit = static_cast<size_t>(std::max(rule.count, 0));
  // A walk cut short by the budget is not kept: the next query starts it afresh.
  auto spent = [&]() -> const std::vector<WallTime>& {
    slot.reset();
    return kNone;
  };
  slot->walls.push_back(start.wall);  // DTSTART is always the first instance
  if (neverMatches(rule) || slot->walls.size() >= limit) {
    slot->complete = true;
    return slot->walls;
  }
  if (const int64_t step = fixedStep(rule, start.isDate)) {
    for (WallTime w = start.wall + step; slot->walls.size() < limit; w += step) {
      if (w > horizon) return slot->walls;
      if (!budget.take()) return spent();
      slot->walls.push_back(w);
    }
    slot->complete = true;
    return slot->walls;
  }
  icalrecurrencetype open = rule;
  open.count = 0;
  open.until = icaltime_null_time();
  IteratorPtr it(icalrecur_iterator_new(open, icalOf(start.wall, start.isDate)));
  if (!it) {
    slot->complete = true;
    return slot->walls;
  }
  while (slot->walls.size() < limit) {
    const icaltimetype t = icalrecur_iterator_next(it.get());
    if (icaltime_is_null_time(t)) break;
    const WallTime w = wallOf(t);
    if (!budget.take()) return spent();
    if (w <= start.wall) continue;
    if (w > horizon) return slot->walls;
    slot->walls.push_back(w);
  }
  slot->complete = true;
  return slot->walls;
}

void Recurrence::addRuleWalls(size_t index, WallTime from, WallTime to, std::vector<WallTime>& out,
                              ExpansionBudget& budget, const ical::Held& held) {
  const icalrecurrencetype rule = series_.rrules[index].rule(held);
  const IcsTime& start = series_.master->start;
  const Zone zone = start.isDate ? Zone::floating() : start.zone;
  const int64_t step = fixedStep(rule, start.isDate);
  if (step > 0) {
    // The k-th instance (DTSTART the 0th) starts k steps after DTSTART.
    const int64_t first = from > start.wall ? std::max<int64_t>(1, (from - start.wall + step - 1) / step) : 1;
    const Until until = Until::of(rule);
    for (int64_t k = first;; ++k) {
      const WallTime w = start.wall + k * step;
      if (w > to || (rule.count > 0 ? k >= rule.count : until.past(w, zone)) || !budget.take()) break;
      out.push_back(w);
    }
    return;
  }
  if (rule.count > 0) {
    const std::vector<WallTime>& walls = countedWalls(index, to, budget, held);
    auto lo = std::lower_bound(walls.begin(), walls.end(), from);
    for (auto i = lo; i != walls.end() && *i <= to; ++i) out.push_back(*i);
    return;
  }
  if (neverMatches(rule)) return;
  if (exhaustedFrom_.size() < series_.rrules.size()) exhaustedFrom_.resize(series_.rrules.size());
  if (exhaustedFrom_[index] && from >= *exhaustedFrom_[index]) return;
  const Until until = Until::of(rule);
  icalrecurrencetype open = rule;
  open.count = 0;
  open.until = icaltime_null_time();
  WallTime begin = start.wall;
  IteratorPtr it;
  if (from > start.wall && subDaily(rule.freq)) {
    // libical's set_start re-phases sub-daily rules; their periods are fixed steps,
    // so walking from an aligned period start gives the same instances.
    const int64_t step = stepSeconds(rule);
    begin = start.wall + (from - start.wall) / step * step;
    it.reset(icalrecur_iterator_new(open, icalOf(begin, false)));
    if (!it) return;
  } else {
    it.reset(icalrecur_iterator_new(open, icalOf(start.wall, start.isDate)));
    if (!it) return;
    if (from > start.wall) {
      begin = from;
      if (!icalrecur_iterator_set_start(it.get(), icalOf(begin, start.isDate))) return;
    }
  }
  for (;;) {
    const icaltimetype t = icalrecur_iterator_next(it.get());
    if (icaltime_is_null_time(t)) {
      if (!exhaustedFrom_[index] || begin < *exhaustedFrom_[index]) exhaustedFrom_[index] = begin;
      break;
    }
    const WallTime w = wallOf(t);
    if (w > to || until.past(w, zone) || !budget.take()) break;
    if (w >= from && w > start.wall) out.push_back(w);
  }
}

std::vector<Instant> Recurrence::compute(Instant from, Instant to, ExpansionBudget& budget, const ical::Held& held) {
  std::vector<Instant> slots;
  if (!series_.master) return slots;
  const IcsTime& start = series_.master->start;
  const Zone zone = start.isDate ? Zone::floating() : start.zone;
  const WallTime wallFrom = toWall(from - kMargin, zone);
  const WallTime wallTo = toWall(to + kMargin, zone);
  std::vector<WallTime> walls;
  if (start.wall >= wallFrom && start.wall <= wallTo) walls.push_back(start.wall);
  for (size_t i = 0; i < series_.rrules.size(); ++i) addRuleWalls(i, wallFrom, wallTo, walls, budget, held);
  if (budget.exceeded()) return slots;
  std::sort(walls.begin(), walls.end());
  walls.erase(std::unique(walls.begin(), walls.end()), walls.end());

  std::vector<WallTime> excludedDates;
  std::vector<Instant> excluded;
  for (const IcsTime& ex : series_.exdates) {
    if (ex.isDate && !start.isDate) excludedDates.push_back(dayOf(ex.wall));
    else excluded.push_back(ex.instant());
  }
  auto isExcluded = [&](WallTime wall, Instant at) {
    if (std::find(excluded.begin(), excluded.end(), at) != excluded.end()) return true;
    const WallTime day = dayOf(wall);
    return std::find(excludedDates.begin(), excludedDates.end(), day) != excludedDates.end();
  };
  for (WallTime w : walls) {
    const Instant at = toInstant(w, zone);
    if (at >= from && at < to && !isExcluded(w, at)) slots.push_back(at);
  }
  for (const IcsTime& rdate : series_.rdates) {
    const Instant at = rdate.instant();
    if (at >= from && at < to && !isExcluded(toWall(at, zone), at)) slots.push_back(at);
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

std::span<const Instant> Recurrence::slots(Instant from, Instant to, ExpansionBudget& spend, const ical::Held& held) {
  if (!(from < to) || spend.exceeded()) return {};
  if (!cached_ || from < cachedFrom_ || to > cachedTo_) {
    // The cache's wider window first; when that costs more than is left (a rule that
    // repeats every few seconds), the window alone, uncached.
    ExpansionBudget budget = spend;
    // Widen the window a little; a window near the cached one extends it by the
    // missing part only, so paging through nearby ranges expands each slot once.
    const Instant wantFrom = from - 7 * kDay;
    const Instant wantTo = to + 31 * kDay;
    const bool extend = cached_ && wantFrom <= cachedTo_ + 400 * kDay && wantTo >= cachedFrom_ - 400 * kDay &&
                        std::max(wantTo, cachedTo_) - std::min(wantFrom, cachedFrom_) <= kMaxCachedSpan;
    if (!extend) {
      std::vector<Instant> computed = compute(wantFrom, wantTo, budget, held);
      if (!budget.exceeded()) {
        cachedSlots_ = std::move(computed);
        cachedFrom_ = wantFrom;
        cachedTo_ = wantTo;
        cached_ = true;
      }
    } else {
      // compute() gives the slots of a half-open window, so adjacent windows join exactly.
      std::vector<Instant> head, tail;
      if (wantFrom < cachedFrom_) head = compute(wantFrom, cachedFrom_, budget, held);
      if (wantTo > cachedTo_ && !budget.exceeded()) tail = compute(cachedTo_, wantTo, budget, held);
      if (!budget.exceeded()) {
        cachedSlots_.insert(cachedSlots_.begin(), head.begin(), head.end());
        cachedSlots_.insert(cachedSlots_.end(), tail.begin(), tail.end());
        cachedFrom_ = std::min(cachedFrom_, wantFrom);
        cachedTo_ = std::max(cachedTo_, wantTo);
      }
    }
    if (!budget.exceeded() || wantTo - wantFrom < 2 * (to - from)) {
      spend = budget;
      if (budget.exceeded()) return {};
    } else {
      uncachedSlots_ = compute(from, to, spend, held);
      return uncachedSlots_;
    }
  }
  auto lo = std::lower_bound(cachedSlots_.begin(), cachedSlots_.end(), from);
  auto hi = std::lower_bound(lo, cachedSlots_.end(), to);
  return std::span<const Instant>(lo, hi);
}

std::optional<Instant> Recurrence::first(const ical::Held& held) {
  if (!series_.master) return std::nullopt;
  Instant earliest = series_.master->start.instant();
  for (const IcsTime& rdate : series_.rdates) earliest = std::min(earliest, rdate.instant());
  // Exclusions can empty the first years of a series; look further in steps.
  for (Instant span = 400 * kDay; span < 1e11; span *= 8) {
    ExpansionBudget budget;
    std::vector<Instant> found = compute(earliest - kDay, earliest + span, budget, held);
    // A rule too dense to expand that far starts where it starts.
    if (budget.exceeded()) return series_.master->start.instant();
    if (!found.empty()) return found.front();
  }
  return std::nullopt;
}

std::optional<int64_t> Recurrence::countBefore(size_t index, Instant instant, const ical::Held& held) {
  const IcsTime& start = series_.master->start;
  const Zone zone = start.isDate ? Zone::floating() : start.zone;
  const WallTime limit = toWall(instant, zone);
  std::vector<WallTime> walls;
  ExpansionBudget budget;
  if (series_.rrules[index].count() > 0) {
    walls = countedWalls(index, limit, budget, held);
  } else {
    walls.push_back(start.wall);
    addRuleWalls(index, start.wall, limit, walls, budget, held);
  }
  if (budget.exceeded()) return std::nullopt;
  int64_t n = 0;
  for (WallTime w : walls)
    if (toInstant(w, zone) < instant) ++n;
  return n;
}

}  // namespace tolve::vdir

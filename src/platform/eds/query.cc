#include "platform/eds/query.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/eds/components.h"

namespace tolve::eds {

namespace {

ICalTime* utcTime(Instant at) {
  return i_cal_time_new_from_timet_with_zone(static_cast<time_t>(std::floor(clampToStoreYears(at))), 0,
                                             i_cal_timezone_get_utc_timezone());
}

struct Expansion {
  std::function<bool(Instant slot, Instant end)> each;
};

gboolean onInstance(ICalComponent*, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
  auto* expansion = static_cast<Expansion*>(data);
  return expansion->each(instantOf(start), instantOf(end)) ? TRUE : FALSE;
}

// Runs `each` on every slot of the repeating `master` overlapping [from, to), in
// order, by EDS's own expansion (RRULE, RDATE, EXRULE, EXDATE), until it says stop.
void expand(Book& book, const Stored& master, Instant from, Instant to,
            const std::function<bool(Instant slot, Instant end)>& each) {
  Expansion expansion{each};
  ICalTime* start = utcTime(from);
  ICalTime* end = utcTime(to);
  GlibError error;
  e_cal_recur_generate_instances_sync(master.component.get(), start, end, &onInstance, &expansion, &resolveZone,
                                      &book, localZone() ? localZone() : i_cal_timezone_get_utc_timezone(), nullptr,
                                      error.out());
  g_object_unref(start);
  g_object_unref(end);
}

// The first slot of a repeating master at or after `from`, by EDS's own expansion.
std::optional<Instant> firstSlot(Book& book, const Stored& master, Instant from) {
  std::optional<Instant> first;
  expand(book, master, from, kLastStoreInstant, [&](Instant slot, Instant) {
    first = slot;
    return false;
  });
  return first;
}

// The slots of `series`' master in [a, b), by start, each once.
std::vector<std::pair<Instant, Instant>> slotsIn(Book& book, Series& series, Instant a, Instant b) {
  std::vector<std::pair<Instant, Instant>> out;
  if (a >= b) return out;
  expand(book, *series.master, a, b, [&](Instant slot, Instant end) {
    if (slot >= a && slot < b) out.emplace_back(slot, std::max(end, slot));
    return true;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Makes `series.slots` cover [from, to), expanding only what it lacks. Repeated
// queries then cost a binary search: EDS's expansion goes through libical's
// recurrence iterator, which computes every candidate date with ICU.
void cover(Book& book, Series& series, Instant from, Instant to) {
  Slots& cache = series.slots;
  if (!cache.any) {
    cache.slots = slotsIn(book, series, from, to);
    cache.from = from;
    cache.to = to;
    cache.any = true;
    return;
  }
  if (from < cache.from) {
    std::vector<std::pair<Instant, Instant>> before = slotsIn(book, series, from, cache.from);
    cache.slots.insert(cache.slots.begin(), before.begin(), before.end());
    cache.from = from;
  }
  if (to > cache.to) {
    std::vector<std::pair<Instant, Instant>> after = slotsIn(book, series, cache.to, to);
    cache.slots.insert(cache.slots.end(), after.begin(), after.end());
    cache.to = to;
  }
}

void collect(Book& book, Series& series, const std::string& uid, Instant from, Instant to,
             std::vector<BookHit>& out) {
  auto hit = [&](Instant start, Instant end, std::optional<Instant> occurrence, const Stored& stored) {
    out.push_back(BookHit{start, end, occurrence, &book, &uid, &series, &stored});
  };
  if (!series.repeats()) {
    if (series.master) {
      if (overlaps(series.master->start, series.master->end, from, to))
        hit(series.master->start, series.master->end, std::nullopt, *series.master);
      return;
    }
    for (const Stored& o : series.overrides)
      if (overlaps(o.start, o.end, from, to)) hit(o.start, o.end, o.rid, o);
    return;
  }
  const Stored& master = *series.master;
  // Slots that start this long before `from` may still reach into the range.
  const Instant reach = std::max<Instant>(master.end - master.start, 0) + 2 * 86'400;
  cover(book, series, from - reach, to);
  const auto& slots = series.slots.slots;
  for (auto it = std::lower_bound(slots.begin(), slots.end(), std::make_pair(from - reach, -1e300));
       it != slots.end() && it->first < to; ++it) {
    const auto [slot, end] = *it;
    bool replaced = false;
    for (const Stored& o : series.overrides) replaced = replaced || (o.rid && *o.rid == slot);
    if (!replaced && overlaps(slot, end, from, to)) hit(slot, end, slot, master);
  }
  for (const Stored& o : series.overrides)
    if (overlaps(o.start, o.end, from, to)) hit(o.start, o.end, o.rid, o);
}

}  // namespace

Event eventOf(const Book& book, const std::string& uid, const Series& series, const Stored& stored, Instant start,
              Instant end, std::optional<Instant> occurrence) {
  Event e = stored.fields;
  // A moved occurrence belongs to its series and carries the series' rules.
  if (stored.rid && series.master) e.recurrenceRules = series.master->fields.recurrenceRules;
  e.identifier.reserve(book.uid.size() + 1 + uid.size());
  e.identifier.append(book.uid).append("/").append(uid);
  e.externalIdentifier = uid;
  e.calendarIdentifier = book.uid;
  e.start = start;
  e.end = end;
  e.occurrenceDate = occurrence;
  return e;
}

std::vector<Event> eventsIn(BookMap& books, Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) {
  const Instant from = clampToStoreYears(start), to = clampToStoreYears(end);
  std::vector<BookHit> hits;
  for (auto& [id, book] : books) {
    if (calendars && std::find(calendars->begin(), calendars->end(), id) == calendars->end()) continue;
    for (auto& [uid, series] : book->series) collect(*book, series, uid, from, to, hits);
  }
  std::sort(hits.begin(), hits.end(), [](const BookHit& a, const BookHit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.book != b.book) return a.book->uid < b.book->uid;
    if (*a.uid != *b.uid) return *a.uid < *b.uid;
    return a.occurrence.value_or(0) < b.occurrence.value_or(0);
  });
  std::vector<Event> out;
  out.reserve(hits.size());
  for (const BookHit& h : hits) out.push_back(eventOf(*h.book, *h.uid, *h.series, *h.stored, h.start, h.end, h.occurrence));
  return out;
}

std::optional<Event> firstOccurrence(Book& book, const std::string& uid, Series& series) {
  const Stored* firstOverride = nullptr;
  for (const Stored& o : series.overrides)
    if (!firstOverride || *o.rid < *firstOverride->rid) firstOverride = &o;
  auto overrideEvent = [&](const Stored& o) { return eventOf(book, uid, series, o, o.start, o.end, o.rid); };
  if (!series.master) {
    if (!firstOverride) return std::nullopt;
    return overrideEvent(*firstOverride);
  }
  const Stored& master = *series.master;
  if (!series.repeats()) return eventOf(book, uid, series, master, master.start, master.end, std::nullopt);
  std::optional<Instant> slot = firstSlot(book, master, master.start - 2 * 86'400);
  if (firstOverride && (!slot || *firstOverride->rid <= *slot)) return overrideEvent(*firstOverride);
  const Instant at = slot.value_or(master.start);
  std::optional<Instant> end;
  expand(book, master, at - 1, at + 1, [&](Instant s, Instant e) {
    if (s == at) end = e;
    return !end;
  });
  return eventOf(book, uid, series, master, at, end.value_or(at + (master.end - master.start)), at);
}

std::optional<Event> occurrenceOf(Book& book, const std::string& uid, Series& series,
                                  std::optional<Instant> occurrence) {
  if (!occurrence || (series.master && !series.repeats())) return firstOccurrence(book, uid, series);
  for (const Stored& o : series.overrides)
    if (o.rid == occurrence) return eventOf(book, uid, series, o, o.start, o.end, o.rid);
  if (!series.repeats()) return std::nullopt;
  std::optional<Event> found;
  expand(book, *series.master, *occurrence - 1, *occurrence + 1, [&](Instant slot, Instant end) {
    if (slot != *occurrence) return true;
    found = eventOf(book, uid, series, *series.master, slot, std::max(end, slot), slot);
    return false;
  });
  return found;
}

std::vector<Event> detachedOf(const Book& book, const std::string& uid, const Series& series) {
  std::vector<Event> out;
  for (const Stored& o : series.overrides) out.push_back(eventOf(book, uid, series, o, o.start, o.end, o.rid));
  return out;
}

}  // namespace tolve::eds

#include "platform/eds/query.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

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

// What EDS's expansion is given of a repeating master: its tree while it has one (a
// series read afresh), else one parsed from its recurrence text (a book's, slim).
Ref<ICalComponent> expandable(const Stored& master) {
  if (master.component) return master.component;
  return Ref<ICalComponent>::adopt(i_cal_component_new_from_string(master.recurrence.c_str()));
}

// Runs `each` on every slot of the repeating `master` overlapping [from, to), in
// order, by EDS's own expansion (RRULE, RDATE, EXRULE, EXDATE), until it says stop.
void expand(Book& book, const Stored& master, Instant from, Instant to,
            const std::function<bool(Instant slot, Instant end)>& each) {
  const Ref<ICalComponent> component = expandable(master);
  if (!component) return;
  Expansion expansion{each};
  ICalTime* start = utcTime(from);
  ICalTime* end = utcTime(to);
  GlibError error;
  e_cal_recur_generate_instances_sync(component.get(), start, end, &onInstance, &expansion, &resolveZone,
                                      &book, localZone() ? localZone() : i_cal_timezone_get_utc_timezone(), nullptr,
                                      error.out());
  g_object_unref(start);
  g_object_unref(end);
}

// The first slot of a repeating master at or after `from`, by EDS's own expansion.
std::optional<Instant> firstSlot(Book& book, const Stored& master, Instant from) {
  // EDS's expansion of a series with exclusions (EXDATE, EXRULE) works through the
  // whole range asked before it hands over a slot, so asked for the first slot up to
  // the store's last year, a series without end took 0.3 to 2 s. It is looked for in
  // windows that double from a year: the first one almost always holds it.
  Instant span = 366 * 86'400;
  for (Instant a = from; a < kLastStoreInstant; a += span, span *= 2) {
    const Instant b = kLastStoreInstant - a <= span ? kLastStoreInstant : a + span;
    std::optional<Instant> first;
    expand(book, master, a, b, [&](Instant slot, Instant) {
      first = slot;
      return false;
    });
    if (first) return first;
  }
  return std::nullopt;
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

// EDS's expansion walks a series from its start to the end of the range asked, whatever
// the range's own length (a November of the benchmark's store cost as much as January
// to September together), so a range the slots lack is widened, a year back and a
// quarter ahead: the months around a query then cost a binary search.
constexpr Instant kExpandBehind = 366 * 86'400;
constexpr Instant kExpandAhead = 92 * 86'400;

// Slots of `master` that start this long before a range may still reach into it.
Instant reachOf(const Stored& master) { return std::max<Instant>(master.end - master.start, 0) + 2 * 86'400; }

// The series' slots are not expanded as far as [from, to) asks.
bool lacksSlots(const Series& series, Instant from, Instant to) {
  if (!series.repeats()) return false;
  const Slots& cache = series.slots;
  return !cache.any || from - reachOf(*series.master) < cache.from || to > cache.to;
}

// Threads a query's expansion is shared out among. libical's and ICU's own locks
// leave little to gain beyond this (measured: 1 thread 231 ms, 3 171, 5 148, 8 143).
constexpr size_t kMaxQueryThreads = 6;

// Makes `series.slots` cover [from, to), expanding only what it lacks (widened).
// Repeated queries then cost a binary search: EDS's expansion goes through libical's
// recurrence iterator, which computes every candidate date with ICU.
void cover(Book& book, Series& series, Instant from, Instant to) {
  Slots& cache = series.slots;
  if (cache.any && from >= cache.from && to <= cache.to) return;
  if (!cache.any || from < cache.from) from = std::min(from, std::max(from - kExpandBehind, kFirstStoreInstant));
  if (!cache.any || to > cache.to) to = std::max(to, std::min(to + kExpandAhead, kLastStoreInstant));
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
  auto hit = [&](Instant start, Instant end, std::optional<Instant> occurrence, Stored& stored) {
    out.push_back(BookHit{start, end, occurrence, &book, &uid, &series, &stored});
  };
  if (!series.repeats()) {
    if (series.master) {
      if (overlaps(series.master->start, series.master->end, from, to))
        hit(series.master->start, series.master->end, std::nullopt, *series.master);
      return;
    }
    for (Stored& o : series.overrides)
      if (overlaps(o.start, o.end, from, to)) hit(o.start, o.end, o.rid, o);
    return;
  }
  Stored& master = *series.master;
  const Instant reach = reachOf(master);
  cover(book, series, from - reach, to);
  const auto& slots = series.slots.slots;
  for (auto it = std::lower_bound(slots.begin(), slots.end(), std::make_pair(from - reach, -1e300));
       it != slots.end() && it->first < to; ++it) {
    const auto [slot, end] = *it;
    bool replaced = false;
    for (const Stored& o : series.overrides) replaced = replaced || (o.rid && *o.rid == slot);
    if (!replaced && overlaps(slot, end, from, to)) hit(slot, end, slot, master);
  }
  for (Stored& o : series.overrides)
    if (overlaps(o.start, o.end, from, to)) hit(o.start, o.end, o.rid, o);
}

// Runs `each(i, t)` for every i < n on `threads` threads (t: which one, 0 the caller's).
void shareOut(size_t n, size_t threads, const std::function<void(size_t i, size_t t)>& each) {
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads) each(i, t);
    });
  for (size_t i = 0; i < n; i += threads) each(i, 0);
  for (std::thread& worker : workers) worker.join();
}

size_t expansionThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxQueryThreads); }

// A series that the range finds unexpanded costs EDS's expansion, ICU's date
// arithmetic for every instance from the series' start: the series are shared out
// among threads, each touching only its own (a calendar's zones have their lock).
std::vector<BookHit> collectAll(BookMap& books, Instant from, Instant to,
                                const std::optional<std::vector<std::string>>& calendars) {
  struct One {
    Book* book;
    const std::string* uid;
    Series* series;
  };
  std::vector<One> all;
  for (auto& [id, book] : books) {
    if (calendars && std::find(calendars->begin(), calendars->end(), id) == calendars->end()) continue;
    for (auto& [uid, series] : book->series) all.push_back({book.get(), &uid, &series});
  }
  // Most queries find every slot expanded: threads would only cost their start.
  const bool expands = std::any_of(all.begin(), all.end(), [&](const One& one) { return lacksSlots(*one.series, from, to); });
  const size_t threads = expands ? expansionThreads() : 1;
  std::vector<std::vector<BookHit>> found(threads);
  shareOut(all.size(), threads,
           [&](size_t i, size_t t) { collect(*all[i].book, *all[i].series, *all[i].uid, from, to, found[t]); });
  std::vector<BookHit> hits = std::move(found[0]);
  for (size_t t = 1; t < threads; ++t) hits.insert(hits.end(), found[t].begin(), found[t].end());
  return hits;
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

namespace {

// The occurrences of [start, end) in their order.
std::vector<BookHit> hitsIn(BookMap& books, Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) {
  const Instant from = clampToStoreYears(start), to = clampToStoreYears(end);
  std::vector<BookHit> hits = collectAll(books, from, to, calendars);
  std::sort(hits.begin(), hits.end(), [](const BookHit& a, const BookHit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.book != b.book) return a.book->uid < b.book->uid;
    if (*a.uid != *b.uid) return *a.uid < *b.uid;
    return a.occurrence.value_or(0) < b.occurrence.value_or(0);
  });
  return hits;
}

}  // namespace

std::vector<Event> eventsIn(BookMap& books, Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) {
  const std::vector<BookHit> hits = hitsIn(books, start, end, calendars);
  std::vector<Event> out;
  out.reserve(hits.size());
  for (const BookHit& h : hits) out.push_back(eventOf(*h.book, *h.uid, *h.series, *h.stored, h.start, h.end, h.occurrence));
  return out;
}

void expandFor(Book& book, Instant start, Instant end) {
  const Instant from = clampToStoreYears(start), to = clampToStoreYears(end);
  std::vector<Series*> lacking;
  for (auto& [uid, series] : book.series)
    if (lacksSlots(series, from, to)) lacking.push_back(&series);
  if (lacking.empty()) return;
  shareOut(lacking.size(), expansionThreads(), [&](size_t i, size_t) {
    Series& series = *lacking[i];
    cover(book, series, from - reachOf(*series.master), to);
  });
}

void eachIn(BookMap& books, Instant start, Instant end, const std::optional<std::vector<std::string>>& calendars,
            int rounds, const std::function<bool(int round, const Occurrence&)>& visit) {
  const std::vector<BookHit> hits = hitsIn(books, start, end, calendars);
  // Made only for a component no query has made the text of; its times stay unread.
  Event shared;
  for (int round = 0; round < rounds; ++round) {
    for (const BookHit& h : hits) {
      Occurrence occurrence{nullptr, h.start, h.end, h.occurrence, true, true, &h.stored->text};
      if (h.stored->text.text.empty()) {
        shared = eventOf(*h.book, *h.uid, *h.series, *h.stored, h.start, h.end, h.occurrence);
        occurrence.shared = &shared;
      }
      if (!visit(round, occurrence)) return;
    }
  }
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

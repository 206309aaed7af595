#include "platform/vdir/store/query.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/vdir/ics/ics_recurrence.h"
#include "platform/vdir/zones/zone_wall_time.h"

namespace tolve::vdir {

namespace {

bool isMe(const std::string& address, const std::vector<std::string>& emails) {
  return !address.empty() && std::find(emails.begin(), emails.end(), address) != emails.end();
}

Event eventOf(const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& c, Instant start,
              Instant end, std::optional<Instant> occurrence, const std::vector<std::string>& emails) {
  Event e;
  fillEvent(e, calendar, file, c, start, end, occurrence, emails);
  return e;
}

// The cell for the reply text of the file's master (override: none) or of
// override `override`, emptied first when the user's addresses changed since it was made.
SharedText* textOf(const Index& index, IndexedFile& file, std::optional<uint32_t> override = std::nullopt) {
  if (file.textsFor != index.textGeneration) {
    file.text = {};
    file.overrideTexts.assign(file.series->overrides.size(), SharedText{});
    file.textsFor = index.textGeneration;
  }
  return override ? &file.overrideTexts[*override] : &file.text;
}

// Adds the file's occurrences in [from, to) to `out`, stopping once `out` holds more
// than kMaxQueryOccurrences or `budget` is exceeded.
void collect(Index& index, IndexedCalendar& calendar, IndexedFile& file, Instant from, Instant to,
             std::vector<Hit>& out, ExpansionBudget& budget, const ical::Held& held) {
  if (!file.series) return;
  index.resolve(file);
  // `override`: which one; none for the master.
  auto hit = [&](Instant start, Instant end, std::optional<Instant> occurrence, std::optional<uint32_t> override) {
    out.push_back(Hit{start, end, occurrence, &calendar, &file, override, true, true, file.rank,
                      textOf(index, file, override)});
  };
  if (file.plain) {
    if (overlaps(file.master.start, file.master.end, from, to))
      hit(file.master.start, file.master.end, std::nullopt, std::nullopt);
    return;
  }
  // What the series holds is read from the file's own resolved instants, not from the
  // series: a query reads only the memory it needs.
  if (!file.recurrence) {
    for (uint32_t i = 0; i < file.overrides.size(); ++i) {
      const Resolved& r = file.overrides[i];
      if (!r.hidden && overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, i);
    }
    return;
  }

  const size_t firstOfMaster = out.size();
  // Slots that start this long before `from` may still reach into the range.
  for (Instant slot : file.recurrence->slots(from - file.longest, to, budget, held)) {
    if (out.size() > kMaxQueryOccurrences) return;
    bool replaced = false;
    for (const Resolved& o : file.overrides)
      if (o.occurrence && *o.occurrence == slot) replaced = true;
    if (replaced) continue;
    const Instant end = occurrenceEnd(file, slot);
    if (overlaps(slot, end, from, to)) {
      hit(slot, end, slot, std::nullopt);
      out.back().last = false;
      out.back().first = out.size() == firstOfMaster + 1;
    }
  }
  // Slots ascend, and so do their starts: the master's last is its latest.
  if (out.size() > firstOfMaster) out.back().last = true;
  for (uint32_t i = 0; i < file.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden && overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, i);
  }
}

// How far ahead in a calendar's layout a query fetches the files it is about to read.
constexpr ptrdiff_t kFilesAhead = 16;

// Events that do not repeat and last longer than this are kept apart from the
// calendar's list by start, so that one long event does not make every query look
// back as far as it lasts.
constexpr Instant kShortSpan = 7 * kDay;
constexpr Instant kUnbounded = std::numeric_limits<Instant>::infinity();

// The latest a rule's instance can start, when that is cheap to know: by its UNTIL, or,
// for a COUNT of a DAILY or WEEKLY rule that picks at most weekdays, by COUNT steps of
// at most INTERVAL weeks each (every week holds each weekday). Two days to spare cover
// any zone's offset from the wall clock and its shifts. Else unbounded.
Instant latestRuleStart(const icalrecurrencetype& r, Instant dtstart) {
  constexpr Instant kSpare = 2 * kDay;
  if (!icaltime_is_null_time(r.until)) return static_cast<Instant>(wallOf(r.until)) + kDay + kSpare;
  if (r.count <= 0) return kUnbounded;
  for (const short* list : {r.by_second, r.by_minute, r.by_hour, r.by_month_day, r.by_year_day, r.by_week_no,
                            r.by_month, r.by_set_pos})
    if (list[0] != ICAL_RECURRENCE_ARRAY_MAX) return kUnbounded;
  for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (icalrecurrencetype_day_position(r.by_day[i]) != 0) return kUnbounded;
  if (r.freq != ICAL_DAILY_RECURRENCE && r.freq != ICAL_WEEKLY_RECURRENCE) return kUnbounded;
  const bool byDay = r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX;
  const int64_t stepDays = r.freq == ICAL_WEEKLY_RECURRENCE || byDay ? 7 : 1;
  const int64_t steps = (int64_t{r.count} + 1) * std::max<int64_t>(r.interval, 1);
  return dtstart + static_cast<Instant>(steps * stepDays * kDay) + kSpare;
}

// Where the occurrences of a file that is not a short plain event can lie: from its
// earliest start to its latest end, the latter infinite when no cheap bound is known.
// REQUIRES: the file resolved.
std::pair<Instant, Instant> spanOf(const IndexedFile& file, const ical::Held& held) {
  const IcsSeries& series = *file.series;
  Instant first = kUnbounded, last = -kUnbounded;
  if (series.master) {
    first = file.master.start;
    last = file.master.end;
    if (series.repeats()) {
      Instant latestStart = file.master.start;
      for (const StoredRule& rule : series.rrules)
        latestStart = std::max(latestStart, latestRuleStart(rule.rule(held), file.master.start));
      for (const IcsTime& rdate : series.rdates) {
        first = std::min(first, rdate.instant());
        latestStart = std::max(latestStart, rdate.instant());
      }
      last = std::max(last, latestStart + file.longest);
      for (const ResolvedPeriod& p : file.periods) last = std::max(last, p.end);
    }
  }
  for (const Resolved& r : file.overrides) {
    first = std::min(first, r.start);
    last = std::max(last, r.end);
  }
  return {first, last};
}

// The calendar's layout for the index's local zone, made again when it is stale.
void layOut(Index& index, IndexedCalendar& calendar, const ical::Held& held) {
  if (calendar.layoutFor == index.zoneGeneration) return;
  calendar.layout.clear();
  calendar.apart.clear();
  calendar.longestShort = 0;
  for (auto& [name, file] : calendar.files) {
    if (!file->series) continue;
    index.resolve(*file);
    const Instant length = file->master.end - file->master.start;
    if (file->plain && length <= kShortSpan) {
      calendar.layout.push_back({file->master.start, file->master.end, file.get(), true});
      calendar.longestShort = std::max(calendar.longestShort, length);
    } else if (file->plain) {
      calendar.apart.push_back({file->master.start, file->master.end, file.get(), true});
    } else {
      const auto [first, last] = spanOf(*file, held);
      calendar.apart.push_back({first, last, file.get(), false});
    }
  }
  std::sort(calendar.layout.begin(), calendar.layout.end(),
            [](const IndexedCalendar::FileEntry& a, const IndexedCalendar::FileEntry& b) { return a.start < b.start; });
  std::vector<IndexedFile*> byIdentifier;
  byIdentifier.reserve(calendar.files.size());
  for (auto& [name, file] : calendar.files)
    if (file->series) byIdentifier.push_back(file.get());
  std::sort(byIdentifier.begin(), byIdentifier.end(),
            [](const IndexedFile* a, const IndexedFile* b) { return a->identifier < b->identifier; });
  uint32_t rank = 0;
  for (size_t i = 0; i < byIdentifier.size(); ++i) {
    if (i > 0 && byIdentifier[i]->identifier != byIdentifier[i - 1]->identifier) ++rank;
    byIdentifier[i]->rank = rank;
  }
  calendar.layout.shrink_to_fit();
  calendar.apart.shrink_to_fit();
  calendar.layoutFor = index.zoneGeneration;
}

}  // namespace

std::optional<Error> findOccurrences(Index& index, Instant start, Instant end,
                                     const std::optional<std::vector<std::string>>& calendars,
                                     std::vector<Hit>& hits, const ical::Held& held) {
  const Instant from = clampToStoreYears(start), to = clampToStoreYears(end);
  ExpansionBudget budget;
  auto refused = [&]() -> std::optional<Error> {
    if (hits.size() > kMaxQueryOccurrences) {
      hits = {};
      return "The range holds too many events to list at once (more than " + std::to_string(kMaxQueryOccurrences) +
             " occurrences); ask for a shorter range.";
    }
    if (budget.exceeded()) {
      hits = {};
      return "The events in this range repeat too often to list at once (more than " +
             std::to_string(kMaxExpandedInstances) + " repetitions to work out); ask for a shorter range.";
    }
    return std::nullopt;
  };
  // Identifiers of two calendars' events are in the order of the calendars'
  // identifiers followed by "/", unless one of those starts the other; then (`tangled`)
  // they are compared whole.
  std::vector<std::pair<std::string, IndexedCalendar*>> byIdentifier;
  byIdentifier.reserve(index.calendars.size());
  for (auto& [id, calendar] : index.calendars) byIdentifier.emplace_back(id + "/", calendar.get());
  std::sort(byIdentifier.begin(), byIdentifier.end());
  bool tangled = false;
  for (size_t i = 0; i < byIdentifier.size(); ++i) {
    byIdentifier[i].second->rank = static_cast<uint32_t>(i);
    if (i > 0 && byIdentifier[i].first.starts_with(byIdentifier[i - 1].first)) tangled = true;
  }
  for (auto& [id, calendar] : index.calendars) {
    if (calendars && std::find(calendars->begin(), calendars->end(), id) == calendars->end()) continue;
    layOut(index, *calendar, held);
    const std::vector<IndexedCalendar::FileEntry>& layout = calendar->layout;
    // No event of `layout` that starts earlier reaches `from`.
    auto entry = std::lower_bound(layout.begin(), layout.end(), from - calendar->longestShort,
                                  [](const IndexedCalendar::FileEntry& e, Instant at) { return e.start < at; });
    for (; entry != layout.end() && entry->start <= to; ++entry) {
      // Most entries from here on are hits: their files are fetched some way ahead
      // (as their texts are when the hits are visited).
      if (layout.end() - entry > kFilesAhead) __builtin_prefetch(&entry[kFilesAhead].file->rank);
      if (overlaps(entry->start, entry->end, from, to))
        hits.push_back(Hit{entry->start, entry->end, std::nullopt, calendar.get(), entry->file, std::nullopt,
                           true, true, entry->file->rank, textOf(index, *entry->file)});
      if (hits.size() > kMaxQueryOccurrences) return refused();
    }
    for (const IndexedCalendar::FileEntry& apart : calendar->apart) {
      if (apart.start > to || apart.end < from) continue;
      if (apart.plain) {
        if (overlaps(apart.start, apart.end, from, to))
          hits.push_back(Hit{apart.start, apart.end, std::nullopt, calendar.get(), apart.file, std::nullopt,
                             true, true, apart.file->rank, textOf(index, *apart.file)});
      } else {
        collect(index, *calendar, *apart.file, from, to, hits, budget, held);
      }
      if (std::optional<Error> refusal = refused()) return refusal;
    }
  }
  std::sort(hits.begin(), hits.end(), [tangled](const Hit& a, const Hit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.calendar != b.calendar && !tangled) return a.calendar->rank < b.calendar->rank;
    if (a.calendar == b.calendar) {
      if (a.rank != b.rank) return a.rank < b.rank;
    } else if (a.file != b.file) {
      const int order = a.file->identifier.compare(b.file->identifier);
      if (order != 0) return order < 0;
    }
    return a.occurrence.value_or(0) < b.occurrence.value_or(0);
  });
  return std::nullopt;
}

void fillShared(Event& e, const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& c,
                const std::vector<std::string>& emails) {
  const IcsSeries& series = *file.series;
  e.identifier = file.identifier;
  e.externalIdentifier = series.uid;
  e.calendarIdentifier = calendar.calendar.identifier;
  e.title = c.title;
  e.location = c.location;
  e.notes = c.notes;
  e.url = c.url;
  e.allDay = c.start.isDate;
  e.status = c.status;
  e.recurrenceRules = series.rules;
  e.attendees = c.attendees;
  if (e.attendees) {
    for (size_t i = 0; i < e.attendees->size(); ++i)
      (*e.attendees)[i].isCurrentUser = isMe(c.attendeeAddresses[i], emails);
  }
  e.organizer = c.organizer;
  if (e.organizer) e.organizer->isCurrentUser = isMe(c.organizerAddress, emails);
}

void fillEvent(Event& e, const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& c,
               Instant start, Instant end, std::optional<Instant> occurrence,
               const std::vector<std::string>& emails) {
  fillShared(e, calendar, file, c, emails);
  e.start = start;
  e.end = end;
  e.occurrenceDate = occurrence;
}

void fillEvent(Event& event, const Index& index, const Hit& hit) {
  fillEvent(event, *hit.calendar, *hit.file, hit.component(), hit.start, hit.end, hit.occurrence,
            index.emailsOf(*hit.calendar));
}

bool visitOccurrences(const Index& index, const std::vector<Hit>& hits,
                      const std::function<bool(const Occurrence&)>& visit) {
  // The shared parts of components with occurrences still to come, by their cells.
  std::unordered_map<const SharedText*, Event> open;
  Event alone;
  // A query's texts lie all over the index: each would be a wait for memory of its
  // own, but a look ahead in `hits` says where they are, so they are fetched early:
  // the cells some way ahead, and the text of those a little ahead, whose cell came by now.
  constexpr size_t kCellsAhead = 32, kTextsAhead = 16;
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& hit = hits[i];
    if (i + kCellsAhead < hits.size()) __builtin_prefetch(hits[i + kCellsAhead].text);
    if (i + kTextsAhead < hits.size()) __builtin_prefetch(hits[i + kTextsAhead].text->text.data());
    Occurrence occurrence{nullptr, hit.start, hit.end, hit.occurrence, hit.last, hit.first, hit.text};
    // Most occurrences are their component's only one in the query, and most
    // components were made into text by an earlier query: nothing to look up.
    const bool made = !occurrence.text->text.empty();
    auto found = made || (hit.first && hit.last) ? open.end() : open.find(hit.text);
    if (found != open.end()) {
      occurrence.shared = &found->second;
    } else if (!made) {
      // fillShared sets every field but the times, which stay empty: `alone` keeps its
      // strings' room from one event to the next.
      Event* shared = hit.last ? &alone : &open[hit.text];
      fillShared(*shared, *hit.calendar, *hit.file, hit.component(), index.emailsOf(*hit.calendar));
      occurrence.shared = shared;
    }
    const bool more = visit(occurrence);
    if (hit.last && !open.empty()) open.erase(hit.text);
    if (!more) return false;
  }
  return true;
}

std::optional<Event> firstOccurrence(Index& index, IndexedCalendar& calendar, IndexedFile& file,
                                     const ical::Held& held) {
  index.resolve(file);
  const IcsSeries& series = *file.series;
  const std::vector<std::string>& emails = index.emailsOf(calendar);
  // The earliest override by the slot it replaces.
  std::optional<size_t> firstOverride;
  for (size_t i = 0; i < file.overrides.size(); ++i)
    if (!file.overrides[i].hidden &&
        (!firstOverride || *file.overrides[i].occurrence < *file.overrides[*firstOverride].occurrence))
      firstOverride = i;
  auto overrideEvent = [&](size_t i) {
    const Resolved& r = file.overrides[i];
    return eventOf(calendar, file, series.overrides[i], r.start, r.end, r.occurrence, emails);
  };
  if (!series.master) {
    if (!firstOverride) return std::nullopt;
    return overrideEvent(*firstOverride);
  }
  if (!series.repeats())
    return eventOf(calendar, file, *series.master, file.master.start, file.master.end, std::nullopt, emails);
  std::optional<Instant> slot = file.recurrence->first(held);
  if (firstOverride && (!slot || *file.overrides[*firstOverride].occurrence <= *slot))
    return overrideEvent(*firstOverride);
  const Instant at = slot.value_or(file.master.start);
  return eventOf(calendar, file, *series.master, at, occurrenceEnd(file, at), at, emails);
}

std::optional<Event> occurrenceOf(Index& index, IndexedCalendar& calendar, IndexedFile& file,
                                  std::optional<Instant> occurrence, const ical::Held& held) {
  index.resolve(file);
  const IcsSeries& series = *file.series;
  if (!occurrence || (series.master && !series.repeats())) return firstOccurrence(index, calendar, file, held);
  const std::vector<std::string>& emails = index.emailsOf(calendar);
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden && r.occurrence == occurrence)
      return eventOf(calendar, file, series.overrides[i], r.start, r.end, r.occurrence, emails);
  }
  if (!series.repeats()) return std::nullopt;
  ExpansionBudget budget;
  const std::span<const Instant> slots = file.recurrence->slots(*occurrence - 1, *occurrence + 1, budget, held);
  if (std::find(slots.begin(), slots.end(), *occurrence) == slots.end()) return std::nullopt;
  return eventOf(calendar, file, *series.master, *occurrence, occurrenceEnd(file, *occurrence), occurrence, emails);
}

std::vector<Event> detachedOccurrences(Index& index, IndexedCalendar& calendar, IndexedFile& file) {
  std::vector<Event> out;
  index.resolve(file);
  const IcsSeries& series = *file.series;
  const std::vector<std::string>& emails = index.emailsOf(calendar);
  out.reserve(series.overrides.size());
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden) out.push_back(eventOf(calendar, file, series.overrides[i], r.start, r.end, r.occurrence, emails));
  }
  return out;
}

}  // namespace tolve::vdir

/*
 * Answers range queries and single-event lookups from the index of parsed .ics files.
 * findOccurrences walks the calendars' cached layouts, turns plain events, series slots and
 * overrides into light Hits and sorts them; visitOccurrences or fillEvent then builds the Event
 * data from those Hits. Hits hold raw pointers into the index, so the index must not change
 * between the two steps. The lookups for one file need its `series` to be set, and call
 * Index::resolve before they read the resolved times, which run parallel to `series.overrides`.
 */
#include "platform/vdir/query.h"

#include <algorithm>
#include <unordered_map>

#include "platform/vdir/recurrence.h"

namespace tolve::vdir {

namespace {

// The comparison is exact: addresses come case-folded from the component, so `emails` must be
// folded too. An attendee without a mail address has "" here and never counts as the user.
bool isMe(const std::string& address, const std::vector<std::string>& emails) {
  return !address.empty() && std::find(emails.begin(), emails.end(), address) != emails.end();
}

Event eventOf(const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& c, Instant start,
              Instant end, std::optional<Instant> occurrence, const std::vector<std::string>& emails) {
  Event e;
  fillEvent(e, calendar, file, c, start, end, occurrence, emails);
  return e;
}

// Adds the file's occurrences in [from, to) to `out`, stopping once `out` holds more
// than kMaxQueryOccurrences or `budget` is exceeded.
void collect(Index& index, IndexedCalendar& calendar, IndexedFile& file, Instant from, Instant to,
             std::vector<Hit>& out, ExpansionBudget& budget, const ical::Held& held) {
  if (!file.series) return;
  index.resolve(file);
  auto hit = [&](Instant start, Instant end, std::optional<Instant> occurrence, const IcsComponent& c) {
    out.push_back(Hit{start, end, occurrence, &calendar, &file, &c});
  };
  if (file.plain) {
    if (overlaps(file.master.start, file.master.end, from, to))
      hit(file.master.start, file.master.end, std::nullopt, *file.series->master);
    return;
  }
  const IcsSeries& series = *file.series;

  // A file that is neither plain nor repeating gives just its visible overrides.
  if (!series.repeats()) {
    for (size_t i = 0; i < series.overrides.size(); ++i) {
      const Resolved& r = file.overrides[i];
      if (!r.hidden && overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, series.overrides[i]);
    }
    return;
  }

  const IcsComponent& master = *series.master;
  // `out` may already hold hits of other files, and the master may add none: this tells the two
  // apart when the last one is marked.
  const size_t firstOfMaster = out.size();
  // Slots that start this long before `from` may still reach into the range.
  for (Instant slot : file.recurrence->slots(from - file.longest, to, budget, held)) {
    // Ends a long series early. findOccurrences sees the same excess and drops all hits, so the
    // missing `last` mark does no harm.
    if (out.size() > kMaxQueryOccurrences) return;
    bool replaced = false;
    // Hidden overrides count here too: their slot is taken from the master although they give no
    // hit themselves.
    for (const Resolved& o : file.overrides)
      if (o.occurrence && *o.occurrence == slot) replaced = true;
    if (replaced) continue;
    // The walk began `longest` before the range, so the real end decides. With `from` 1000 and
    // `longest` 300, a slot at 750 lasting 300 ends at 1050 and is kept; one lasting 100 ends at
    // 850 and is dropped.
    const Instant end = occurrenceEnd(file, slot);
    if (overlaps(slot, end, from, to)) {
      hit(slot, end, slot, master);
      out.back().last = false;
    }
  }
  // Slots ascend, and so do their starts: the master's last is its latest.
  if (out.size() > firstOfMaster) out.back().last = true;
  // An override can be moved into the range from a slot outside it, or out of it, so its own times
  // are tested, whatever slots were walked above.
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden && overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, series.overrides[i]);
  }
}

// The calendar's layout for the index's local zone, made again when it is stale.
const std::vector<IndexedCalendar::FileEntry>& layoutOf(Index& index, IndexedCalendar& calendar) {
  // Only the zone generation is compared, and the entries hold raw file pointers: code that
  // changes `files` must also make `layoutFor` differ.
  if (calendar.layoutFor == index.zoneGeneration) return calendar.layout;
  calendar.layout.clear();
  calendar.layout.reserve(calendar.files.size());
  for (auto& [name, file] : calendar.files) {
    if (!file->series) continue;
    index.resolve(*file);
    calendar.layout.push_back({file->master.start, file->master.end, file.get(), file->plain});
  }
  calendar.layoutFor = index.zoneGeneration;
  return calendar.layout;
}

}  // namespace

// Appends to `hits` and returns none on success; on failure `hits` is emptied and the text says
// why. Without `calendars` every calendar is searched, with an empty list none is.
std::optional<std::string> findOccurrences(Index& index, Instant start, Instant end,
                                           const std::optional<std::vector<std::string>>& calendars,
                                           std::vector<Hit>& hits, const ical::Held& held) {
  const Instant from = clampToStoreYears(start), to = clampToStoreYears(end);
  // One budget for the whole query, so many modest series add up to the limit just as one dense
  // series does.
  ExpansionBudget budget;
  for (auto& [id, calendar] : index.calendars) {
    if (calendars && std::find(calendars->begin(), calendars->end(), id) == calendars->end()) continue;
    for (const IndexedCalendar::FileEntry& entry : layoutOf(index, *calendar)) {
      // The layout carries a plain event's times, so one outside the range is passed over without
      // touching its file.
      if (entry.plain) {
        if (overlaps(entry.start, entry.end, from, to))
          hits.push_back(Hit{entry.start, entry.end, std::nullopt, calendar.get(), entry.file,
                             &*entry.file->series->master});
      } else {
        collect(index, *calendar, *entry.file, from, to, hits, budget, held);
      }
      // Checked after every file, so the excess stays small. Exactly kMaxQueryOccurrences hits
      // still pass.
      if (hits.size() > kMaxQueryOccurrences) {
        hits = {};
        return "The range holds too many events to list at once (more than " +
               std::to_string(kMaxQueryOccurrences) + " occurrences); ask for a shorter range.";
      }
      if (budget.exceeded()) {
        hits = {};
        return "The events in this range repeat too often to list at once (more than " +
               std::to_string(kMaxExpandedInstances) + " repetitions to work out); ask for a shorter range.";
      }
    }
  }
  // Ascending starts keep a master's `last` hit behind its other hits, which visitOccurrences
  // relies on. The file identifier and then the slot settle equal starts, so the order does not
  // depend on how the index is walked.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.file != b.file) {
      const int order = a.file->identifier.compare(b.file->identifier);
      if (order != 0) return order < 0;
    }
    return a.occurrence.value_or(0) < b.occurrence.value_or(0);
  });
  return std::nullopt;
}

// Fills what all occurrences of a component have in common and leaves the times alone.
// `attendeeAddresses` must run parallel to `attendees`, as the user's own entry is found by index.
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
  fillEvent(event, *hit.calendar, *hit.file, *hit.component, hit.start, hit.end, hit.occurrence,
            index.emailsOf(*hit.calendar));
}

// Calls `visit` for the hits in order, building a component's shared Event once. For a master with
// hits at 10, 20 and 30, the first puts the Event in `open`, the second reuses it, and the third,
// marked `last`, reuses and then erases it. A component with a single hit goes through `alone` and
// never enters the map. `visit` must not keep the `shared` pointer, and returning false from it
// ends the walk.
bool visitOccurrences(const Index& index, const std::vector<Hit>& hits,
                      const std::function<bool(const Occurrence&)>& visit) {
  // The shared parts of components with occurrences still to come.
  std::unordered_map<const IcsComponent*, Event> open;
  Event alone;
  for (const Hit& hit : hits) {
    Occurrence occurrence{nullptr, hit.start, hit.end, hit.occurrence, hit.last};
    auto found = open.find(hit.component);
    Event* shared = found == open.end() ? nullptr : &found->second;
    if (!shared) {
      // fillShared sets every field but the times, which stay empty: `alone` keeps its
      // strings' room from one event to the next.
      shared = hit.last ? &alone : &open[hit.component];
      fillShared(*shared, *hit.calendar, *hit.file, *hit.component, index.emailsOf(*hit.calendar));
    }
    occurrence.shared = shared;
    const bool more = visit(occurrence);
    // Erased only after the visit, because `occurrence.shared` points into this entry.
    if (hit.last && found != open.end()) open.erase(found);
    if (!more) return false;
  }
  return true;
}

// Picks between the earliest visible override and the recurrence's first slot. Overrides are
// ranked by the slot they replace, not by their own start: one moved from 10 to 50 still comes
// before the slot at 20.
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
  // On a tie the override stands for the slot. With a first slot of 100, an override of 100 is
  // returned, while one of 200 loses to the master at 100.
  if (firstOverride && (!slot || *file.overrides[*firstOverride].occurrence <= *slot))
    return overrideEvent(*firstOverride);
  // A series whose recurrence yields no slot is still shown, at its master's own start.
  const Instant at = slot.value_or(file.master.start);
  return eventOf(calendar, file, *series.master, at, occurrenceEnd(file, at), at, emails);
}

std::optional<Event> occurrenceOf(Index& index, IndexedCalendar& calendar, IndexedFile& file,
                                  std::optional<Instant> occurrence, const ical::Held& held) {
  index.resolve(file);
  const IcsSeries& series = *file.series;
  // A master that does not repeat has one occurrence, so the instant asked for is ignored. A file
  // of overrides alone goes on to the search below.
  if (!occurrence || (series.master && !series.repeats())) return firstOccurrence(index, calendar, file, held);
  const std::vector<std::string>& emails = index.emailsOf(calendar);
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden && r.occurrence == occurrence)
      return eventOf(calendar, file, series.overrides[i], r.start, r.end, r.occurrence, emails);
  }
  if (!series.repeats()) return std::nullopt;
  ExpansionBudget budget;
  // A narrow window keeps the expansion short; the exact match after it rejects an instant that is
  // no slot of the series.
  const std::span<const Instant> slots = file.recurrence->slots(*occurrence - 1, *occurrence + 1, budget, held);
  if (std::find(slots.begin(), slots.end(), *occurrence) == slots.end()) return std::nullopt;
  return eventOf(calendar, file, *series.master, *occurrence, occurrenceEnd(file, *occurrence), occurrence, emails);
}

// Gives the visible overrides in file order, not sorted by time.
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

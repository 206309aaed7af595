/*
 * Answers lookups by calendar and event identifier from files already parsed, and turns their
 * times into instants. storeFile puts one file's series into its calendar, and rebuildIdentifiers
 * then derives byEvent from the calendars. byEvent holds plain pointers, so it must be rebuilt
 * after files or calendars were replaced or dropped and before the next event lookup. Instants are
 * worked out separately: resolve fills them for the current zoneGeneration, and occurrenceEnd
 * relies on what it left.
 */
#include "platform/vdir/store/index.h"

#include <algorithm>

#include "platform/vdir/ics/ics_reader.h"

namespace tolve::vdir {

IndexedCalendar* Index::calendar(const std::string& identifier) {
  auto found = calendars.find(identifier);
  return found == calendars.end() ? nullptr : found->second.get();
}

// The pointers in the result belong to the index and hold only until that file or calendar is
// replaced or erased.
std::optional<IndexedEvent> Index::event(const std::string& identifier) {
  auto found = byEvent.find(identifier);
  if (found == byEvent.end()) return std::nullopt;
  return found->second;
}

const std::vector<std::string>& Index::emailsOf(const IndexedCalendar& calendar) const {
  // Static, so that the returned reference stays valid when the account is unknown.
  static const std::vector<std::string> none;
  auto account = accounts.find(calendar.accountDir);
  return account != accounts.end() && account->second ? account->second->emails : none;
}

std::optional<Calendar> Index::defaultCalendar() {
  if (IndexedCalendar* named = calendar(defaultName)) {
    if (named->calendar.allowsContentModifications) return named->calendar;
  }
  // The map is ordered by identifier, so the fallback is the first writable calendar in byte
  // order, not in order of discovery.
  for (auto& [id, indexed] : calendars)
    if (indexed->calendar.allowsContentModifications) return indexed->calendar;
  return std::nullopt;
}

// A file without text or without a usable series still gets an entry: its stamp lets refreshFile
// skip it until it changes.
void Index::storeFile(IndexedCalendar& calendar, const std::string& name, std::optional<FileRead> read,
                      const ical::Held& held) {
  // The layout points at IndexedFile objects, and the one under this name is about to be freed.
  calendar.layoutFor = 0;
  if (!read) {
    calendar.files.erase(name);
    return;
  }
  auto file = std::make_unique<IndexedFile>();
  file->name = name;
  file->stamp = read->stamp;
  if (read->text) {
    if (std::optional<IcsSeries> series = parseSeries(*read->text, held, read->trimmed)) {
      file->series = std::make_unique<IcsSeries>(std::move(*series));
      if (file->series->repeats()) file->recurrence = std::make_unique<Recurrence>(*file->series);
      file->identifier = eventIdentifier(calendar.calendar.identifier, name, file->series->uid);
    }
  }
  calendar.files[name] = std::move(file);
}

void Index::rebuildIdentifiers() {
  byEvent.clear();
  // Identifiers of two calendars meet only when one calendar's identifier and a "/"
  // start the other's; an identifier is split at the longest calendar identifier, so
  // the longer one, later in byte order, goes first.
  for (auto calendar = calendars.rbegin(); calendar != calendars.rend(); ++calendar) {
    for (auto& [name, file] : calendar->second->files) {
      if (!file->series) continue;
      // Two files with one UID: the first by file name answers for both.
      byEvent.emplace(file->identifier, IndexedEvent{calendar->second.get(), file.get()});
    }
  }
}

// The end date is exclusive: from the 10th to the 13th is 3 days. An end equal to the start or
// before it gives 1.
int64_t allDayDays(const IcsComponent& c) {
  int64_t days = 1;
  if (c.end) days = (c.end->wall - c.start.wall) / kDay;
  else if (c.durationSeconds) days = *c.durationSeconds / kDay;
  return std::max<int64_t>(days, 1);
}

namespace {

Resolved resolvedOf(const IcsComponent& c, bool dateSeries) {
  Resolved r;
  r.start = c.start.instant();
  if (c.start.isDate) {
    r.end = toInstant(c.start.wall + allDayDays(c) * kDay, Zone::floating());
  } else if (c.end) {
    // An end before the start becomes an event of no length, so later code can count on end >=
    // start.
    r.end = std::max(c.end->instant(), r.start);
  } else if (c.durationSeconds) {
    r.end = r.start + static_cast<Instant>(std::max<int64_t>(*c.durationSeconds, 0));
  } else {
    r.end = r.start;
  }
  if (c.recurrenceId) r.occurrence = replacedSlot(*c.recurrenceId, dateSeries);
  return r;
}

// Of overrides for one slot, one shows: the higher SEQUENCE, else the later in the file.
void hideOutranked(const IcsSeries& series, std::vector<Resolved>& overrides) {
  std::vector<size_t> order(overrides.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return overrides[a].occurrence < overrides[b].occurrence; });
  // Neighbours in `order` are compared, and the winner so far moves along. Sequences 2, 1, 1 for
  // one slot: the second is hidden and swapped behind the first, so the third meets the 2 and is
  // hidden too.
  for (size_t i = 1; i < order.size(); ++i) {
    Resolved& previous = overrides[order[i - 1]];
    Resolved& current = overrides[order[i]];
    if (previous.occurrence != current.occurrence) continue;
    // Within a slot `order` keeps file order, so the later one wins a tie.
    if (series.overrides[order[i]].sequence >= series.overrides[order[i - 1]].sequence) {
      previous.hidden = true;
    } else {
      current.hidden = true;
      std::swap(order[i - 1], order[i]);  // the winner stays the one to beat
    }
  }
}

}  // namespace

// Does nothing when the instants already belong to this zoneGeneration, so it can be called before
// every use. The generation is noted last, once all the instants are new.
void Index::resolve(IndexedFile& f) {
  if (f.resolvedFor == zoneGeneration || !f.series) return;
  const IcsSeries& series = *f.series;
  const bool dateSeries = series.master && series.master->start.isDate;
  if (series.master) f.master = resolvedOf(*series.master, false);
  f.plain = series.master && !series.repeats();
  f.overrides.clear();
  for (const IcsComponent& o : series.overrides) f.overrides.push_back(resolvedOf(o, dateSeries));
  hideOutranked(series, f.overrides);
  f.periods.clear();
  f.longest = f.master.end - f.master.start;
  // The extra day covers clock changes: three local days can last 73 hours, more than 3 * 24.
  if (series.master && series.master->start.isDate) f.longest = static_cast<Instant>((allDayDays(*series.master) + 1) * kDay);
  for (const RdatePeriod& p : series.periods) {
    ResolvedPeriod r{p.start.instant(), 0};
    // A period without an end must carry its seconds, which are read unchecked here.
    r.end = p.end ? std::max(p.end->instant(), r.start) : r.start + static_cast<Instant>(std::max<int64_t>(*p.seconds, 0));
    f.periods.push_back(r);
    f.longest = std::max(f.longest, r.end - r.start);
  }
  std::stable_sort(f.periods.begin(), f.periods.end(),
                   [](const ResolvedPeriod& a, const ResolvedPeriod& b) { return a.start < b.start; });
  if (f.recurrence) f.recurrence->clear();
  f.resolvedFor = zoneGeneration;
}

Instant occurrenceEnd(const IndexedFile& file, Instant slot) {
  // The binary search needs the periods sorted by start, as resolve leaves them.
  auto period = std::lower_bound(file.periods.begin(), file.periods.end(), slot,
                                 [](const ResolvedPeriod& p, Instant at) { return p.start < at; });
  if (period != file.periods.end() && period->start == slot) return period->end;
  const IcsComponent& master = *file.series->master;
  // Days are added in wall time, so the end falls on a local midnight even when the clocks change
  // in between.
  if (master.start.isDate)
    return toInstant(toWall(slot, Zone::floating()) + allDayDays(master) * kDay, Zone::floating());
  return slot + (file.master.end - file.master.start);
}

std::string eventIdentifier(const std::string& calendar, const std::string& fileName, const std::string& uid) {
  if (!uid.empty()) {
    std::string id;
    id.reserve(calendar.size() + 1 + uid.size());
    return id.append(calendar).append("/").append(uid);
  }
  std::string id = calendar + "/ ";
  // Unsigned, because a negative char would index outside kHex. "a b.ics" in "local/calendar"
  // becomes "local/calendar/ a%20b.ics".
  for (unsigned char c : fileName) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~@+=,").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      id += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      id += '%';
      id += kHex[c >> 4];
      id += kHex[c & 15];
    }
  }
  return id;
}

}  // namespace tolve::vdir

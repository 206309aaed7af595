// Saves and removals of VdirStore: every edit starts from the file as it is on disk
// and keeps whatever it does not change.

#include <algorithm>

#include "calendar/save_rules.h"
#include "platform/vdir/atomic_file.h"
#include "platform/vdir/ical.h"
#include "platform/vdir/ics_edit.h"
#include "platform/vdir/vdir_index.h"
#include "platform/vdir/vdir_store.h"

namespace tolve {

using namespace vdir;

namespace {

// Returned when the indexed event can't be found again on disk: its file can't be read, the file
// now holds another UID, or the occurrence asked for is no longer part of the series.
const char* const kGone = "The event no longer exists in the calendar store.";
const char* const kChangedMeanwhile =
    "Another program kept changing the event's file while it was being saved; nothing was changed.";

// Given when countBefore() comes back without a number; the edited tree exists only in memory
// then, so the file stays as it was.
const char* const kTooDense = "The series repeats too often to be ended at this occurrence.";

// Runs `attempt` again, a few times at most, while an outside edit lands as it
// commits: each attempt reads the file as it is then, so the change goes on top of
// the edit.
template <class Attempt>
std::optional<std::string> retryingConflicts(Attempt attempt) {
  // With five rounds, a fifth conflict in a row is handed to the caller as the attempt's own
  // result, which is kChangedMeanwhile.
  constexpr int kRounds = 5;
  for (int round = 1;; ++round) {
    // Starts false in each round, because commit() sets it only when a write fails. A refusal such
    // as a read-only calendar leaves it false and so ends the loop at once.
    bool conflict = false;
    std::optional<std::string> result = attempt(conflict);
    if (!conflict || round == kRounds) return result;
  }
}

// A file parsed afresh from disk for an edit.
struct Fresh {
  // Owns the parsed tree. `calendar` only borrows from it, as do the icalcomponent pointers the
  // edits take out of it, so it has to outlive them.
  ical::ComponentPtr root;
  icalcomponent* calendar = nullptr;
  std::unique_ptr<FileZones> zones;
  // Filled like an entry of the index, so that occurrenceOf() and firstOccurrence() work on the
  // fresh file just as they do on an indexed one. It is never put into the index.
  IndexedFile file;
};

// A file name for `uid` in `dir`: "<uid>.ics" when that is a safe, free name.
std::string fileNameFor(const std::string& uid, const std::filesystem::path& dir) {
  // A UID comes from the file and may hold anything. A leading dot would give a hidden name, and a
  // slash would lead into another folder: "a/b" fails the loop below and gets a generated name
  // instead, while "a-b@host" is kept.
  bool safe = !uid.empty() && uid.size() <= 200 && uid[0] != '.';
  for (char c : uid)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@')) safe = false;
  std::string name = safe ? uid + ".ics" : newUid() + ".ics";
  // With an error code the check does not throw; a status that can't be read counts as a free
  // name, which ends the loop.
  std::error_code ec;
  // A dangling link holds its name too.
  while (std::filesystem::exists(std::filesystem::symlink_status(dir / name, ec))) name = newUid() + ".ics";
  return name;
}

void setUid(icalcomponent* event, const std::string& uid) {
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY)) icalproperty_set_uid(p, uid.c_str());
  else icalcomponent_add_property(event, icalproperty_new_uid(uid.c_str()));
}

// A component of a new event, copied or not from an old one: created now, SEQUENCE 0,
// DTSTAMP and LAST-MODIFIED now.
void startAfresh(icalcomponent* event) {
  // A clone brings these two along from the event it was copied from. They go first, or the
  // component would have each of them twice.
  for (icalproperty_kind kind : {ICAL_CREATED_PROPERTY, ICAL_SEQUENCE_PROPERTY})
    removeProperties(event, kind, [](icalproperty*) { return true; });
  icalcomponent_add_property(event,
                             icalproperty_new_created(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
  icalcomponent_add_property(event, icalproperty_new_sequence(0));
  // Passing false marks the change as not significant, so the SEQUENCE of 0 written just above
  // stays.
  touch(event, false);
}

// The instant meant by a date value of property `p`. The property is needed besides the value
// because its parameters say in which zone the value is to be read.
Instant instantNamed(icalproperty* p, icaltimetype t, FileZones& zones) { return icsTimeOf(p, t, zones).instant(); }

// Ends the series of `master` before `occurrence`: UNTIL just before it, or COUNT
// reduced to the instances before it; RDATEs and overrides from it on go.
std::optional<std::string> endSeriesBefore(Fresh& fresh, icalcomponent* master, Instant occurrence) {
  const IcsSeries& series = *fresh.file.series;
  // UNTIL has to take the same form as the series' start, so this value picks between the three
  // UNTIL branches below.
  const IcsTime& start = series.master->start;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype r = icalproperty_get_rrule(p);
    r.rscale = nullptr;
    if (r.count > 0) {
      // COUNT belongs to one rule and also counts instances that an EXDATE hides. The rule is
      // therefore counted alone, without the other rules, the extra dates and the exclusions.
      IcsSeries one = series;
      one.rrules = {StoredRule(r)};
      one.rdates.clear();
      one.exdates.clear();
      Recurrence recurrence(one);
      const std::optional<int64_t> before = recurrence.countBefore(0, occurrence);
      if (!before) return kTooDense;
      // For COUNT=10 cut at the fourth instance, three come before it and COUNT becomes 3. It
      // never drops to 0, since a count of 0 reads as no count at all, as in the test above, and
      // the rule would run on without end.
      r.count = static_cast<int>(std::max<int64_t>(1, *before));
    } else if (start.isDate) {
      // UNTIL includes the day it names, so it must be the day before: a series cut at 10 June
      // gets UNTIL 9 June. All-day times are held as floating midnights, hence the floating zone.
      const WallTime wall = toWall(occurrence, Zone::floating());
      r.until = icalOf(midnightOf(wall) - kDay, true);
    } else if (start.zone.kind == Zone::Kind::floating) {
      // A floating start has no zone, so UNTIL is written as plain local time too, just before the
      // occurrence.
      r.until = icalOf(toWall(occurrence - 1, Zone::floating()), false);
    } else {
      // A start in UTC or in a named zone needs its UNTIL in UTC. Setting the zone on the value is
      // what marks it as UTC.
      icaltimetype until = icalOf(toWall(occurrence - 1, Zone::utc()), false);
      r.until = icaltime_set_timezone(&until, icaltimezone_get_utc_timezone());
    }
    icalproperty_set_rrule(p, r);
  }
  FileZones& zones = *fresh.zones;
  removeProperties(master, ICAL_RDATE_PROPERTY, [&](icalproperty* p) {
    // An RDATE holds either a plain time or a period. For a period the time is null, and the
    // period's start is the one that counts.
    const icaldatetimeperiodtype v = icalproperty_get_rdate(p);
    const icaltimetype t = icaltime_is_null_time(v.time) ? v.period.start : v.time;
    return instantNamed(p, t, zones) >= occurrence;
  });
  // An override is judged by the slot it replaces, not by the time it was moved to: with a cut at
  // 10 June, the occurrence of 12 June goes even if it had been moved to 5 June.
  for (icalcomponent* c : eventsOf(fresh.calendar, series.uid)) {
    icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
    if (rid && overrideSlot(fresh.calendar, series.uid, rid, zones) >= occurrence) {
      icalcomponent_remove_component(fresh.calendar, c);
      icalcomponent_free(c);
    }
  }
  return std::nullopt;
}

// Moves a slot-naming time value (EXDATE, RECURRENCE-ID) with its series: the slot,
// taken as wall-clock time of the series' zone, moves by `delta`; the value keeps its
// own form (DATE, TZID, UTC or floating).
void moveWithSeries(icalproperty* p, icaltimetype value, void (*set)(icalproperty*, icaltimetype),
                    const Zone& seriesZone, WallTime delta, FileZones& zones) {
  // The shift is made in wall-clock time so that it holds across daylight saving changes. A 9:00
  // Berlin series moved to 10:00 turns a summer exclusion of 07:00 UTC into 08:00 UTC, and a
  // winter one of 08:00 UTC into 09:00 UTC.
  const IcsTime written = icsTimeOf(p, value, zones);
  const Instant moved = toInstant(toWall(written.instant(), seriesZone) + delta, seriesZone);
  // Back into the form the value was written in; a DATE goes through the floating zone so that no
  // zone offset can push it onto a neighbouring day.
  icaltimetype t = icalOf(toWall(moved, written.isDate ? Zone::floating() : written.zone), written.isDate);
  if (!written.isDate && written.zone.kind == Zone::Kind::utc) t = icaltime_set_timezone(&t, icaltimezone_get_utc_timezone());
  set(p, t);
}

// Keeps the exclusions of `master` and the RECURRENCE-IDs of its overrides on the
// slots they name when the series' start moves by `delta` of wall-clock time:
// otherwise an excluded occurrence comes back and a moved one shows twice.
void moveExceptions(icalcomponent* calendar, icalcomponent* master, const std::string& uid, const Zone& seriesZone,
                    WallTime delta, FileZones& zones) {
  if (delta == 0) return;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY))
    moveWithSeries(p, icalproperty_get_exdate(p), icalproperty_set_exdate, seriesZone, delta, zones);
  // Only the RECURRENCE-ID of an override moves. Its own DTSTART and DTEND stay, so an occurrence
  // the user had placed by hand remains where it was put.
  for (icalcomponent* c : eventsOf(calendar, uid)) {
    if (c == master) continue;
    if (icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY))
      moveWithSeries(rid, icalproperty_get_recurrenceid(rid), icalproperty_set_recurrenceid, seriesZone, delta, zones);
  }
}

// Copies into `event` the fields the caller changed relative to `before`.
bool applyFields(icalcomponent* calendar, icalcomponent* event, const Event& before, const Event& after,
                 const WriteZone& startZone, const WriteZone& endZone) {
  // Each property is written only when its field differs, so one the caller left alone keeps its
  // exact text and parameters in the file.
  if (after.title != before.title) setText(event, ICAL_SUMMARY_PROPERTY, after.title);
  if (after.location != before.location) setText(event, ICAL_LOCATION_PROPERTY, after.location);
  if (after.notes != before.notes) setText(event, ICAL_DESCRIPTION_PROPERTY, after.notes);
  if (after.url != before.url) setText(event, ICAL_URL_PROPERTY, after.url);
  // Only a change of time makes the result true. Callers pass it on to touch() as a significant
  // change, which a new title or note alone is not.
  const bool timeChanged = after.start != before.start || after.end != before.end || after.allDay != before.allDay;
  if (timeChanged) {
    // An all-day event has no zone of its own to keep, so when its times change they are written
    // with the local zone.
    const bool wasDate = before.allDay;
    // A change between all-day and timed writes times as a new event would.
    const WriteZone fresh = localWriteZone();
    setSpan(calendar, event, *after.start, *after.end, after.allDay, wasDate ? fresh : startZone,
            wasDate ? fresh : endZone);
  }
  return timeChanged;
}

}  // namespace

// Reads the calendar's metadata again before looking at the permission, so that a calendar made
// read-only since the last scan is refused. Returns the message for the user, or nothing when
// writing is allowed.
std::optional<std::string> VdirStore::refuseUnlessWritable(IndexedCalendar& calendar) {
  refreshCalendarMetadata(calendar);
  if (calendar.calendar.allowsContentModifications) return std::nullopt;
  return "The calendar \"" + calendar.calendar.title + "\" is read-only.";
}

// Brings the index in line with files just written. All files are read again before the
// identifiers are rebuilt once, since a move between calendars changes two files. Entries found in
// byEvent_ earlier should not be used after this; callers work with copies of the name and UID.
void VdirStore::afterWrite(const std::vector<std::pair<IndexedCalendar*, std::string>>& files) {
  for (const auto& [calendar, name] : files) refreshFile(*calendar, name);
  rebuildIdentifiers();
}

// Finds one occurrence by the slot it has in its series, in an indexed file or in a freshly parsed
// one. Without a slot, or for a plain event, it is the first occurrence. A file with overrides but
// no master is searched by slot among its overrides.
std::optional<Event> VdirStore::occurrenceOf(IndexedCalendar& calendar, IndexedFile& file,
                                             std::optional<Instant> occurrence) {
  ensureResolved(file, zoneKey_);
  const IcsSeries& series = *file.series;
  if (!occurrence || (series.master && !series.repeats())) return firstOccurrence(calendar, file);
  const std::vector<std::string>& emails = emailsOf(calendar);
  // Overrides come before the rules: a changed occurrence must be returned with its own fields and
  // times, not with those the master would give its slot.
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden && r.occurrence == occurrence)
      return eventOf(calendar, file, series.overrides[i], r.start, r.end, r.occurrence, emails);
  }
  if (!series.repeats()) return std::nullopt;
  ExpansionBudget budget;
  // Expands only a narrow window around the slot, which keeps long series cheap. The window can
  // hold a neighbour, so the exact instant is looked for afterwards; a slot the rules no longer
  // produce gives no event.
  const std::span<const Instant> slots = file.recurrence->slots(*occurrence - 1, *occurrence + 1, budget);
  if (std::find(slots.begin(), slots.end(), *occurrence) == slots.end()) return std::nullopt;
  return eventOf(calendar, file, *series.master, *occurrence, occurrenceEnd(file, *occurrence), occurrence, emails);
}

// Writes an event that the index does not know into a file of its own. All checks come before the
// first write, and the caller's event gets its identifiers only once the commit has succeeded, so
// a failed or repeated attempt leaves it untouched.
std::optional<std::string> VdirStore::saveNew(Event& event, bool& conflict) {
  if (event.calendarIdentifier.empty()) return "No calendar has been set.";
  IndexedCalendar* calendar = findCalendar(event.calendarIdentifier);
  if (!calendar) return "The calendar \"" + event.calendarIdentifier + "\" does not exist.";
  if (auto refusal = refuseUnlessWritable(*calendar)) return refusal;
  if (!event.start) return "No start date has been set.";
  if (!event.end) return "No end date has been set.";
  if (*event.end < *event.start) return "The start date must be before the end date.";
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  ical::ComponentPtr root = newCalendar();
  icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  const std::string uid = newUid();
  setUid(vevent, uid);
  const WriteZone zone = localWriteZone();
  // Both ends are clamped to the years the store handles, as saveOnce() does for edits.
  setSpan(root.get(), vevent, clampToStoreYears(*event.start), clampToStoreYears(*event.end), event.allDay, zone, zone);
  setText(vevent, ICAL_SUMMARY_PROPERTY, event.title);
  setText(vevent, ICAL_LOCATION_PROPERTY, event.location);
  setText(vevent, ICAL_DESCRIPTION_PROPERTY, event.notes);
  setText(vevent, ICAL_URL_PROPERTY, event.url);
  if (!event.recurrenceRules.empty()) setRules(vevent, event.recurrenceRules);
  startAfresh(vevent);
  icalcomponent_add_component(root.get(), vevent);

  const std::string name = fileNameFor(uid, calendar->dir);
  // No new content means removal, and no old content means that the file is not expected to exist
  // yet. This is a creation, so the last member is empty.
  if (auto failure = commit({{calendar->dir / name, serialize(root.get()), std::nullopt}}, conflict)) return failure;
  afterWrite({{calendar, name}});
  event.identifier = calendar->calendar.identifier + "/" + uid;
  event.externalIdentifier = uid;
  return std::nullopt;
}

// Puts the changes on disk together and sorts the failures: a conflict sets the flag that makes
// retryingConflicts() try again, anything else returns its own message. The list must not be
// empty, as its first path decides where the journal goes.
std::optional<std::string> VdirStore::commit(const std::vector<FileChange>& changes, bool& conflict) {
  // The journal of a two-file save goes beside its first file: that folder exists
  // and is the user's, where the root may not be (khal's calendars live anywhere).
  std::optional<CommitFailure> failure = commitChanges(changes.front().path.parent_path(), changes);
  if (!failure) return std::nullopt;
  conflict = failure->conflict;
  return failure->conflict ? kChangedMeanwhile : failure->message;
}

// The lock is held over all rounds, so the index can't change under a retry through another call.
// Each round looks the event up and reads its file again.
std::optional<std::string> VdirStore::saveEvent(Event& event, Span span) {
  Hold hold(lock_);
  ensureIndex();
  return retryingConflicts([&](bool& conflict) { return saveOnce(event, span, conflict); });
}

std::optional<std::string> VdirStore::removeEvent(const Event& event, Span span) {
  Hold hold(lock_);
  ensureIndex();
  return retryingConflicts([&](bool& conflict) { return removeOnce(event, span, conflict); });
}

// One attempt at a save. It merges the caller's changes into the file as read now, then takes one
// of five ways: a plain event, one changed occurrence, one occurrence moved to another calendar,
// the whole series, or a split into two series. `event` is updated only at the end, after the
// commit.
std::optional<std::string> VdirStore::saveOnce(Event& event, Span span, bool& conflict) {
  // An event without an identifier, or with one the index does not know, is saved as a new event.
  auto found = event.identifier.empty() ? byEvent_.end() : byEvent_.find(event.identifier);
  if (found == byEvent_.end()) return saveNew(event, conflict);
  IndexedCalendar& source = *found->second.first;
  const std::string name = found->second.second->name;
  std::string uid = found->second.second->series->uid;

  IndexedCalendar* target = &source;
  if (!event.calendarIdentifier.empty() && event.calendarIdentifier != source.calendar.identifier) {
    target = findCalendar(event.calendarIdentifier);
    if (!target) return "The calendar \"" + event.calendarIdentifier + "\" does not exist.";
  }
  // A move also changes or deletes the file in the source calendar, so both calendars have to be
  // writable.
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  if (target != &source)
    if (auto refusal = refuseUnlessWritable(*target)) return refusal;
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  // The file as it is now, not as the index last saw it.
  const std::filesystem::path path = source.dir / name;
  Fresh fresh;
  // Keeps the exact text besides the parsed tree: commit() gets it as the expected old content,
  // which is how an edit landing in between is noticed.
  std::optional<std::string> text = readFile(path, 64 * 1024 * 1024);
  if (!text) return kGone;
  fresh.root = parseText(*text);
  fresh.calendar = calendarOf(fresh.root.get());
  std::optional<IcsSeries> series = readSeries(fresh.calendar);
  if (!series || series->uid != uid) return kGone;
  fresh.zones = std::make_unique<FileZones>(fresh.calendar);
  fresh.file.name = name;
  fresh.file.series = std::make_unique<IcsSeries>(std::move(*series));
  // Built only after the series has moved into its final place, since it is made from that object.
  fresh.file.recurrence = std::make_unique<Recurrence>(*fresh.file.series);
  fresh.file.identifier = found->second.second->identifier;
  std::optional<Event> before = occurrenceOf(source, fresh.file, event.occurrenceDate);
  if (!before) return kGone;

  // The event as the index has it, which is what the caller started from. Comparing with it tells
  // the caller's changes from those another program has made to the file since: if the caller
  // changed the title and the file has a new location, both are kept.
  const std::optional<Event> seen = occurrenceOf(source, *found->second.second, event.occurrenceDate);
  if (uid.empty()) {
    // An event without a UID gets one when it is saved; the reply then carries the
    // identifier that goes with it.
    uid = newUid();
    // Every component without a UID gets the same new one, so that a master and its overrides
    // still belong together. The parsed series is updated as well, because later lookups go by it.
    for (icalcomponent* c : eventsOf(fresh.calendar, "")) setUid(c, uid);
    fresh.file.series->uid = uid;
  }
  Event after = changesOnto(*before, seen ? *seen : *before, event);
  // A caller may leave the times out; the event then keeps those it has in the file.
  if (!after.start) after.start = before->start;
  if (!after.end) after.end = before->end;
  after.start = clampToStoreYears(*after.start);
  after.end = clampToStoreYears(*after.end);
  if (*after.end < *after.start) return "The start date must be before the end date.";
  const bool rulesChanged = after.recurrenceRules != before->recurrenceRules;
  const bool moved = target != &source;

  icalcomponent* master = masterOf(fresh.calendar, uid);
  FileZones& zones = *fresh.zones;
  const IcsSeries& stored = *fresh.file.series;
  std::vector<std::pair<IndexedCalendar*, std::string>> written;
  std::string savedUid = uid;
  IndexedCalendar* savedIn = target;

  // The zones in which a component's times are written. Without a DTEND, as with a DURATION, the
  // end takes the zone of the start.
  auto zonesOf = [&](icalcomponent* c) {
    icalproperty* start = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
    icalproperty* end = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY);
    WriteZone startZone = writeZoneOf(start, zones);
    return std::make_pair(startZone, end ? writeZoneOf(end, zones) : startZone);
  };
  // Writes the edited tree back, into the target calendar when the event moves.
  auto writeWhole = [&]() -> std::optional<std::string> {
    const std::string bytes = serialize(fresh.root.get());
    if (!moved) {
      if (auto failure = commit({{path, bytes, *text}}, conflict)) return failure;
      written.emplace_back(&source, name);
      return std::nullopt;
    }
    // Cuts off ".ics", so "abc.ics" is tried as "abc" in the new folder and keeps its name if that
    // is free there.
    const std::string newName = fileNameFor(name.substr(0, name.size() - 4), target->dir);
    // Removal and creation go into one commit, so that the event does not end up in both calendars
    // or in neither.
    if (auto failure = commit({{path, std::nullopt, *text}, {target->dir / newName, bytes, std::nullopt}}, conflict))
      return failure;
    written.emplace_back(target, newName);
    written.emplace_back(&source, name);
    return std::nullopt;
  };

  if (!stored.repeats()) {
    // A plain event, or a lone override: the span changes nothing.
    icalcomponent* c = master ? master : overrideOf(fresh.calendar, uid, *before->occurrenceDate, zones);
    if (!c) return kGone;
    auto [startZone, endZone] = zonesOf(c);
    bool significant = applyFields(fresh.calendar, c, *before, after, startZone, endZone);
    if (rulesChanged && master) {
      setRules(master, after.recurrenceRules);
      significant = true;
    }
    touch(c, significant);
    if (auto failure = writeWhole()) return failure;
  } else {
    const Instant occurrence = *before->occurrenceDate;
    const std::optional<Event> first = firstOccurrence(source, fresh.file);
    // Compared by slot rather than by start time, so a first occurrence that was moved still
    // counts as the first.
    const bool isFirst = first && first->occurrenceDate == occurrence;
    auto [startZone, endZone] = zonesOf(master);
    const icalproperty* dtstart = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
    (void)dtstart;
    const bool dateSeries = stored.master->start.isDate;
    // RECURRENCE-ID and EXDATE values are written in the zone of the master's DTSTART, so that
    // they name the slots as the series does.
    const WriteZone ridZone = writeZoneOf(icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY), zones);

    // A change of rules can't apply to a single occurrence. With it, even Span::thisEvent falls
    // through to the whole series or the split below.
    if (span == Span::thisEvent && !rulesChanged && !moved) {
      icalcomponent* o = overrideOf(fresh.calendar, uid, occurrence, zones);
      if (!o) {
        o = icalcomponent_new_clone(master);
        // An override stands for one slot. With the master's rules still in it, it would repeat by
        // itself.
        for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY})
          removeProperties(o, k, [](icalproperty*) { return true; });
        icalcomponent_add_property(o, timeProperty(ICAL_RECURRENCEID_PROPERTY, occurrence, dateSeries, ridZone));
        // The clone has the times of the master's first instance, so it is first put at the
        // occurrence. applyFields() writes times only if the caller changed them, and a mere new
        // title would otherwise leave it on the wrong day.
        setSpan(fresh.calendar, o, *before->start, *before->end, dateSeries, startZone, endZone);
        icalcomponent_add_component(fresh.calendar, o);
      }
      // Read from the override again, as one that was already in the file may use other zones than
      // the master.
      auto [oStart, oEnd] = zonesOf(o);
      applyFields(fresh.calendar, o, *before, after, oStart, oEnd);
      touch(o, true);
      if (auto failure = writeWhole()) return failure;
    } else if (span == Span::thisEvent && !rulesChanged && moved) {
      // One occurrence into another calendar: it leaves the series as an event of its own.
      icalcomponent* o = overrideOf(fresh.calendar, uid, occurrence, zones);
      icalcomponent* single = icalcomponent_new_clone(o ? o : master);
      ical::ComponentPtr root = newCalendar();
      // The new file needs the VTIMEZONE definitions that the TZIDs of the copied component refer
      // to.
      copyTimezones(fresh.calendar, root.get());
      savedUid = newUid();
      setUid(single, savedUid);
      for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                                  ICAL_EXRULE_PROPERTY, ICAL_RECURRENCEID_PROPERTY})
        removeProperties(single, k, [](icalproperty*) { return true; });
      auto [sStart, sEnd] = zonesOf(single);
      setSpan(root.get(), single, *after.start, *after.end, after.allDay, after.allDay == dateSeries ? sStart : localWriteZone(),
              after.allDay == dateSeries ? sEnd : localWriteZone());
      // The times are already written, so the old event is given the new ones; applyFields() then
      // sees only differences in the text fields.
      Event unchanged = *before;
      unchanged.start = after.start;
      unchanged.end = after.end;
      unchanged.allDay = after.allDay;
      applyFields(root.get(), single, unchanged, after, sStart, sEnd);
      startAfresh(single);
      icalcomponent_add_component(root.get(), single);
      for (icalcomponent* c : overridesOf(fresh.calendar, uid, occurrence, zones)) {
        icalcomponent_remove_component(fresh.calendar, c);
        icalcomponent_free(c);
      }
      // The exclusion keeps the rules from filling the slot again in the old series. The overrides
      // of the slot went just before, since an override is found even where the rules give
      // nothing.
      icalcomponent_add_property(master, timeProperty(ICAL_EXDATE_PROPERTY, occurrence, dateSeries, ridZone));
      touch(master, true);
      const std::string newName = fileNameFor(savedUid, target->dir);
      if (auto failure = commit({{path, serialize(fresh.root.get()), *text},
                                 {target->dir / newName, serialize(root.get()), std::nullopt}},
                                conflict))
        return failure;
      written = {{target, newName}, {&source, name}};
    } else if (isFirst) {
      // The whole series.
      Event whole = *before;
      // The caller edits the first visible occurrence, which need not be the master's own: if
      // Monday is excluded and Tuesday moves from 9:00 to 10:00, the master on Monday moves by
      // that hour too, instead of jumping to Tuesday.
      const Instant shift = *after.start - *before->start;
      const Instant masterStart = fresh.file.master.start;
      whole.start = masterStart;
      whole.end = fresh.file.master.end;
      Event changed = after;
      changed.start = masterStart + shift;
      changed.end = *changed.start + (*after.end - *after.start);
      bool significant = applyFields(fresh.calendar, master, whole, changed, startZone, endZone);
      if (changed.allDay == dateSeries) {
        const Zone seriesZone = dateSeries ? Zone::floating() : stored.master->start.zone;
        moveExceptions(fresh.calendar, master, uid, seriesZone,
                       toWall(*changed.start, seriesZone) - toWall(masterStart, seriesZone), zones);
      }
      if (rulesChanged) {
        setRules(master, after.recurrenceRules);
        significant = true;
        // Extra dates still make a series without rules repeat, so the overrides and exclusions
        // are dropped only when there are none of those either.
        if (after.recurrenceRules.empty() && stored.rdates.empty()) {
          // Without repetition, its moved occurrences have nothing left to replace.
          for (icalcomponent* c : eventsOf(fresh.calendar, uid))
            if (c != master) {
              icalcomponent_remove_component(fresh.calendar, c);
              icalcomponent_free(c);
            }
          removeProperties(master, ICAL_EXDATE_PROPERTY, [](icalproperty*) { return true; });
        }
      }
      touch(master, significant);
      if (auto failure = writeWhole()) return failure;
    } else {
      // From a later occurrence: the series ends before it, a new one starts there.
      ical::ComponentPtr root = newCalendar();
      copyTimezones(fresh.calendar, root.get());
      icalcomponent* next = icalcomponent_new_clone(master);
      savedUid = newUid();
      setUid(next, savedUid);
      // Exclusions and extra dates before the split stay with the old series only.
      removeProperties(next, ICAL_EXDATE_PROPERTY, [&](icalproperty* p) {
        return instantNamed(p, icalproperty_get_exdate(p), zones) < occurrence;
      });
      removeProperties(next, ICAL_RDATE_PROPERTY, [&](icalproperty* p) {
        const icaldatetimeperiodtype v = icalproperty_get_rdate(p);
        return instantNamed(p, icaltime_is_null_time(v.time) ? v.period.start : v.time, zones) < occurrence;
      });
      if (rulesChanged) {
        setRules(next, after.recurrenceRules);
      } else {
        size_t index = 0;
        for (icalproperty* p = icalcomponent_get_first_property(next, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(next, ICAL_RRULE_PROPERTY), ++index) {
          icalrecurrencetype r = icalproperty_get_rrule(p);
          r.rscale = nullptr;
          if (r.count <= 0) continue;
          IcsSeries one = stored;
          one.rrules = {StoredRule(r)};
          one.rdates.clear();
          one.exdates.clear();
          Recurrence recurrence(one);
          const std::optional<int64_t> before = recurrence.countBefore(0, occurrence);
          if (!before) return kTooDense;
          // The new series gets what the old one gives up: COUNT=10 split at the fourth instance
          // leaves 3 there and 7 here.
          r.count = static_cast<int>(std::max<int64_t>(1, r.count - *before));
          icalproperty_set_rrule(p, r);
        }
      }
      // `next` is a clone of the master, so texts are compared with the master's. If the
      // occurrence had a title of its own, that title differs from this base and is written into
      // the new series. The times stay those of the occurrence, which are set next.
      Event base = *before;
      base.title = stored.master->title;
      base.location = stored.master->location;
      base.notes = stored.master->notes;
      base.url = stored.master->url;
      // The new series starts at the occurrence: its own times, then the change.
      setSpan(root.get(), next, *before->start, *before->end, before->allDay, startZone, endZone);
      applyFields(root.get(), next, base, after, startZone, endZone);
      startAfresh(next);
      icalcomponent_add_component(root.get(), next);
      // With new rules the old slots may not exist any more, so later moved occurrences are not
      // carried over; endSeriesBefore() drops them from the old series as well.
      if (!rulesChanged) {
        // Later moved occurrences go with the new series. The one edited here is
        // where the new series starts, so its override is used up.
        for (icalcomponent* c : eventsOf(fresh.calendar, uid)) {
          icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
          if (!rid || overrideSlot(fresh.calendar, uid, rid, zones) <= occurrence) continue;
          icalcomponent* copy = icalcomponent_new_clone(c);
          setUid(copy, savedUid);
          startAfresh(copy);
          icalcomponent_add_component(root.get(), copy);
        }
      }
      if (after.allDay == dateSeries) {
        // The new series starts at the edited time, not at the slot it replaces.
        const Zone seriesZone = dateSeries ? Zone::floating() : stored.master->start.zone;
        // Runs once the overrides have been copied, so that their RECURRENCE-IDs move along. If
        // the slot was 9:00 and the new series starts at 10:00, next week's exclusion at 9:00
        // becomes 10:00.
        moveExceptions(root.get(), next, savedUid, seriesZone,
                       toWall(*after.start, seriesZone) - toWall(occurrence, seriesZone), zones);
      }
      // Has to come after the copying above, because it frees the later overrides in the old tree.
      if (auto refusal = endSeriesBefore(fresh, master, occurrence)) return refusal;
      touch(master, true);
      const std::string newName = fileNameFor(savedUid, target->dir);
      if (auto failure = commit({{path, serialize(fresh.root.get()), *text},
                                 {target->dir / newName, serialize(root.get()), std::nullopt}},
                                conflict))
        return failure;
      written = {{target, newName}, {&source, name}};
    }
  }
  afterWrite(written);
  // A split or a single moved occurrence has a new UID, and a move has a new calendar, so the
  // caller gets the identifier under which the event is found from now on.
  event.identifier = savedIn->calendar.identifier + "/" + savedUid;
  event.externalIdentifier = savedUid;
  event.calendarIdentifier = savedIn->calendar.identifier;
  return std::nullopt;
}

// One attempt at a removal, from a fresh read of the file as in saveOnce(). The file is deleted
// when nothing of the event would remain, and otherwise rewritten without the removed part.
std::optional<std::string> VdirStore::removeOnce(const Event& event, Span span, bool& conflict) {
  auto found = byEvent_.find(event.identifier);
  if (found == byEvent_.end()) return kGone;
  IndexedCalendar& source = *found->second.first;
  const std::string name = found->second.second->name;
  const std::string uid = found->second.second->series->uid;
  if (auto refusal = refuseUnlessWritable(source)) return refusal;

  const std::filesystem::path path = source.dir / name;
  Fresh fresh;
  std::optional<std::string> text = readFile(path, 64 * 1024 * 1024);
  if (!text) return kGone;
  fresh.root = parseText(*text);
  fresh.calendar = calendarOf(fresh.root.get());
  std::optional<IcsSeries> series = readSeries(fresh.calendar);
  if (!series || series->uid != uid) return kGone;
  fresh.zones = std::make_unique<FileZones>(fresh.calendar);
  fresh.file.name = name;
  fresh.file.series = std::make_unique<IcsSeries>(std::move(*series));
  fresh.file.recurrence = std::make_unique<Recurrence>(*fresh.file.series);
  fresh.file.identifier = found->second.second->identifier;
  std::optional<Event> before = occurrenceOf(source, fresh.file, event.occurrenceDate);
  if (!before) return kGone;
  const IcsSeries& stored = *fresh.file.series;
  FileZones& zones = *fresh.zones;

  const FileChange removal{path, std::nullopt, *text};
  // A function rather than a value, because the tree must be serialized after the edits below have
  // been made.
  auto rewrite = [&] { return FileChange{path, serialize(fresh.root.get()), *text}; };
  std::optional<std::string> failure;
  if (stored.master && !stored.repeats()) {
    failure = commit({removal}, conflict);
  } else if (!stored.master) {
    // Only overrides are in the file. The one for this slot goes, and the file with it if it was
    // the last.
    for (icalcomponent* o : overridesOf(fresh.calendar, uid, *before->occurrenceDate, zones)) {
      icalcomponent_remove_component(fresh.calendar, o);
      icalcomponent_free(o);
    }
    failure = commit({eventsOf(fresh.calendar, uid).empty() ? removal : rewrite()}, conflict);
  } else {
    icalcomponent* master = masterOf(fresh.calendar, uid);
    const Instant occurrence = *before->occurrenceDate;
    const std::optional<Event> first = firstOccurrence(source, fresh.file);
    const bool isFirst = first && first->occurrenceDate == occurrence;
    // Removing the first occurrence and everything after it leaves nothing, so the file goes
    // instead of keeping a series without occurrences.
    if (span == Span::futureEvents && isFirst) {
      failure = commit({removal}, conflict);
    } else {
      if (span == Span::futureEvents) {
        if (auto refusal = endSeriesBefore(fresh, master, occurrence)) return refusal;
      } else {
        // The override has to go along with the slot: occurrenceOf() looks at overrides first and
        // would still find it despite the exclusion.
        for (icalcomponent* o : overridesOf(fresh.calendar, uid, occurrence, zones)) {
          icalcomponent_remove_component(fresh.calendar, o);
          icalcomponent_free(o);
        }
        const WriteZone zone = writeZoneOf(icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY), zones);
        icalcomponent_add_property(
            master, timeProperty(ICAL_EXDATE_PROPERTY, occurrence, stored.master->start.isDate, zone));
      }
      touch(master, true);
      failure = commit({rewrite()}, conflict);
    }
  }
  if (failure) return failure;
  afterWrite({{&source, name}});
  return std::nullopt;
}

// The mail addresses of the account that the calendar's folder belongs to. A calendar with no
// known account gets the static empty list, which lets the function return a reference in every
// case.
const std::vector<std::string>& VdirStore::emailsOf(const IndexedCalendar& calendar) {
  static const std::vector<std::string> none;
  auto account = accounts_.find(calendar.accountDir);
  return account != accounts_.end() && account->second ? account->second->emails : none;
}

}  // namespace tolve

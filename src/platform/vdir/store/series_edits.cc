/*
 * Turns a save or removal of an event into new iCalendar text. loadCurrentFile parses the event's
 * file into a CurrentFile, rewriteAs picks the edit for the kind of save, and the edit changes the
 * parsed tree through libical and serializes it into a Rewrite. The edits look components up in
 * the tree by UID, while file.series() stays the reading made at load, so the old start and rules
 * can still be asked for after the tree has changed. Moving an occurrence and splitting a series
 * also build a second calendar, for an event with a UID of its own. A refusal can leave the tree
 * partly edited, so a CurrentFile that met one must not be serialized.
 */
#include "platform/vdir/store/series_edits.h"

#include <algorithm>
#include <utility>

#include "platform/vdir/ics/ics_edit.h"
#include "platform/vdir/ics/ics_reader.h"
#include "platform/vdir/ics/ics_recurrence.h"

namespace tolve::vdir {

const char* const kEventGone = "The event no longer exists in the calendar store.";
const char* const kBeingChanged =
    "Another program is changing the event's file; nothing was changed. Try again in a moment.";
const char* const kSeriesTooDense = "The series repeats too often to be ended at this occurrence.";

namespace {

// The zones DTSTART and DTEND of a component are written in (DTEND's: DTSTART's when
// it has none).
std::pair<WriteZone, WriteZone> spanZones(icalcomponent* c, FileZones& zones) {
  icalproperty* start = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
  icalproperty* end = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY);
  WriteZone startZone = writeZoneOf(start, zones);
  return {startZone, end ? writeZoneOf(end, zones) : startZone};
}

// The instant a slot-naming time value (EXDATE, RDATE, RECURRENCE-ID) names.
Instant instantNamed(icalproperty* p, icaltimetype t, FileZones& zones) { return icsTimeOf(p, t, zones).instant(); }

// An RDATE's start.
icaltimetype rdateStart(icalproperty* p) {
  // An RDATE holds either a plain time or a period; for a period libical leaves `time` null and
  // the start is in `period`.
  const icaldatetimeperiodtype v = icalproperty_get_rdate(p);
  return icaltime_is_null_time(v.time) ? v.period.start : v.time;
}

// Removing a component only unlinks it from its parent, so it has to be freed here as well. `c` is
// dangling afterwards.
void removeComponent(icalcomponent* calendar, icalcomponent* c) {
  icalcomponent_remove_component(calendar, c);
  icalcomponent_free(c);
}

// Which instances a COUNT cut at an occurrence keeps.
enum class Keep { before, fromOn };

// Cuts the COUNT of `rule` (a rule of `series` with a COUNT) at `occurrence`: to the
// instances before it, at least one, or to those from it on. Refused when counting
// them would cost more than a query may.
std::optional<Error> cutCount(icalrecurrencetype& rule, const IcsSeries& series, Instant occurrence, Keep keep,
                              const ical::Held& held) {
  // COUNT counts the instances of its own rule, excluded ones included, so the counting runs on a
  // copy of the series that has this one rule and no RDATEs or EXDATEs.
  IcsSeries one = series;
  one.rrules = {StoredRule(rule, held)};
  one.rdates.clear();
  one.exdates.clear();
  Recurrence recurrence(one);
  const std::optional<int64_t> before = recurrence.countBefore(0, occurrence, held);
  if (!before) return kSeriesTooDense;
  // With COUNT=10 and three instances before the occurrence, `before` leaves 3 and `fromOn` leaves
  // 7. The floor of 1 matters because libical takes a count of 0 as no COUNT at all, which would
  // make the rule endless.
  rule.count = static_cast<int>(std::max<int64_t>(1, keep == Keep::before ? *before : rule.count - *before));
  return std::nullopt;
}

// Moves a slot-naming time value (EXDATE, RECURRENCE-ID) with its series: the slot,
// taken as wall-clock time of the series' zone, moves by `delta`; the value keeps its
// own form (DATE, TZID, UTC or floating).
void moveWithSeries(icalproperty* p, icaltimetype value, void (*set)(icalproperty*, icaltimetype),
                    const Zone& seriesZone, WallTime delta, FileZones& zones) {
  // The shift is made on the wall clock because a shift of the instant would miss the slot when
  // the clocks change in between. Take a 09:00 series in Berlin and an EXDATE of 07:00Z on the
  // Saturday before the clocks go back: moved by one day it names Sunday 09:00, which is 08:00Z,
  // 25 hours later.
  const IcsTime written = icsTimeOf(p, value, zones);
  const Instant moved = toInstant(toWall(written.instant(), seriesZone) + delta, seriesZone);
  icaltimetype t = icalOf(toWall(moved, written.isDate ? Zone::floating() : written.zone), written.isDate);
  // The UTC zone has to be set on the value itself, or it would be written without its Z and read
  // as floating time.
  if (!written.isDate && written.zone.kind == Zone::Kind::utc) t = icaltime_set_timezone(&t, icaltimezone_get_utc_timezone());
  set(p, t);
}

// Keeps the exclusions of `master` and the RECURRENCE-IDs of its overrides on the
// slots they name when the series' start moves by `delta` of wall-clock time:
// otherwise an excluded occurrence comes back and a moved one shows twice.
void moveExceptions(icalcomponent* calendar, icalcomponent* master, const std::string& uid, const Zone& seriesZone,
                    WallTime delta, FileZones& zones) {
  // The values are replaced inside their properties and no property is added or removed, so
  // libical's iteration over the EXDATEs stays valid. `uid` is a parameter because splitSeries
  // calls this on the new calendar, whose events have another UID than the file.
  if (delta == 0) return;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY))
    moveWithSeries(p, icalproperty_get_exdate(p), icalproperty_set_exdate, seriesZone, delta, zones);
  for (icalcomponent* c : eventsOf(calendar, uid, zones.held())) {
    if (c == master) continue;
    if (icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY))
      moveWithSeries(rid, icalproperty_get_recurrenceid(rid), icalproperty_set_recurrenceid, seriesZone, delta, zones);
  }
}

// Copies into `event` the fields the caller changed relative to `before`; `timeChanged`
// tells whether its times changed. Instead, the refusal of times it cannot write, the
// times left as they were.
std::optional<Error> applyFields(icalcomponent* calendar, icalcomponent* event, const Event& before,
                                 const Event& after, const WriteZone& startZone, const WriteZone& endZone,
                                 const ical::Held& held, bool* timeChanged = nullptr) {
  // The times go first, so that refused times leave the text fields untouched too. `timeChanged`
  // reports the times alone: an edit of just the title leaves it false, and editEvent and
  // editSeries pass that on to touch.
  const bool changed = after.start != before.start || after.end != before.end || after.allDay != before.allDay;
  if (timeChanged) *timeChanged = changed;
  if (changed) {
    const bool wasDate = before.allDay;
    // A change between all-day and timed writes times as a new event would.
    const WriteZone fresh = localWriteZone(held);
    if (auto refusal = setSpan(calendar, event, *after.start, *after.end, after.allDay, wasDate ? fresh : startZone,
                               wasDate ? fresh : endZone, held))
      return refusal;
  }
  // Each text field is written only when it differs, so a property the caller did not edit keeps
  // the form it has in the file.
  if (after.title != before.title) setText(event, ICAL_SUMMARY_PROPERTY, after.title, held);
  if (after.location != before.location) setText(event, ICAL_LOCATION_PROPERTY, after.location, held);
  if (after.notes != before.notes) setText(event, ICAL_DESCRIPTION_PROPERTY, after.notes, held);
  if (after.url != before.url) setText(event, ICAL_URL_PROPERTY, after.url, held);
  return std::nullopt;
}

// Adds `event` (in no calendar yet) to `root` as an event of its own, SEQUENCE 0, once
// its times are those of `shown` (in `spanStart` and `spanEnd`) and the fields of
// `after` that differ from `shown` are written; instead, frees it and returns the
// refusal of times it cannot write.
std::optional<Error> addAsNew(icalcomponent* root, icalcomponent* event, const Event& shown, const Event& after,
                              const WriteZone& spanStart, const WriteZone& spanEnd, const WriteZone& startZone,
                              const WriteZone& endZone, const ical::Held& held) {
  // `event` is a clone that may still carry the times of the series' first occurrence, and
  // applyFields writes times only when `after` differs from `shown`. Without this first setSpan, a
  // split that changes just the title would start where the old series started.
  std::optional<Error> refusal =
      setSpan(root, event, *shown.start, *shown.end, shown.allDay, spanStart, spanEnd, held);
  if (!refusal) refusal = applyFields(root, event, shown, after, startZone, endZone, held);
  if (refusal) {
    // No calendar owns the event yet, so it is freed here and the callers must not free it again.
    // From icalcomponent_add_component on, `root` owns it.
    icalcomponent_free(event);
    return refusal;
  }
  startAfresh(event, held);
  icalcomponent_add_component(root, event);
  return std::nullopt;
}

// The series' zone for moving its exceptions: dates are floating.
Zone seriesZoneOf(const IcsSeries& series) {
  return series.master->start.isDate ? Zone::floating() : series.master->start.zone;
}

}  // namespace

// Reads the file again instead of relying on the index, so that an edit starts from what is on
// disk now. Gives nothing when the file cannot be read, holds no readable series, or holds one
// with another UID than the index knows.
std::optional<CurrentFile> loadCurrentFile(const std::filesystem::path& path, const IndexedFile& indexed,
                                           const ical::Held& held) {
  std::optional<std::string> text = readFile(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  CurrentFile current;
  current.text = std::move(*text);
  current.root = parseText(current.text, held);
  current.calendar = calendarOf(current.root.get(), held);
  std::optional<IcsSeries> series = readSeries(current.calendar, {}, held);
  // Another UID means that the file name now belongs to a different event, and going on would edit
  // the wrong one.
  if (!series || series->uid != indexed.series->uid) return std::nullopt;
  current.zones = std::make_unique<FileZones>(current.calendar, held);
  current.file.name = indexed.name;
  current.file.series = std::make_unique<IcsSeries>(std::move(*series));
  current.file.recurrence = std::make_unique<Recurrence>(*current.file.series);
  current.file.identifier = indexed.identifier;
  return current;
}

// Builds a calendar with a single VEVENT, its times written in the local zone. `text` is assigned
// only at the end, so a refusal leaves it as it was.
std::optional<Error> newEventFile(const Event& event, const std::string& uid, std::string& text,
                                  const ical::Held& held) {
  ical::ComponentPtr root = newCalendar(held);
  icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  setUid(vevent, uid, held);
  const WriteZone zone = localWriteZone(held);
  if (auto refusal = setSpan(root.get(), vevent, *event.start, *event.end, event.allDay, zone, zone, held)) {
    // The VEVENT joins `root` only after it is complete, so until then `root` does not free it.
    icalcomponent_free(vevent);
    return refusal;
  }
  setText(vevent, ICAL_SUMMARY_PROPERTY, event.title, held);
  setText(vevent, ICAL_LOCATION_PROPERTY, event.location, held);
  setText(vevent, ICAL_DESCRIPTION_PROPERTY, event.notes, held);
  setText(vevent, ICAL_URL_PROPERTY, event.url, held);
  if (!event.recurrenceRules.empty()) setRules(vevent, event.recurrenceRules, held);
  startAfresh(vevent, held);
  icalcomponent_add_component(root.get(), vevent);
  text = serialize(root.get(), held);
  return std::nullopt;
}

// All the file's events get the same new UID, since a shared UID is what ties overrides to their
// master. The series read at load is updated with the tree, so that both name the event alike.
void assignUid(CurrentFile& file) {
  const ical::Held& held = file.zones->held();
  const std::string uid = newUid();
  for (icalcomponent* c : eventsOf(file.calendar, "", held)) setUid(c, uid, held);
  file.file.series->uid = uid;
}

// Edits the master, or the override at `before.occurrenceDate` when the file has no master; in
// that case the date must be set. New rules are written only to a master, as an override cannot
// repeat by itself.
std::optional<Error> editEvent(CurrentFile& file, const Event& before, const Event& after, bool rulesChanged,
                               Rewrite& out) {
  const ical::Held& held = file.zones->held();
  icalcomponent* master = masterOf(file.calendar, file.uid(), held);
  icalcomponent* c = master ? master : overrideOf(file.calendar, file.uid(), *before.occurrenceDate, *file.zones);
  if (!c) return Error::notFound(kEventGone);
  auto [startZone, endZone] = spanZones(c, *file.zones);
  bool significant = false;
  if (auto refusal = applyFields(file.calendar, c, before, after, startZone, endZone, held, &significant))
    return refusal;
  if (rulesChanged && master) {
    setRules(master, after.recurrenceRules, held);
    significant = true;
  }
  touch(c, significant, held);
  out.text = serialize(file.root.get(), held);
  out.uid = file.uid();
  return std::nullopt;
}

// Gives one occurrence its own component under the series' UID. An existing override is edited in
// place; otherwise one is made from a clone of the master. REQUIRES: `before.occurrenceDate` set
// and a master in the file.
std::optional<Error> detachOccurrence(CurrentFile& file, const Event& before, const Event& after,
                                      Rewrite& out) {
  const ical::Held& held = file.zones->held();
  const Instant occurrence = *before.occurrenceDate;
  const bool dateSeries = file.series().master->start.isDate;
  icalcomponent* master = masterOf(file.calendar, file.uid(), held);
  icalcomponent* o = overrideOf(file.calendar, file.uid(), occurrence, *file.zones);
  if (!o) {
    auto [startZone, endZone] = spanZones(master, *file.zones);
    o = icalcomponent_new_clone(master);
    // An override that kept the master's rules, extra dates or exclusions would itself be a
    // repeating event.
    for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY})
      removeProperties(o, k, [](icalproperty*) { return true; }, held);
    // The RECURRENCE-ID is written as DTSTART is.
    icalcomponent_add_property(o, timeProperty(ICAL_RECURRENCEID_PROPERTY, occurrence, dateSeries, startZone, held));
    // The clone still has the series' first start. For a weekly series from the 1st, the override
    // for the 15th must first be put on the 15th, because applyFields leaves the times alone when
    // the user did not change them.
    if (auto refusal = setSpan(file.calendar, o, *before.start, *before.end, dateSeries, startZone, endZone, held)) {
      icalcomponent_free(o);
      return refusal;
    }
    // From here the calendar owns the override, so the refusal below must not free it.
    icalcomponent_add_component(file.calendar, o);
  }
  // Read again from the component itself, since an existing override may be written in other zones
  // than the master.
  auto [startZone, endZone] = spanZones(o, *file.zones);
  if (auto refusal = applyFields(file.calendar, o, before, after, startZone, endZone, held)) return refusal;
  touch(o, true, held);
  out.text = serialize(file.root.get(), held);
  out.uid = file.uid();
  return std::nullopt;
}

// Takes one occurrence out of the series and makes it an event of its own in a second calendar.
// `out.uid` is then the new event's UID, and `out.text` is the old file without the occurrence.
std::optional<Error> moveOccurrence(CurrentFile& file, const Event& before, const Event& after, Rewrite& out) {
  const ical::Held& held = file.zones->held();
  const Instant occurrence = *before.occurrenceDate;
  const bool dateSeries = file.series().master->start.isDate;
  icalcomponent* master = masterOf(file.calendar, file.uid(), held);
  icalcomponent* o = overrideOf(file.calendar, file.uid(), occurrence, *file.zones);
  // An existing override is preferred over the master, so that fields changed earlier for this
  // occurrence go along with it.
  icalcomponent* single = icalcomponent_new_clone(o ? o : master);
  ical::ComponentPtr root = newCalendar(held);
  copyTimezones(file.calendar, root.get(), held);
  out.uid = newUid();
  setUid(single, out.uid, held);
  for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY,
                              ICAL_RECURRENCEID_PROPERTY})
    removeProperties(single, k, [](icalproperty*) { return true; }, held);
  auto [startZone, endZone] = spanZones(single, *file.zones);
  // The zones of the component can be kept only when the event stays all-day or stays timed. A
  // switch between the two writes its times in the local zone.
  const bool sameKind = after.allDay == dateSeries;
  if (auto refusal = addAsNew(root.get(), single, atNewTimes(before, after), after,
                              sameKind ? startZone : localWriteZone(held),
                              sameKind ? endZone : localWriteZone(held), startZone, endZone, held))
    return refusal;
  // Comes after addAsNew, so that refused times are found before the old series loses the
  // occurrence.
  excludeOccurrence(file, occurrence);
  out.text = serialize(file.root.get(), held);
  out.newText = serialize(root.get(), held);
  out.newName = out.uid;
  return std::nullopt;
}

// Applies a change made on one occurrence to the whole series, by way of masterChangeOf, which
// restates it for the master. REQUIRES: `file.file.master` resolved, which loadCurrentFile does
// not do.
std::optional<Error> editSeries(CurrentFile& file, const Event& before, const Event& after, bool rulesChanged,
                                Rewrite& out) {
  const ical::Held& held = file.zones->held();
  const IcsSeries& series = file.series();
  const bool dateSeries = series.master->start.isDate;
  icalcomponent* master = masterOf(file.calendar, file.uid(), held);
  auto [startZone, endZone] = spanZones(master, *file.zones);
  const Instant masterStart = file.file.master.start;
  const MasterChange change = masterChangeOf(before, after, masterStart, file.file.master.end);
  const Event& changed = change.after;
  bool significant = false;
  if (auto refusal =
          applyFields(file.calendar, master, change.before, changed, startZone, endZone, held, &significant))
    return refusal;
  // When a 09:00 series moves to 10:30, the shift is an hour and a half, and an EXDATE for a 09:00
  // slot moves to 10:30 with it. The old start comes from the values read at load, as the tree
  // already holds the new one. A switch between all-day and timed shifts nothing.
  if (changed.allDay == dateSeries) {
    const Zone seriesZone = seriesZoneOf(series);
    moveExceptions(file.calendar, master, file.uid(), seriesZone,
                   toWall(*changed.start, seriesZone) - toWall(masterStart, seriesZone), *file.zones);
  }
  if (rulesChanged) {
    setRules(master, after.recurrenceRules, held);
    significant = true;
    // When the exceptions do not outlast the new rules, the overrides and the EXDATEs go together,
    // leaving the master as the event's only component.
    if (exceptionsGo(after, !series.rdates.empty())) {
      for (icalcomponent* c : eventsOf(file.calendar, file.uid(), held))
        if (c != master) removeComponent(file.calendar, c);
      removeProperties(master, ICAL_EXDATE_PROPERTY, [](icalproperty*) { return true; }, held);
    }
  }
  touch(master, significant, held);
  out.text = serialize(file.root.get(), held);
  out.uid = file.uid();
  return std::nullopt;
}

// Ends the series before the occurrence and starts a new one there, from a clone of the master
// with its own UID. `out.text` gets the shortened series and `out.newText` the new one. REQUIRES:
// `before.occurrenceDate` set and a master in the file.
std::optional<Error> splitSeries(CurrentFile& file, const Event& before, const Event& after, bool rulesChanged,
                                 Rewrite& out) {
  const ical::Held& held = file.zones->held();
  FileZones& zones = *file.zones;
  const IcsSeries& series = file.series();
  const Instant occurrence = *before.occurrenceDate;
  const bool dateSeries = series.master->start.isDate;
  icalcomponent* master = masterOf(file.calendar, file.uid(), held);
  auto [startZone, endZone] = spanZones(master, zones);

  ical::ComponentPtr root = newCalendar(held);
  copyTimezones(file.calendar, root.get(), held);
  icalcomponent* next = icalcomponent_new_clone(master);
  out.uid = newUid();
  setUid(next, out.uid, held);
  // The new series keeps the EXDATEs and RDATEs from the occurrence on. For RDATEs this is the
  // exact counterpart of what endSeriesBefore removes from the old one, so none is lost or kept
  // twice.
  removeProperties(next, ICAL_EXDATE_PROPERTY, [&](icalproperty* p) {
    return instantNamed(p, icalproperty_get_exdate(p), zones) < occurrence;
  }, held);
  removeProperties(next, ICAL_RDATE_PROPERTY, [&](icalproperty* p) {
    return instantNamed(p, rdateStart(p), zones) < occurrence;
  }, held);
  if (rulesChanged) {
    setRules(next, after.recurrenceRules, held);
  } else {
    for (icalproperty* p = icalcomponent_get_first_property(next, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(next, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype r = icalproperty_get_rrule(p);
      r.rscale = nullptr;
      // A rule without a COUNT is right as copied: its UNTIL, if it has one, still names the same
      // end.
      if (r.count <= 0) continue;
      if (auto refusal = cutCount(r, series, occurrence, Keep::fromOn, held)) {
        icalcomponent_free(next);
        return refusal;
      }
      icalproperty_set_rrule(p, r);
    }
  }
  // The clone holds the master's texts, so the change has to be measured against those and not
  // against `before`. If the occurrence was an override titled "Review" in a series titled
  // "Meeting", `after` still says "Review"; it differs from the master's title and so is written
  // to the new series.
  Event base = before;
  base.title = series.master->title;
  base.location = series.master->location;
  base.notes = series.master->notes;
  base.url = series.master->url;
  // The new series starts at the occurrence: its own times, then the change.
  if (auto refusal = addAsNew(root.get(), next, base, after, startZone, endZone, startZone, endZone, held))
    return refusal;
  // Under changed rules the old slots need not exist any more, so later overrides are not copied;
  // endSeriesBefore then drops them with the rest of the old series' tail.
  if (!rulesChanged) {
    // Later moved occurrences go with the new series. The one edited here is where
    // the new series starts, so its override is used up.
    for (icalcomponent* c : eventsOf(file.calendar, file.uid(), held)) {
      icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
      if (!rid || overrideSlot(file.calendar, file.uid(), rid, zones) <= occurrence) continue;
      icalcomponent* copy = icalcomponent_new_clone(c);
      setUid(copy, out.uid, held);
      startAfresh(copy, held);
      icalcomponent_add_component(root.get(), copy);
    }
  }
  if (after.allDay == dateSeries) {
    // The new series starts at the edited time, not at the slot it replaces.
    const Zone seriesZone = seriesZoneOf(series);
    // Has to follow the copying above, since it finds the overrides to shift in `root` by the new
    // UID. A split at a 09:00 slot edited to 11:00 shifts them by two hours, so a later override
    // of a 09:00 slot then replaces the 11:00 one.
    moveExceptions(root.get(), next, out.uid, seriesZone,
                   toWall(*after.start, seriesZone) - toWall(occurrence, seriesZone), zones);
  }
  // Must come last: it removes from the old calendar the very overrides that were copied above.
  if (auto refusal = endSeriesBefore(file, occurrence)) return refusal;
  out.text = serialize(file.root.get(), held);
  out.newText = serialize(root.get(), held);
  out.newName = out.uid;
  return std::nullopt;
}

// An edit of a single occurrence does not touch the rules, so `rulesChanged` is not passed on for
// detachOccurrence and moveOccurrence.
std::optional<Error> rewriteAs(SaveKind kind, CurrentFile& file, const Event& before, const Event& after,
                               bool rulesChanged, Rewrite& out) {
  switch (kind) {
    case SaveKind::plain: return editEvent(file, before, after, rulesChanged, out);
    case SaveKind::detachOccurrence: return detachOccurrence(file, before, after, out);
    case SaveKind::moveOccurrence: return moveOccurrence(file, before, after, out);
    case SaveKind::wholeSeries: return editSeries(file, before, after, rulesChanged, out);
    case SaveKind::splitSeries: return splitSeries(file, before, after, rulesChanged, out);
  }
  return std::nullopt;
}

// Shortens the series in the tree so that its last slot lies before `occurrence`, without
// serializing it. Rules with a COUNT get a smaller one, the others an UNTIL. A refusal can come
// after an earlier rule was already cut.
std::optional<Error> endSeriesBefore(CurrentFile& file, Instant occurrence) {
  const ical::Held& held = file.zones->held();
  FileZones& zones = *file.zones;
  const IcsSeries& series = file.series();
  const IcsTime& start = series.master->start;
  icalcomponent* master = masterOf(file.calendar, file.uid(), held);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype r = icalproperty_get_rrule(p);
    r.rscale = nullptr;
    // A rule may have a COUNT or an UNTIL but not both, so a counted rule stays counted. UNTIL is
    // inclusive and therefore has to lie before the occurrence: in an all-day series cut at the
    // 15th it becomes the 14th. It must also be of DTSTART's kind, a date or a floating time.
    if (r.count > 0) {
      if (auto refusal = cutCount(r, series, occurrence, Keep::before, held)) return refusal;
    } else if (start.isDate) {
      // The day before the occurrence's.
      r.until = icalOf(midnightOf(toWall(occurrence, Zone::floating())) - kDay, true);
    } else if (start.zone.kind == Zone::Kind::floating) {
      r.until = icalOf(toWall(occurrence - 1, Zone::floating()), false);
    } else {
      // When DTSTART has a zone or is in UTC, iCalendar requires UNTIL in UTC, whatever the zone
      // of the series.
      icaltimetype until = icalOf(toWall(occurrence - 1, Zone::utc()), false);
      r.until = icaltime_set_timezone(&until, icaltimezone_get_utc_timezone());
    }
    icalproperty_set_rrule(p, r);
  }
  removeProperties(master, ICAL_RDATE_PROPERTY, [&](icalproperty* p) {
    return instantNamed(p, rdateStart(p), zones) >= occurrence;
  }, held);
  // The slot an override replaces decides, not the time it was moved to: one for a later slot goes
  // even if it now lies before `occurrence`.
  for (icalcomponent* c : eventsOf(file.calendar, file.uid(), held)) {
    icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
    if (rid && overrideSlot(file.calendar, file.uid(), rid, zones) >= occurrence) removeComponent(file.calendar, c);
  }
  touch(master, true, held);
  return std::nullopt;
}

// Drops the overrides of the slot as well as adding the EXDATE, because an override left behind
// would still name an occurrence that the series no longer has. Changes only the tree; the caller
// serializes it.
void excludeOccurrence(CurrentFile& file, Instant occurrence) {
  const ical::Held& held = file.zones->held();
  for (icalcomponent* o : overridesOf(file.calendar, file.uid(), occurrence, *file.zones))
    removeComponent(file.calendar, o);
  icalcomponent* master = masterOf(file.calendar, file.uid(), held);
  // The EXDATE is written as DTSTART is.
  const WriteZone zone = writeZoneOf(icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY), *file.zones);
  icalcomponent_add_property(
      master, timeProperty(ICAL_EXDATE_PROPERTY, occurrence, file.series().master->start.isDate, zone, held));
  touch(master, true, held);
}

// Adds no EXDATE, unlike excludeOccurrence, so where a master's rule covers the slot, the plain
// occurrence would show again. False means that no event with this UID is left in the file.
bool removeOverrides(CurrentFile& file, Instant occurrence) {
  for (icalcomponent* o : overridesOf(file.calendar, file.uid(), occurrence, *file.zones))
    removeComponent(file.calendar, o);
  return !eventsOf(file.calendar, file.uid(), file.zones->held()).empty();
}

}  // namespace tolve::vdir

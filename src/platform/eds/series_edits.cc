/*
 * Turns one edit or removal of an existing event into a sequence of single writes to EDS. saveAs
 * picks the path: it works out where the edited occurrence stands in its series and hands that,
 * with the shared SeriesSave, to one function per kind of change. Those functions edit clones of
 * the components in `fresh`, so a refused field change returns before anything is written. Where
 * something goes to another calendar or a new series, the new copy is created before the old one
 * is touched, so that a failure can still be undone by removing the copy. A successful save leaves
 * in `written` the series to read back, and an empty optional means success throughout.
 */
#include "platform/eds/series_edits.h"

#include <algorithm>

#include "calendar/save_rules.h"
#include "platform/eds/writes.h"

namespace tolve::eds {

namespace {

// Where in a repeating series the edited occurrence stands.
struct SeriesPlace {
  // Refers into save.fresh, as `existing` does, so `fresh` must outlive this and stay unmodified
  // while the save runs.
  const Stored& master;
  // The slot the series' rule gives, not the time shown: an occurrence moved from 09:00 to 11:00
  // still has 09:00 here.
  Instant occurrence;
  TimeValue masterStart;
  // Whether DTSTART is a DATE. RECURRENCE-ID and EXDATE have to be written in the same form as
  // DTSTART, or they do not match the slot they name.
  bool dateSeries;
  // The zone of the master's start, in which the RECURRENCE-ID and EXDATE values for this slot are
  // written.
  WriteZone ridZone;
  WriteZones masterZones;
  const Stored* existing;  // the occurrence's override, if it has one
};

// One occurrence changed where it is: its override, made from the master if need be.
std::optional<Error> saveOccurrence(SeriesSave& save, const SeriesPlace& at) {
  RawPtr o = at.existing ? cloneOf(at.existing->raw) : cloneOf(at.master.raw);
  // An existing override already has its own RECURRENCE-ID and times. A clone of the master has
  // neither: it still carries the repetition and the start of the first occurrence.
  if (!at.existing) {
    stripRepetition(o.get());
    icalcomponent_add_property(o.get(),
                               timeProperty(ICAL_RECURRENCEID_PROPERTY, at.occurrence, at.dateSeries, at.ridZone));
    // Puts the clone where save.before says the occurrence is, since applyFields below takes that
    // as its starting point. For a weekly master from 1 June edited at 15 June, the clone still
    // starts on 1 June until this runs.
    if (auto refusal = setSpan(o.get(), *save.before.start, *save.before.end, at.dateSeries, at.masterZones.start,
                               at.masterZones.end))
      return refusal;
  }
  // Read after setSpan, so that these are the zones the component has now, whether it came from an
  // override or from the master.
  const WriteZones z = writeZonesOf(o.get(), save.zones);
  if (auto refusal = applyFields(o.get(), save.before, save.after, z.start, z.end)) return refusal;
  touch(o.get(), true);
  if (auto failure = modify(save.source, o.get(), E_CAL_OBJ_MOD_THIS, save.zones)) return failure;
  save.written = {{&save.source, save.uid}};
  return std::nullopt;
}

// One occurrence into another calendar: it leaves the series as an event of its own.
std::optional<Error> moveOccurrence(SeriesSave& save, const SeriesPlace& at) {
  const Event& after = save.after;
  RawPtr single = cloneOf(at.existing ? at.existing->raw : at.master.raw);
  // A UID of its own, because the old series lives on in the source under save.uid. The undo below
  // also relies on it to name just the new event.
  save.savedUid = newUid();
  setUid(single.get(), save.savedUid);
  stripRepetition(single.get());
  removeProperties(single.get(), ICAL_RECURRENCEID_PROPERTY);
  const WriteZones z = writeZonesOf(single.get(), save.zones);
  // When a timed occurrence becomes all-day or the reverse, the zones of the old times do not
  // carry over and local ones are used.
  const bool sameKind = after.allDay == at.dateSeries;
  if (auto refusal = setSpan(single.get(), *after.start, *after.end, after.allDay,
                             sameKind ? z.start : WriteZone::local(), sameKind ? z.end : WriteZone::local()))
    return refusal;
  if (auto refusal = applyFields(single.get(), atNewTimes(save.before, after), after, z.start, z.end)) return refusal;
  resetSequence(single.get());
  touch(single.get(), false);
  if (auto failure = create(save.target, single.get(), save.zones)) return failure;
  RawPtr master = cloneOf(at.master.raw);
  // The EXDATE names the original slot, not the time the occurrence was moved to. Without it the
  // master would go on showing the occurrence in the source calendar.
  icalcomponent_add_property(master.get(),
                             timeProperty(ICAL_EXDATE_PROPERTY, at.occurrence, at.dateSeries, at.ridZone));
  touch(master.get(), true);
  // If the source cannot be changed, the new event is taken back, or the occurrence would stand in
  // both calendars.
  if (auto failure = modify(save.source, master.get(), E_CAL_OBJ_MOD_ALL, save.zones)) {
    remove(save.target, save.savedUid, nullptr);
    return failure;
  }
  // The EXDATE only takes out the master's slot; an override is a component of its own and has to
  // be removed separately.
  if (at.existing)
    if (auto failure = remove(save.source, save.uid, at.existing->raw)) return failure;
  save.written = {{&save.target, save.savedUid}, {&save.source, save.uid}};
  return std::nullopt;
}

// The overrides of a series whose slots moved by `delta`, put back under their new
// RECURRENCE-ID (or dropped with `dropExceptions`), once its master is written.
std::optional<Error> rewriteOverrides(SeriesSave& save, const std::vector<RawPtr>& overrides,
                                      bool dropExceptions) {
  // Hidden ones would come out of hiding under their old slot.
  for (const Stored& o : save.fresh.outranked)
    if (auto failure = remove(save.source, save.uid, o.raw)) return failure;
  // Pairs by index: overrides[i] must be the edited copy of fresh.overrides[i], which holds
  // because othersOf(nullptr) copies all of them in order. The old one is removed first, as the
  // copy has a different RECURRENCE-ID and would not replace it.
  for (size_t i = 0; i < save.fresh.overrides.size(); ++i) {
    if (auto failure = remove(save.source, save.uid, save.fresh.overrides[i].raw)) return failure;
    if (!dropExceptions)
      if (auto failure = modify(save.source, overrides[i].get(), E_CAL_OBJ_MOD_THIS, save.zones)) return failure;
  }
  return std::nullopt;
}

// The whole series, edited from its first occurrence.
std::optional<Error> saveWholeSeries(SeriesSave& save, const SeriesPlace& at) {
  const Event& after = save.after;
  RawPtr master = cloneOf(at.master.raw);
  // The edit may have been made on an occurrence, while the component to change is the master, so
  // before and after are first restated against the master's own start and end.
  const MasterChange change = masterChangeOf(save.before, after, at.master.start, at.master.end);
  const Event& changed = change.after;
  bool significant = false;
  if (auto refusal =
          applyFields(master.get(), change.before, changed, at.masterZones.start, at.masterZones.end, &significant))
    return refusal;
  int64_t delta = 0;
  ICalTimezone* zone = seriesZone(at.masterStart);
  if (changed.allDay == at.dateSeries) {
    // Measured in wall-clock time, so that a shift means the same on both sides of a daylight
    // saving change. A start moved from 09:00 to 10:30 gives 5400, and the exclusions and
    // RECURRENCE-IDs shift by as much. Between all-day and timed no such shift is defined and
    // delta stays 0.
    delta = wallSeconds(*changed.start, zone) - wallSeconds(at.master.start, zone);
    moveExclusions(master.get(), delta, zone, save.zones);
  }
  bool dropExceptions = false;
  if (save.rulesChanged) {
    setRules(master.get(), after.recurrenceRules);
    significant = true;
    // Asked after setRules but before the EXDATEs go; when exceptions go, the overrides go with
    // them further down.
    dropExceptions =
        exceptionsGo(after, icalcomponent_get_first_property(master.get(), ICAL_RDATE_PROPERTY) != nullptr);
    if (dropExceptions) removeProperties(master.get(), ICAL_EXDATE_PROPERTY);
  }
  forgetRuleEnds(master.get());
  touch(master.get(), significant);
  std::vector<RawPtr> overrides = save.othersOf(nullptr);
  for (RawPtr& o : overrides) moveRecurrenceId(o.get(), delta, zone, save.zones);
  if (save.moved) {
    if (dropExceptions) overrides.clear();
    return save.moveWhole(master.get(), overrides);
  }
  if (auto failure = modify(save.source, master.get(), E_CAL_OBJ_MOD_ALL, save.zones)) return failure;
  // With the slots where they were and the exceptions kept, the overrides in the source still
  // match and are left alone.
  if (delta != 0 || dropExceptions)
    if (auto failure = rewriteOverrides(save, overrides, dropExceptions)) return failure;
  save.written = {{&save.source, save.uid}};
  return std::nullopt;
}

// The series that starts at the edited occurrence: the old one's master from there
// on, with its RDATEs and EXDATEs from there and the rest of a COUNT.
std::optional<Error> seriesFrom(SeriesSave& save, const SeriesPlace& at, RawPtr& next) {
  const Instant occurrence = at.occurrence;
  // Picks what belongs to the old series. A value equal to the occurrence stays with the new one,
  // and so does one that cannot be read as a time.
  auto earlier = [&](icalproperty* p) {
    const std::optional<TimeValue> v = timeOf(p, save.zones);
    return v && v->instant() < occurrence;
  };
  removeProperties(next.get(), ICAL_EXDATE_PROPERTY, earlier);
  removeProperties(next.get(), ICAL_RDATE_PROPERTY, earlier);
  if (save.rulesChanged) {
    setRules(next.get(), save.after.recurrenceRules);
  } else {
    for (icalproperty* p = icalcomponent_get_first_property(next.get(), ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(next.get(), ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype r = icalproperty_get_rrule(p);
      // No COUNT on this rule, so nothing has been used up; an UNTIL is kept as it is.
      if (r.count <= 0) continue;
      const int64_t done = countBefore(save.source, at.master.raw, p, occurrence, at.master.start);
      // With COUNT=10 and 4 occurrences before this one, the new series gets 6. The floor of 1
      // matters because a count of 0 means no COUNT at all, which would make the series endless.
      r.count = static_cast<int>(std::max<int64_t>(1, r.count - done));
      icalproperty_set_rrule(p, r);
    }
  }
  forgetRuleEnds(next.get());
  // `next` is a clone of the master, so these texts are compared from the master's side. If the
  // edited occurrence has an override titled B in a series titled A, comparing B with B would find
  // no change and the new series would keep A.
  Event base = save.before;
  base.title = at.master.fields.title;
  base.location = at.master.fields.location;
  base.notes = at.master.fields.notes;
  base.url = at.master.fields.url;
  // The new series starts at the occurrence: its own times, then the change.
  if (auto refusal = setSpan(next.get(), *save.before.start, *save.before.end, save.before.allDay,
                             at.masterZones.start, at.masterZones.end))
    return refusal;
  if (auto refusal = applyFields(next.get(), base, save.after, at.masterZones.start, at.masterZones.end))
    return refusal;
  resetSequence(next.get());
  touch(next.get(), false);
  return std::nullopt;
}

// From a later occurrence: the series ends before it, a new one starts there.
std::optional<Error> splitSeries(SeriesSave& save, const SeriesPlace& at) {
  const Instant occurrence = at.occurrence;
  RawPtr next = cloneOf(at.master.raw);
  save.savedUid = newUid();
  setUid(next.get(), save.savedUid);
  if (auto refusal = seriesFrom(save, at, next)) return refusal;
  ICalTimezone* zone = seriesZone(at.masterStart);
  // Measured from the slot, not from the time shown before the edit: if the 09:00 slot had been
  // moved to 10:00 and is now saved at 11:00, delta is 7200, since later slots also move from
  // 09:00 to 11:00.
  const int64_t delta = save.after.allDay == at.dateSeries
                            ? wallSeconds(*save.after.start, zone) - wallSeconds(occurrence, zone)
                            : 0;
  moveExclusions(next.get(), delta, zone, save.zones);
  // Later moved occurrences go with the new series; the one edited here is where
  // the new series starts, so its override is used up.
  std::vector<RawPtr> carried;
  // Overrides to remove from the source, whether or not a copy is carried over. With changed rules
  // none are carried, as their slots may not exist in the new series.
  std::vector<const Stored*> later;
  for (const Stored& o : save.fresh.overrides) {
    if (!o.rid || *o.rid < occurrence) continue;
    later.push_back(&o);
    if (save.rulesChanged || *o.rid == occurrence) continue;
    RawPtr copy = cloneOf(o.raw);
    setUid(copy.get(), save.savedUid);
    moveRecurrenceId(copy.get(), delta, zone, save.zones);
    carried.push_back(std::move(copy));
  }
  // Everything in the target is written before the source is touched, so up to the change of the
  // old master a failure is undone by removing the new series.
  if (auto failure = create(save.target, next.get(), save.zones)) return failure;
  for (RawPtr& o : carried) {
    if (auto failure = modify(save.target, o.get(), E_CAL_OBJ_MOD_THIS, save.zones)) {
      remove(save.target, save.savedUid, nullptr);
      return failure;
    }
  }
  RawPtr master = cloneOf(at.master.raw);
  endSeriesBefore(save.source, master.get(), at.masterStart, occurrence, save.zones);
  touch(master.get(), true);
  if (auto failure = modify(save.source, master.get(), E_CAL_OBJ_MOD_ALL, save.zones)) {
    remove(save.target, save.savedUid, nullptr);
    return failure;
  }
  // Hidden components from the split on must go as well, or removing the overrides that outrank
  // them would bring them into view.
  for (const Stored& o : save.fresh.outranked)
    if (o.rid && *o.rid >= occurrence) later.push_back(&o);
  for (const Stored* o : later)
    if (auto failure = remove(save.source, save.uid, o->raw)) return failure;
  save.written = {{&save.target, save.savedUid}, {&save.source, save.uid}};
  return std::nullopt;
}

// A plain event, or a lone override: the span changes nothing.
std::optional<Error> savePlain(SeriesSave& save) {
  const Series& fresh = save.fresh;
  // Without a master the component is found by its slot, so save.before.occurrenceDate must be set
  // in that case.
  const Stored* stored = fresh.master ? &*fresh.master : overrideAt(fresh, *save.before.occurrenceDate);
  if (!stored) return Error::notFound(kGone);
  RawPtr c = cloneOf(stored->raw);
  const WriteZones z = writeZonesOf(c.get(), save.zones);
  bool significant = false;
  if (auto refusal = applyFields(c.get(), save.before, save.after, z.start, z.end, &significant)) return refusal;
  if (save.rulesChanged && fresh.master) {
    setRules(c.get(), save.after.recurrenceRules);
    significant = true;
  }
  touch(c.get(), significant);
  if (save.moved) {
    // Only the clone has been edited at this point, so refusing leaves both calendars unchanged.
    if (!fresh.master) return "A single moved occurrence cannot go to another calendar on its own.";
    return save.moveWhole(c.get(), save.othersOf(nullptr));
  }
  if (auto failure =
          modify(save.source, c.get(), fresh.master ? E_CAL_OBJ_MOD_ALL : E_CAL_OBJ_MOD_THIS, save.zones))
    return failure;
  save.written = {{&save.source, save.uid}};
  return std::nullopt;
}

}  // namespace

// `except` is compared by address, so it must point into fresh.overrides; null leaves nothing out.
// The copies keep the order of fresh.overrides, which rewriteOverrides depends on.
std::vector<RawPtr> SeriesSave::othersOf(const Stored* except) const {
  std::vector<RawPtr> out;
  for (const Stored& o : fresh.overrides)
    if (&o != except) out.push_back(cloneOf(o.raw));
  return out;
}

// The UID stays the same in both calendars, so the undo removes `uid` from the target. The source
// is emptied last: until then it still holds the complete series.
std::optional<Error> SeriesSave::moveWhole(icalcomponent* master, const std::vector<RawPtr>& overrides) {
  if (auto failure = create(target, master, zones)) return failure;
  for (const RawPtr& o : overrides) {
    if (auto failure = modify(target, o.get(), E_CAL_OBJ_MOD_THIS, zones)) {
      remove(target, uid, nullptr);
      return failure;
    }
  }
  if (auto failure = remove(source, uid, nullptr)) {
    remove(target, uid, nullptr);
    return failure;
  }
  written = {{&target, uid}, {&source, uid}};
  return std::nullopt;
}

std::optional<Error> saveAs(SaveKind kind, SeriesSave& save) {
  // Has to come before the dereferences below, as a plain save may have no master or no occurrence
  // date. The other kinds require both.
  if (kind == SaveKind::plain) return savePlain(save);
  const Stored& master = *save.fresh.master;
  const Instant occurrence = *save.before.occurrenceDate;
  const std::optional<TimeValue> masterStart = timeOf(master.raw, ICAL_DTSTART_PROPERTY, save.zones);
  if (!masterStart) return Error::notFound(kGone);
  const SeriesPlace at{master,
                       occurrence,
                       *masterStart,
                       masterStart->isDate(),
                       WriteZone::of(*masterStart),
                       writeZonesOf(master.raw, save.zones),
                       overrideAt(save.fresh, occurrence)};
  switch (kind) {
    case SaveKind::plain: break;  // above
    case SaveKind::detachOccurrence: return saveOccurrence(save, at);
    case SaveKind::moveOccurrence: return moveOccurrence(save, at);
    case SaveKind::wholeSeries: return saveWholeSeries(save, at);
    case SaveKind::splitSeries: return splitSeries(save, at);
  }
  return std::nullopt;
}

// Edits a clone of the master and notes which overrides no longer have a slot; `doomed` points
// into `fresh`, which must stay unchanged until the loop at the end is done. The series must have
// a master.
std::optional<Error> removeFromSeries(RemovalKind kind, Book& source, const std::string& uid, const Series& fresh,
                                      const TimeValue& masterStart, Instant occurrence, const ZoneLookup& zones) {
  RawPtr master = cloneOf(fresh.master->raw);
  std::vector<const Stored*> doomed;
  if (kind == RemovalKind::laterOccurrences) {
    endSeriesBefore(source, master.get(), masterStart, occurrence, zones);
    for (const std::vector<Stored>* list : {&fresh.overrides, &fresh.outranked})
      for (const Stored& o : *list)
        if (o.rid && *o.rid >= occurrence) doomed.push_back(&o);
  } else {
    icalcomponent_add_property(master.get(), timeProperty(ICAL_EXDATE_PROPERTY, occurrence, masterStart.isDate(),
                                                          WriteZone::of(masterStart)));
    // An override without a RECURRENCE-ID compares unequal here and is kept.
    for (const std::vector<Stored>* list : {&fresh.overrides, &fresh.outranked})
      for (const Stored& o : *list)
        if (o.rid == occurrence) doomed.push_back(&o);
  }
  touch(master.get(), true);
  // The master first: should a later step fail, the occurrences are gone from
  // view already and nothing the user keeps is lost.
  std::optional<Error> failure = modify(source, master.get(), E_CAL_OBJ_MOD_ALL, zones);
  for (const Stored* o : doomed) {
    if (failure) break;
    failure = remove(source, uid, o->raw);
  }
  return failure;
}

}  // namespace tolve::eds

// Saves and removals of EdsStore. Every edit starts from the components as EDS holds
// them now and keeps whatever it does not change; each write is one EDS call that
// commits before it returns, and the calendar's components are read back before the
// reply.
//
// "This and future" is never EDS's own E_CAL_OBJ_MOD_THIS_AND_FUTURE: removing with
// it on the local file backend deleted the whole series from disk while queries still
// showed the earlier occurrences. The series is ended by a change of its master
// instead (UNTIL, or a reduced COUNT) and its later overrides removed one by one.

#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/eds/book.h"
#include "calendar/save_rules.h"
#include "platform/eds/components.h"
#include "platform/eds/eds_store.h"
#include "platform/eds/glib_ptr.h"

namespace tolve {

using namespace eds;

namespace {

const char* const kGone = "The event no longer exists in the calendar store.";
const char* const kUnreachable = "The calendar store (Evolution Data Server) cannot be reached.";

using RawPtr = std::unique_ptr<icalcomponent, void (*)(icalcomponent*)>;
RawPtr cloneOf(icalcomponent* c) { return RawPtr(icalcomponent_new_clone(c), icalcomponent_free); }

// libical-glib's copy of a component of ours, for EDS's calls.
Ref<ICalComponent> forEds(icalcomponent* c) {
  char* text = icalcomponent_as_ical_string_r(c);
  Ref<ICalComponent> out = Ref<ICalComponent>::adopt(i_cal_component_new_from_string(text));
  free(text);
  return out;
}

// The zone of every TZID a component's times name goes to the calendar first, so
// that EDS stores its VTIMEZONE beside the event.
std::optional<std::string> addZones(Book& target, icalcomponent* c, const ZoneLookup& zones) {
  std::set<std::string> done;
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
    icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    const char* id = tzid ? icalparameter_get_tzid(tzid) : nullptr;
    if (!id || !done.insert(id).second) continue;
    ICalTimezone* zone = zones(id);
    if (!zone || zone == i_cal_timezone_get_utc_timezone()) continue;
    // libical's built-in zones carry a library prefix in their TZID; the calendar
    // gets the definition under the name the event uses.
    Ref<ICalComponent> definition = Ref<ICalComponent>::adopt(i_cal_timezone_get_component(zone));
    if (!definition) continue;
    RawPtr renamed = cloneOf(native(definition.get()));
    removeProperties(renamed.get(), ICAL_TZID_PROPERTY);
    icalcomponent_add_property(renamed.get(), icalproperty_new_tzid(id));
    Ref<ICalTimezone> named = Ref<ICalTimezone>::adopt(i_cal_timezone_new());
    if (!i_cal_timezone_set_component(named.get(), forEds(renamed.get()).get())) continue;
    Error error;
    if (!e_cal_client_add_timezone_sync(target.client.get(), named.get(), nullptr, error.out()))
      return error.message("The time zone cannot be stored.");
  }
  return std::nullopt;
}

std::optional<std::string> create(Book& target, icalcomponent* c, const ZoneLookup& zones) {
  if (auto failure = addZones(target, c, zones)) return failure;
  Error error;
  gchar* uid = nullptr;
  if (!e_cal_client_create_object_sync(target.client.get(), forEds(c).get(), E_CAL_OPERATION_FLAG_NONE, &uid,
                                       nullptr, error.out()))
    return error.message("The event cannot be saved.");
  g_free(uid);
  return std::nullopt;
}

std::optional<std::string> modify(Book& target, icalcomponent* c, ECalObjModType mod, const ZoneLookup& zones) {
  if (auto failure = addZones(target, c, zones)) return failure;
  Error error;
  if (!e_cal_client_modify_object_sync(target.client.get(), forEds(c).get(), mod, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                       error.out()))
    return error.message("The event cannot be saved.");
  return std::nullopt;
}

// Removes the whole series (no component), or one override only, never touching the
// master.
std::optional<std::string> remove(Book& book, const std::string& uid, icalcomponent* override_) {
  Error error;
  std::string rid;
  if (override_) rid = taken(e_cal_util_component_get_recurid_as_string(forEds(override_).get()));
  const bool removed = e_cal_client_remove_object_sync(
      book.client.get(), uid.c_str(), override_ ? rid.c_str() : nullptr,
      override_ ? E_CAL_OBJ_MOD_ONLY_THIS : E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr, error.out());
  if (!removed) return error.message("The event cannot be removed.");
  return std::nullopt;
}

void setUid(icalcomponent* c, const std::string& uid) {
  removeProperties(c, ICAL_UID_PROPERTY);
  icalcomponent_add_property(c, icalproperty_new_uid(uid.c_str()));
}

void resetSequence(icalcomponent* c) {
  removeProperties(c, ICAL_SEQUENCE_PROPERTY);
  icalcomponent_add_property(c, icalproperty_new_sequence(0));
}

// EDS caches a rule's end in a parameter of its own; a changed rule must not keep it.
void forgetRuleEnds(icalcomponent* c) {
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY))
    icalproperty_remove_parameter_by_name(p, "X-EVOLUTION-ENDDATE");
}

void stripRepetition(icalcomponent* c) {
  for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY})
    removeProperties(c, k);
}

// Wall-clock seconds of `at` in `zone` (counted as if the wall clock were UTC).
int64_t wallSeconds(Instant at, ICalTimezone* zone) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(at)), 0, utc);
  if (zone) icaltimezone_convert_time(&t, utc, native(zone));
  t.zone = nullptr;
  return icaltime_as_timet(t);
}

Instant fromWall(int64_t wall, ICalTimezone* zone) {
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(wall), 0, icaltimezone_get_utc_timezone());
  t.zone = nullptr;
  return static_cast<Instant>(icaltime_as_timet_with_zone(t, zone ? native(zone) : icaltimezone_get_utc_timezone()));
}

// The zone in which a series' slots keep their wall clock: its start's zone (the
// local zone for floating times and dates, none for UTC).
ICalTimezone* seriesZone(const TimeValue& start) {
  if (start.isUtc()) return nullptr;
  if (!start.isDate() && start.zone) return start.zone;
  return localZone();
}

// A slot-naming value (EXDATE, RECURRENCE-ID) moved with its series by `delta` of
// wall-clock time, in its own form (DATE, TZID, UTC).
icalproperty* movedSlot(icalproperty* p, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  const std::optional<TimeValue> value = timeOf(p, zones);
  if (!value) return nullptr;
  const Instant moved = fromWall(wallSeconds(value->instant(), zone) + delta, zone);
  return timeProperty(icalproperty_isa(p), moved, value->isDate(), WriteZone::of(*value));
}

// Moves every EXDATE of `master` by `delta` of the series' wall clock.
void moveExclusions(icalcomponent* master, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  if (delta == 0) return;
  std::vector<icalproperty*> moved;
  removeProperties(master, ICAL_EXDATE_PROPERTY, [&](icalproperty* p) {
    if (icalproperty* m = movedSlot(p, delta, zone, zones)) moved.push_back(m);
    return true;
  });
  for (icalproperty* p : moved) icalcomponent_add_property(master, p);
}

// Sets RECURRENCE-ID of an override to its slot moved by `delta`.
void moveRecurrenceId(icalcomponent* c, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  if (delta == 0) return;
  icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
  if (!rid) return;
  icalproperty* moved = movedSlot(rid, delta, zone, zones);
  if (!moved) return;
  icalcomponent_remove_property(c, rid);
  icalproperty_free(rid);
  icalcomponent_add_property(c, moved);
}

// Copies into `event` the fields the caller changed relative to `before`; `timeChanged`
// tells whether its times changed. Instead, the refusal of times it cannot write, the
// event left as it was.
std::optional<std::string> applyFields(icalcomponent* event, const Event& before, const Event& after,
                                       const WriteZone& startZone, const WriteZone& endZone,
                                       bool* timeChanged = nullptr) {
  const bool changed = after.start != before.start || after.end != before.end || after.allDay != before.allDay;
  if (timeChanged) *timeChanged = changed;
  if (changed) {
    // A change between all-day and timed writes times as a new event would.
    const WriteZone fresh = WriteZone::local();
    if (auto refusal = setSpan(event, *after.start, *after.end, after.allDay, before.allDay ? fresh : startZone,
                               before.allDay ? fresh : endZone))
      return refusal;
  }
  if (after.title != before.title) setText(event, ICAL_SUMMARY_PROPERTY, after.title);
  if (after.location != before.location) setText(event, ICAL_LOCATION_PROPERTY, after.location);
  if (after.notes != before.notes) setText(event, ICAL_DESCRIPTION_PROPERTY, after.notes);
  if (after.url != before.url) setText(event, ICAL_URL_PROPERTY, after.url);
  return std::nullopt;
}

struct Zones {
  WriteZone start;
  WriteZone end;
};

Zones zonesOf(icalcomponent* c, const ZoneLookup& lookup) {
  Zones out;
  const std::optional<TimeValue> start = timeOf(c, ICAL_DTSTART_PROPERTY, lookup);
  const std::optional<TimeValue> end = timeOf(c, ICAL_DTEND_PROPERTY, lookup);
  out.start = start ? WriteZone::of(*start) : WriteZone::local();
  out.end = end ? WriteZone::of(*end) : out.start;
  return out;
}

const Stored* overrideAt(const Series& series, Instant occurrence) {
  for (const Stored& o : series.overrides)
    if (o.rid == occurrence) return &o;
  return nullptr;
}

gboolean countInstance(ICalComponent*, ICalTime* start, ICalTime*, gpointer data, GCancellable*, GError**) {
  auto* state = static_cast<std::pair<Instant, int64_t>*>(data);
  if (instantOf(start) >= state->first) return FALSE;
  ++state->second;
  return TRUE;
}

// How many slots the rule `p` of `master` (alone: no RDATE, EXDATE or other rule)
// gives before `occurrence`.
int64_t countBefore(Book& book, icalcomponent* master, icalproperty* p, Instant occurrence, Instant start) {
  RawPtr one = cloneOf(master);
  stripRepetition(one.get());
  icalrecurrencetype r = icalproperty_get_rrule(p);
  icalcomponent_add_property(one.get(), icalproperty_new_rrule(r));
  Ref<ICalComponent> component = forEds(one.get());
  std::pair<Instant, int64_t> state{occurrence, 0};
  ICalTime* from = i_cal_time_new_from_timet_with_zone(static_cast<time_t>(start) - 86'400, 0,
                                                        i_cal_timezone_get_utc_timezone());
  ICalTime* to = i_cal_time_new_from_timet_with_zone(static_cast<time_t>(clampToStoreYears(occurrence)) + 1, 0,
                                                      i_cal_timezone_get_utc_timezone());
  e_cal_recur_generate_instances_sync(component.get(), from, to, &countInstance, &state, &resolveZone, &book,
                                      localZone() ? localZone() : i_cal_timezone_get_utc_timezone(), nullptr, nullptr);
  g_object_unref(from);
  g_object_unref(to);
  return state.second;
}

// Ends `master` before `occurrence`: UNTIL just before it, or COUNT reduced to the
// slots before it; RDATEs from it on go.
void endSeriesBefore(Book& book, icalcomponent* master, const TimeValue& start, Instant occurrence,
                     const ZoneLookup& zones) {
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype r = icalproperty_get_rrule(p);
    if (r.count > 0) {
      r.count = static_cast<int>(std::max<int64_t>(1, countBefore(book, master, p, occurrence, start.instant())));
    } else if (start.isDate()) {
      // The local date before the occurrence's.
      icalproperty* day = timeProperty(ICAL_DTSTART_PROPERTY, occurrence - 86'400, true, WriteZone{});
      r.until = icalproperty_get_dtstart(day);
      icalproperty_free(day);
    } else if (!start.isUtc() && !start.zone) {
      icalproperty* wall = timeProperty(ICAL_DTSTART_PROPERTY, occurrence - 1, false, WriteZone::local());
      r.until = icalproperty_get_dtstart(wall);
      r.until.zone = nullptr;
      icalproperty_free(wall);
    } else {
      r.until = icaltime_from_timet_with_zone(static_cast<time_t>(occurrence) - 1, 0,
                                              icaltimezone_get_utc_timezone());
    }
    if (r.count > 0) r.until = icaltime_null_time();
    icalproperty_set_rrule(p, r);
  }
  forgetRuleEnds(master);
  removeProperties(master, ICAL_RDATE_PROPERTY, [&](icalproperty* p) {
    const std::optional<TimeValue> value = timeOf(p, zones);
    return value && value->instant() >= occurrence;
  });
}

}  // namespace

std::optional<std::string> EdsStore::refuseUnlessWritable(Book& book) {
  if (book.client && !e_client_is_readonly(E_CLIENT(book.client.get()))) return std::nullopt;
  if (!book.client) return book.failure.empty() ? "The calendar \"" + book.calendar.title + "\" cannot be opened."
                                                : book.failure;
  return "The calendar \"" + book.calendar.title + "\" is read-only.";
}

std::optional<std::string> EdsStore::saveNew(Event& event) {
  if (event.calendarIdentifier.empty()) return "No calendar has been set.";
  Book* book = bookOf(event.calendarIdentifier);
  if (!book) return "The calendar \"" + event.calendarIdentifier + "\" does not exist.";
  if (auto refusal = refuseUnlessWritable(*book)) return refusal;
  if (!event.start) return "No start date has been set.";
  if (!event.end) return "No end date has been set.";
  if (auto outOfRange = refusalOfInstants(*event.start, *event.end)) return outOfRange;
  if (*event.end < *event.start) return "The start date must be before the end date.";
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  RawPtr vevent(icalcomponent_new(ICAL_VEVENT_COMPONENT), icalcomponent_free);
  const std::string uid = newUid();
  setUid(vevent.get(), uid);
  icalcomponent_add_property(vevent.get(),
                             icalproperty_new_created(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
  const WriteZone zone = WriteZone::local();
  if (auto refusal = setSpan(vevent.get(), *event.start, *event.end, event.allDay, zone, zone)) return refusal;
  setText(vevent.get(), ICAL_SUMMARY_PROPERTY, event.title);
  setText(vevent.get(), ICAL_LOCATION_PROPERTY, event.location);
  setText(vevent.get(), ICAL_DESCRIPTION_PROPERTY, event.notes);
  setText(vevent.get(), ICAL_URL_PROPERTY, event.url);
  if (!event.recurrenceRules.empty()) setRules(vevent.get(), event.recurrenceRules);
  resetSequence(vevent.get());
  touch(vevent.get(), false);
  if (auto failure = create(*book, vevent.get(), zonesOf(*book))) return failure;
  refetch(*book, uid);
  event.identifier = book->uid + "/" + uid;
  event.externalIdentifier = uid;
  return std::nullopt;
}

std::optional<std::string> EdsStore::saveEvent(Event& event, Span span) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return kUnreachable;
  std::string uid;
  Book* sourceBook = event.identifier.empty() ? nullptr : split(event.identifier, uid);
  if (!sourceBook) return saveNew(event);
  Book& source = *sourceBook;
  Book* target = &source;
  if (!event.calendarIdentifier.empty() && event.calendarIdentifier != source.uid) {
    target = bookOf(event.calendarIdentifier);
    if (!target) return "The calendar \"" + event.calendarIdentifier + "\" does not exist.";
  }
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  if (target != &source)
    if (auto refusal = refuseUnlessWritable(*target)) return refusal;
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  // The series as EDS holds it now, not as this store last saw it.
  Series fresh;
  if (!readFresh(source, uid, fresh)) return kGone;
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return kGone;
  const std::optional<Event> seen = occurrenceOf(source, uid, source.series[uid], event.occurrenceDate);
  Event after;
  if (auto refusal = savedEvent(*before, seen ? *seen : *before, event, after)) return refusal;
  const bool rulesChanged = after.recurrenceRules != before->recurrenceRules;
  const bool moved = target != &source;
  const ZoneLookup zones = zonesOf(source);
  std::string savedUid = uid;
  std::vector<std::pair<Book*, std::string>> written;  // series to read back

  // The whole series (master, then its overrides) into `target`, then out of `source`.
  auto moveWhole = [&](icalcomponent* master, const std::vector<icalcomponent*>& overrides)
      -> std::optional<std::string> {
    if (auto failure = create(*target, master, zones)) return failure;
    for (icalcomponent* o : overrides) {
      if (auto failure = modify(*target, o, E_CAL_OBJ_MOD_THIS, zones)) {
        remove(*target, uid, nullptr);
        return failure;
      }
    }
    if (auto failure = remove(source, uid, nullptr)) {
      remove(*target, uid, nullptr);
      return failure;
    }
    written = {{target, uid}, {&source, uid}};
    return std::nullopt;
  };
  auto othersOf = [&](const Stored* except) {
    std::vector<RawPtr> out;
    for (const Stored& o : fresh.overrides)
      if (&o != except) out.push_back(cloneOf(o.raw));
    return out;
  };
  auto raw = [](const std::vector<RawPtr>& list) {
    std::vector<icalcomponent*> out;
    for (const RawPtr& p : list) out.push_back(p.get());
    return out;
  };

  if (!fresh.repeats()) {
    // A plain event, or a lone override: the span changes nothing.
    const Stored* stored = fresh.master ? &*fresh.master : overrideAt(fresh, *before->occurrenceDate);
    if (!stored) return kGone;
    RawPtr c = cloneOf(stored->raw);
    const Zones z = zonesOf(c.get(), zones);
    bool significant = false;
    if (auto refusal = applyFields(c.get(), *before, after, z.start, z.end, &significant)) return refusal;
    if (rulesChanged && fresh.master) {
      setRules(c.get(), after.recurrenceRules);
      significant = true;
    }
    touch(c.get(), significant);
    if (moved) {
      if (!fresh.master) return "A single moved occurrence cannot go to another calendar on its own.";
      std::vector<RawPtr> others = othersOf(nullptr);
      if (auto failure = moveWhole(c.get(), raw(others))) return failure;
    } else {
      if (auto failure = modify(source, c.get(), fresh.master ? E_CAL_OBJ_MOD_ALL : E_CAL_OBJ_MOD_THIS, zones))
        return failure;
      written = {{&source, uid}};
    }
  } else {
    const Stored& masterStored = *fresh.master;
    const Instant occurrence = *before->occurrenceDate;
    const std::optional<Event> first = firstOccurrence(source, uid, fresh);
    const bool isFirst = first && first->occurrenceDate == occurrence;
    const std::optional<TimeValue> masterStart = timeOf(masterStored.raw, ICAL_DTSTART_PROPERTY, zones);
    if (!masterStart) return kGone;
    const bool dateSeries = masterStart->isDate();
    const WriteZone ridZone = WriteZone::of(*masterStart);
    const Zones masterZones = zonesOf(masterStored.raw, zones);
    const Stored* existing = overrideAt(fresh, occurrence);

    if (span == Span::thisEvent && !rulesChanged && !moved) {
      RawPtr o = existing ? cloneOf(existing->raw) : cloneOf(masterStored.raw);
      if (!existing) {
        stripRepetition(o.get());
        icalcomponent_add_property(o.get(),
                                   timeProperty(ICAL_RECURRENCEID_PROPERTY, occurrence, dateSeries, ridZone));
        if (auto refusal = setSpan(o.get(), *before->start, *before->end, dateSeries, masterZones.start,
                                   masterZones.end))
          return refusal;
      }
      const Zones z = zonesOf(o.get(), zones);
      if (auto refusal = applyFields(o.get(), *before, after, z.start, z.end)) return refusal;
      touch(o.get(), true);
      if (auto failure = modify(source, o.get(), E_CAL_OBJ_MOD_THIS, zones)) return failure;
      written = {{&source, uid}};
    } else if (span == Span::thisEvent && !rulesChanged && moved) {
      // One occurrence into another calendar: it leaves the series as an event of its own.
      RawPtr single = cloneOf(existing ? existing->raw : masterStored.raw);
      savedUid = newUid();
      setUid(single.get(), savedUid);
      stripRepetition(single.get());
      removeProperties(single.get(), ICAL_RECURRENCEID_PROPERTY);
      const Zones z = zonesOf(single.get(), zones);
      const bool sameKind = after.allDay == dateSeries;
      if (auto refusal = setSpan(single.get(), *after.start, *after.end, after.allDay,
                                 sameKind ? z.start : WriteZone::local(), sameKind ? z.end : WriteZone::local()))
        return refusal;
      Event unchanged = *before;
      unchanged.start = after.start;
      unchanged.end = after.end;
      unchanged.allDay = after.allDay;
      if (auto refusal = applyFields(single.get(), unchanged, after, z.start, z.end)) return refusal;
      resetSequence(single.get());
      touch(single.get(), false);
      if (auto failure = create(*target, single.get(), zones)) return failure;
      RawPtr master = cloneOf(masterStored.raw);
      icalcomponent_add_property(master.get(), timeProperty(ICAL_EXDATE_PROPERTY, occurrence, dateSeries, ridZone));
      touch(master.get(), true);
      if (auto failure = modify(source, master.get(), E_CAL_OBJ_MOD_ALL, zones)) {
        remove(*target, savedUid, nullptr);
        return failure;
      }
      if (existing)
        if (auto failure = remove(source, uid, existing->raw)) return failure;
      written = {{target, savedUid}, {&source, uid}};
    } else if (isFirst) {
      // The whole series.
      RawPtr master = cloneOf(masterStored.raw);
      Event whole = *before;
      const Instant shift = *after.start - *before->start;
      whole.start = masterStored.start;
      whole.end = masterStored.end;
      Event changed = after;
      changed.start = masterStored.start + shift;
      changed.end = *changed.start + (*after.end - *after.start);
      bool significant = false;
      if (auto refusal = applyFields(master.get(), whole, changed, masterZones.start, masterZones.end, &significant))
        return refusal;
      int64_t delta = 0;
      ICalTimezone* zone = seriesZone(*masterStart);
      if (changed.allDay == dateSeries) {
        delta = wallSeconds(*changed.start, zone) - wallSeconds(masterStored.start, zone);
        moveExclusions(master.get(), delta, zone, zones);
      }
      bool dropExceptions = false;
      if (rulesChanged) {
        setRules(master.get(), after.recurrenceRules);
        significant = true;
        // Without repetition, its moved occurrences have nothing left to replace.
        dropExceptions = after.recurrenceRules.empty() &&
                         !icalcomponent_get_first_property(master.get(), ICAL_RDATE_PROPERTY);
        if (dropExceptions) removeProperties(master.get(), ICAL_EXDATE_PROPERTY);
      }
      forgetRuleEnds(master.get());
      touch(master.get(), significant);
      std::vector<RawPtr> overrides = othersOf(nullptr);
      for (RawPtr& o : overrides) moveRecurrenceId(o.get(), delta, zone, zones);
      if (moved) {
        if (dropExceptions) overrides.clear();
        if (auto failure = moveWhole(master.get(), raw(overrides))) return failure;
      } else {
        if (auto failure = modify(source, master.get(), E_CAL_OBJ_MOD_ALL, zones)) return failure;
        // Overrides whose slot moved are put back under their new RECURRENCE-ID.
        if (delta != 0 || dropExceptions) {
          // Hidden ones would come out of hiding under their old slot.
          for (const Stored& o : fresh.outranked)
            if (auto failure = remove(source, uid, o.raw)) return failure;
          for (size_t i = 0; i < fresh.overrides.size(); ++i) {
            if (auto failure = remove(source, uid, fresh.overrides[i].raw)) return failure;
            if (!dropExceptions)
              if (auto failure = modify(source, overrides[i].get(), E_CAL_OBJ_MOD_THIS, zones)) return failure;
          }
        }
        written = {{&source, uid}};
      }
    } else {
      // From a later occurrence: the series ends before it, a new one starts there.
      RawPtr next = cloneOf(masterStored.raw);
      savedUid = newUid();
      setUid(next.get(), savedUid);
      removeProperties(next.get(), ICAL_EXDATE_PROPERTY, [&](icalproperty* p) {
        const std::optional<TimeValue> v = timeOf(p, zones);
        return v && v->instant() < occurrence;
      });
      removeProperties(next.get(), ICAL_RDATE_PROPERTY, [&](icalproperty* p) {
        const std::optional<TimeValue> v = timeOf(p, zones);
        return v && v->instant() < occurrence;
      });
      if (rulesChanged) {
        setRules(next.get(), after.recurrenceRules);
      } else {
        for (icalproperty* p = icalcomponent_get_first_property(next.get(), ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(next.get(), ICAL_RRULE_PROPERTY)) {
          icalrecurrencetype r = icalproperty_get_rrule(p);
          if (r.count <= 0) continue;
          const int64_t done = countBefore(source, masterStored.raw, p, occurrence, masterStored.start);
          r.count = static_cast<int>(std::max<int64_t>(1, r.count - done));
          icalproperty_set_rrule(p, r);
        }
      }
      forgetRuleEnds(next.get());
      Event base = *before;
      base.title = masterStored.fields.title;
      base.location = masterStored.fields.location;
      base.notes = masterStored.fields.notes;
      base.url = masterStored.fields.url;
      // The new series starts at the occurrence: its own times, then the change.
      if (auto refusal =
              setSpan(next.get(), *before->start, *before->end, before->allDay, masterZones.start, masterZones.end))
        return refusal;
      if (auto refusal = applyFields(next.get(), base, after, masterZones.start, masterZones.end)) return refusal;
      resetSequence(next.get());
      touch(next.get(), false);
      ICalTimezone* zone = seriesZone(*masterStart);
      const int64_t delta =
          after.allDay == dateSeries ? wallSeconds(*after.start, zone) - wallSeconds(occurrence, zone) : 0;
      moveExclusions(next.get(), delta, zone, zones);
      // Later moved occurrences go with the new series; the one edited here is where
      // the new series starts, so its override is used up.
      std::vector<RawPtr> carried;
      std::vector<const Stored*> later;
      for (const Stored& o : fresh.overrides) {
        if (!o.rid || *o.rid < occurrence) continue;
        later.push_back(&o);
        if (rulesChanged || *o.rid == occurrence) continue;
        RawPtr copy = cloneOf(o.raw);
        setUid(copy.get(), savedUid);
        moveRecurrenceId(copy.get(), delta, zone, zones);
        carried.push_back(std::move(copy));
      }
      if (auto failure = create(*target, next.get(), zones)) return failure;
      for (RawPtr& o : carried) {
        if (auto failure = modify(*target, o.get(), E_CAL_OBJ_MOD_THIS, zones)) {
          remove(*target, savedUid, nullptr);
          return failure;
        }
      }
      RawPtr master = cloneOf(masterStored.raw);
      endSeriesBefore(source, master.get(), *masterStart, occurrence, zones);
      touch(master.get(), true);
      if (auto failure = modify(source, master.get(), E_CAL_OBJ_MOD_ALL, zones)) {
        remove(*target, savedUid, nullptr);
        return failure;
      }
      for (const Stored& o : fresh.outranked)
        if (o.rid && *o.rid >= occurrence) later.push_back(&o);
      for (const Stored* o : later)
        if (auto failure = remove(source, uid, o->raw)) return failure;
      written = {{target, savedUid}, {&source, uid}};
    }
  }
  for (const auto& [book, one] : written) refetch(*book, one);
  event.identifier = target->uid + "/" + savedUid;
  event.externalIdentifier = savedUid;
  event.calendarIdentifier = target->uid;
  return std::nullopt;
}

std::optional<std::string> EdsStore::removeEvent(const Event& event, Span span) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return kUnreachable;
  std::string uid;
  Book* book = split(event.identifier, uid);
  if (!book) return kGone;
  Book& source = *book;
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  Series fresh;
  if (!readFresh(source, uid, fresh)) return kGone;
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return kGone;
  const ZoneLookup zones = zonesOf(source);

  std::optional<std::string> failure;
  if (fresh.master && !fresh.repeats()) {
    failure = remove(source, uid, nullptr);
  } else if (!fresh.master) {
    if (const Stored* o = overrideAt(fresh, *before->occurrenceDate))
      failure = fresh.overrides.size() == 1 ? remove(source, uid, nullptr) : remove(source, uid, o->raw);
  } else {
    const Stored& masterStored = *fresh.master;
    const Instant occurrence = *before->occurrenceDate;
    const std::optional<Event> first = firstOccurrence(source, uid, fresh);
    const bool isFirst = first && first->occurrenceDate == occurrence;
    const std::optional<TimeValue> masterStart = timeOf(masterStored.raw, ICAL_DTSTART_PROPERTY, zones);
    if (!masterStart) return kGone;
    if (span == Span::futureEvents && isFirst) {
      failure = remove(source, uid, nullptr);
    } else {
      RawPtr master = cloneOf(masterStored.raw);
      std::vector<const Stored*> doomed;
      if (span == Span::futureEvents) {
        endSeriesBefore(source, master.get(), *masterStart, occurrence, zones);
        for (const std::vector<Stored>* list : {&fresh.overrides, &fresh.outranked})
          for (const Stored& o : *list)
            if (o.rid && *o.rid >= occurrence) doomed.push_back(&o);
      } else {
        icalcomponent_add_property(master.get(), timeProperty(ICAL_EXDATE_PROPERTY, occurrence, masterStart->isDate(),
                                                              WriteZone::of(*masterStart)));
        for (const std::vector<Stored>* list : {&fresh.overrides, &fresh.outranked})
          for (const Stored& o : *list)
            if (o.rid == occurrence) doomed.push_back(&o);
      }
      touch(master.get(), true);
      // The master first: should a later step fail, the occurrences are gone from
      // view already and nothing the user keeps is lost.
      failure = modify(source, master.get(), E_CAL_OBJ_MOD_ALL, zones);
      for (const Stored* o : doomed) {
        if (failure) break;
        failure = remove(source, uid, o->raw);
      }
    }
  }
  refetch(source, uid);
  return failure;
}

}  // namespace tolve

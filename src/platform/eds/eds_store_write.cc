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

// The EDS layer's own names, taken one by one.
using eds::Book;
using eds::Ref;
using eds::Series;
using eds::Stored;
using eds::TimeValue;
using eds::WriteZone;
using eds::ZoneLookup;
using eds::instantOf;
using eds::localZone;
using eds::native;
using eds::newUid;
using eds::removeProperties;
using eds::resolveZone;
using eds::setRules;
using eds::setText;
using eds::taken;
using eds::timeOf;
using eds::timeProperty;
using eds::touch;
using eds::zonesOf;

namespace {

const char* const kGone = "The event no longer exists in the calendar store.";
const char* const kUnreachable = "The calendar store (Evolution Data Server) cannot be reached.";
const char* const kNotBackYet = "The calendar store (Evolution Data Server) restarted and has not reopened the calendar yet.";
// How long a write waits for its calendar to be reopened after its backend died.
constexpr auto kReviveWait = std::chrono::seconds(5);

// The calendar part of an event identifier; "" when it has none.
std::string calendarOf(const std::string& identifier) {
  const size_t slash = identifier.find('/');
  return slash == std::string::npos ? std::string() : identifier.substr(0, slash);
}

using RawPtr = std::unique_ptr<icalcomponent, void (*)(icalcomponent*)>;
// The clone belongs to the returned pointer, so an edit can be dropped on any early return without
// touching the stored component.
RawPtr cloneOf(icalcomponent* c) { return RawPtr(icalcomponent_new_clone(c), icalcomponent_free); }

// libical-glib's copy of a component of ours, for EDS's calls.
Ref<ICalComponent> forEds(icalcomponent* c) {
  // The copy goes through iCalendar text, so it shares no memory with `c`. The _r variant hands
  // its string to the caller, hence the free.
  char* text = icalcomponent_as_ical_string_r(c);
  Ref<ICalComponent> out = Ref<ICalComponent>::adopt(i_cal_component_new_from_string(text));
  free(text);
  return out;
}

// The zone of every TZID a component's times name goes to the calendar first, so
// that EDS stores its VTIMEZONE beside the event.
std::optional<Error> addZones(Book& target, icalcomponent* c, const ZoneLookup& zones) {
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
    eds::GlibError error;
    if (!e_cal_client_add_timezone_sync(target.client.get(), named.get(), nullptr, error.out()))
      return error.failure("The time zone cannot be stored.");
  }
  return std::nullopt;
}

std::optional<Error> create(Book& target, icalcomponent* c, const ZoneLookup& zones) {
  if (auto failure = addZones(target, c, zones)) return failure;
  eds::GlibError error;
  gchar* uid = nullptr;
  if (!e_cal_client_create_object_sync(target.client.get(), forEds(c).get(), E_CAL_OPERATION_FLAG_NONE, &uid,
                                       nullptr, error.out()))
    return error.failure("The event cannot be saved.");
  g_free(uid);
  return std::nullopt;
}

std::optional<Error> modify(Book& target, icalcomponent* c, ECalObjModType mod, const ZoneLookup& zones) {
  if (auto failure = addZones(target, c, zones)) return failure;
  eds::GlibError error;
  if (!e_cal_client_modify_object_sync(target.client.get(), forEds(c).get(), mod, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                       error.out()))
    return error.failure("The event cannot be saved.");
  return std::nullopt;
}

// Removes the whole series (no component), or one override only, never touching the
// master.
std::optional<Error> remove(Book& book, const std::string& uid, icalcomponent* override_) {
  eds::GlibError error;
  std::string rid;
  if (override_) rid = taken(e_cal_util_component_get_recurid_as_string(forEds(override_).get()));
  const bool removed = e_cal_client_remove_object_sync(
      book.client.get(), uid.c_str(), override_ ? rid.c_str() : nullptr,
      override_ ? E_CAL_OBJ_MOD_ONLY_THIS : E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr, error.out());
  if (!removed) return error.failure("The event cannot be removed.");
  return std::nullopt;
}

void setUid(icalcomponent* c, const std::string& uid) {
  removeProperties(c, ICAL_UID_PROPERTY);
  icalcomponent_add_property(c, icalproperty_new_uid(uid.c_str()));
}

// SEQUENCE counts revisions of one UID, so a component saved under a new UID starts again at 0
// instead of inheriting the count of the series it was cloned from.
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

// Needed wherever a master's clone becomes a single occurrence: with its rules left in, the copy
// would repeat as well.
void stripRepetition(icalcomponent* c) {
  for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY})
    removeProperties(c, k);
}

// Wall-clock seconds of `at` in `zone` (counted as if the wall clock were UTC).
int64_t wallSeconds(Instant at, ICalTimezone* zone) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  // floor rounds towards the past for times before 1970 too, where a plain cast would round
  // towards zero. For 08:00 UTC and a zone one hour ahead, the result is 09:00 counted as UTC
  // seconds.
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(at)), 0, utc);
  if (zone) icaltimezone_convert_time(&t, utc, native(zone));
  // With the zone cleared, the converted fields are counted exactly as they read on the clock.
  t.zone = nullptr;
  return icaltime_as_timet(t);
}

// The inverse of wallSeconds: the number is split into clock fields, which are then read as a time
// in `zone`. A null zone means UTC in both functions, so they must be given the same one.
Instant fromWall(int64_t wall, ICalTimezone* zone) {
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(wall), 0, icaltimezone_get_utc_timezone());
  t.zone = nullptr;
  return static_cast<Instant>(icaltime_as_timet_with_zone(t, zone ? native(zone) : icaltimezone_get_utc_timezone()));
}

// The zone in which a series' slots keep their wall clock: its start's zone (the
// local zone for floating times and dates, none for UTC).
ICalTimezone* seriesZone(const TimeValue& start) {
  if (start.isUtc()) return nullptr;
  // A date carries no zone and a floating time has none set, so both fall through to the local
  // zone.
  if (!start.isDate() && start.zone) return start.zone;
  return localZone();
}

// A slot-naming value (EXDATE, RECURRENCE-ID) moved with its series by `delta` of
// wall-clock time, in its own form (DATE, TZID, UTC).
icalproperty* movedSlot(icalproperty* p, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  const std::optional<TimeValue> value = timeOf(p, zones);
  if (!value) return nullptr;
  // The shift is added on the wall clock, not to the instant. Moved by one day (86400), a 09:00
  // slot on the eve of a clock change lands on 09:00 the next day, although only 23 or 25 hours
  // pass between the two.
  const Instant moved = fromWall(wallSeconds(value->instant(), zone) + delta, zone);
  // The property kind is taken from `p`, so an EXDATE stays an EXDATE and a RECURRENCE-ID stays
  // one. The caller owns the result until it is added to a component.
  return timeProperty(icalproperty_isa(p), moved, value->isDate(), WriteZone::of(*value));
}

// Moves every EXDATE of `master` by `delta` of the series' wall clock.
void moveExclusions(icalcomponent* master, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  if (delta == 0) return;
  // The moved values are collected first and added after the removal pass, so the pass cannot meet
  // them and move them again.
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
  // The replacement is built before the old property goes, so a slot that cannot be read leaves
  // the override as it was.
  icalproperty* moved = movedSlot(rid, delta, zone, zones);
  if (!moved) return;
  icalcomponent_remove_property(c, rid);
  // Removing a property only detaches it from the component; it still has to be freed.
  icalproperty_free(rid);
  icalcomponent_add_property(c, moved);
}

// Copies into `event` the fields the caller changed relative to `before`; `timeChanged`
// tells whether its times changed. Instead, the refusal of times it cannot write, the
// event left as it was.
std::optional<Error> applyFields(icalcomponent* event, const Event& before, const Event& after,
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

// Start and end are kept apart because an event may begin in one zone and end in another. Without
// a readable DTEND, the end takes the start's zone.
Zones zonesOf(icalcomponent* c, const ZoneLookup& lookup) {
  Zones out;
  const std::optional<TimeValue> start = timeOf(c, ICAL_DTSTART_PROPERTY, lookup);
  const std::optional<TimeValue> end = timeOf(c, ICAL_DTEND_PROPERTY, lookup);
  out.start = start ? WriteZone::of(*start) : WriteZone::local();
  out.end = end ? WriteZone::of(*end) : out.start;
  return out;
}

const Stored* overrideAt(const Series& series, Instant occurrence) {
  // The match is on the original slot, not on where the override now starts, and it must be exact.
  // The pointer leads into `series` and is good only while that stays alive and unchanged.
  for (const Stored& o : series.overrides)
    if (o.rid == occurrence) return &o;
  return nullptr;
}

gboolean countInstance(ICalComponent*, ICalTime* start, ICalTime*, gpointer data, GCancellable*, GError**) {
  auto* state = static_cast<std::pair<Instant, int64_t>*>(data);
  // Returning FALSE ends the expansion at the first slot that is not before the limit, so the
  // limit itself is not counted.
  if (instantOf(start) >= state->first) return FALSE;
  ++state->second;
  return TRUE;
}

// How many slots the rule `p` of `master` (alone: no RDATE, EXDATE or other rule)
// gives before `occurrence`.
int64_t countBefore(Book& book, icalcomponent* master, icalproperty* p, Instant occurrence, Instant start) {
  // The rule is expanded on a clone stripped of all repetition, so an excluded slot still counts.
  // COUNT includes such slots too, which is why visible occurrences would give the wrong number.
  RawPtr one = cloneOf(master);
  stripRepetition(one.get());
  icalrecurrencetype r = icalproperty_get_rrule(p);
  icalcomponent_add_property(one.get(), icalproperty_new_rrule(r));
  Ref<ICalComponent> component = forEds(one.get());
  std::pair<Instant, int64_t> state{occurrence, 0};
  // The window opens a day before the series starts, so its first slot is well inside, and closes
  // one second after the occurrence.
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
      // For a weekly rule with COUNT=10 split at its fourth slot, three slots lie before it and
      // the old series gets COUNT=3. The floor of 1 matters because a count of 0 is treated as no
      // COUNT at all, which would leave the rule without an end.
      r.count = static_cast<int>(std::max<int64_t>(1, countBefore(book, master, p, occurrence, start.instant())));
    } else if (start.isDate()) {
      // The local date before the occurrence's.
      icalproperty* day = timeProperty(ICAL_DTSTART_PROPERTY, occurrence - 86'400, true, WriteZone{});
      r.until = icalproperty_get_dtstart(day);
      icalproperty_free(day);
    } else if (!start.isUtc() && !start.zone) {
      // For a floating series UNTIL must be floating as well, so the second before the occurrence
      // is written as local clock time and its zone is then cleared. An occurrence at 09:00:00
      // gives 08:59:59.
      icalproperty* wall = timeProperty(ICAL_DTSTART_PROPERTY, occurrence - 1, false, WriteZone::local());
      r.until = icalproperty_get_dtstart(wall);
      r.until.zone = nullptr;
      icalproperty_free(wall);
    } else {
      // Series with a zone or in UTC take their UNTIL in UTC, as iCalendar requires, again one
      // second before the slot.
      r.until = icaltime_from_timet_with_zone(static_cast<time_t>(occurrence) - 1, 0,
                                              icaltimezone_get_utc_timezone());
    }
    // iCalendar does not allow UNTIL and COUNT in the same rule, so a counted rule is left with
    // its COUNT alone.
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

std::optional<Error> EdsStore::refuseUnlessWritable(Book& book) {
  if (book.client && !e_client_is_readonly(E_CLIENT(book.client.get()))) return std::nullopt;
  if (!book.client)
    return book.failure ? *book.failure : Error("The calendar \"" + book.calendar.title + "\" cannot be opened.");
  return Error::readOnly("The calendar \"" + book.calendar.title + "\" is read-only.");
}

std::optional<Error> EdsStore::saveNew(Event& event) {
  if (event.calendarIdentifier.empty()) return "No calendar has been set.";
  Book* book = bookOf(event.calendarIdentifier);
  if (!book) return noSuchCalendar(event.calendarIdentifier);
  if (auto refusal = refuseUnlessWritable(*book)) return refusal;
  if (auto refusal = refusalOfNewEvent(event)) return refusal;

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

namespace {

// One save of an event that exists: the series as EDS holds it now, the occurrence
// before and after the change, and what the save wrote, for the reply's read-back.
struct SeriesSave {
  Book& source;
  Book& target;
  const std::string& uid;
  const Series& fresh;
  const Event& before;
  const Event& after;
  const ZoneLookup zones;
  const bool rulesChanged;
  const bool moved;
  std::string savedUid;
  std::vector<std::pair<Book*, std::string>> written;  // series to read back

  // The overrides but `except`, copied.
  std::vector<RawPtr> othersOf(const Stored* except) const {
    std::vector<RawPtr> out;
    for (const Stored& o : fresh.overrides)
      if (&o != except) out.push_back(cloneOf(o.raw));
    return out;
  }

  // The whole series (master, then its overrides) into `target`, then out of `source`.
  std::optional<Error> moveWhole(icalcomponent* master, const std::vector<RawPtr>& overrides) {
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
};

// Where in a repeating series the edited occurrence stands.
struct SeriesPlace {
  const Stored& master;
  Instant occurrence;
  TimeValue masterStart;
  bool dateSeries;
  WriteZone ridZone;
  Zones masterZones;
  const Stored* existing;  // the occurrence's override, if it has one
};

// A plain event, or a lone override: the span changes nothing.
std::optional<Error> savePlain(SeriesSave& save) {
  const Series& fresh = save.fresh;
  const Stored* stored = fresh.master ? &*fresh.master : overrideAt(fresh, *save.before.occurrenceDate);
  if (!stored) return Error::notFound(kGone);
  RawPtr c = cloneOf(stored->raw);
  const Zones z = zonesOf(c.get(), save.zones);
  bool significant = false;
  if (auto refusal = applyFields(c.get(), save.before, save.after, z.start, z.end, &significant)) return refusal;
  if (save.rulesChanged && fresh.master) {
    setRules(c.get(), save.after.recurrenceRules);
    significant = true;
  }
  touch(c.get(), significant);
  if (save.moved) {
    if (!fresh.master) return "A single moved occurrence cannot go to another calendar on its own.";
    return save.moveWhole(c.get(), save.othersOf(nullptr));
  }
  if (auto failure =
          modify(save.source, c.get(), fresh.master ? E_CAL_OBJ_MOD_ALL : E_CAL_OBJ_MOD_THIS, save.zones))
    return failure;
  save.written = {{&save.source, save.uid}};
  return std::nullopt;
}

// One occurrence changed where it is: its override, made from the master if need be.
std::optional<Error> saveOccurrence(SeriesSave& save, const SeriesPlace& at) {
  RawPtr o = at.existing ? cloneOf(at.existing->raw) : cloneOf(at.master.raw);
  if (!at.existing) {
    stripRepetition(o.get());
    icalcomponent_add_property(o.get(),
                               timeProperty(ICAL_RECURRENCEID_PROPERTY, at.occurrence, at.dateSeries, at.ridZone));
    if (auto refusal = setSpan(o.get(), *save.before.start, *save.before.end, at.dateSeries, at.masterZones.start,
                               at.masterZones.end))
      return refusal;
  }
  const Zones z = zonesOf(o.get(), save.zones);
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
  save.savedUid = newUid();
  setUid(single.get(), save.savedUid);
  stripRepetition(single.get());
  removeProperties(single.get(), ICAL_RECURRENCEID_PROPERTY);
  const Zones z = zonesOf(single.get(), save.zones);
  const bool sameKind = after.allDay == at.dateSeries;
  if (auto refusal = setSpan(single.get(), *after.start, *after.end, after.allDay,
                             sameKind ? z.start : WriteZone::local(), sameKind ? z.end : WriteZone::local()))
    return refusal;
  Event unchanged = save.before;
  unchanged.start = after.start;
  unchanged.end = after.end;
  unchanged.allDay = after.allDay;
  if (auto refusal = applyFields(single.get(), unchanged, after, z.start, z.end)) return refusal;
  resetSequence(single.get());
  touch(single.get(), false);
  if (auto failure = create(save.target, single.get(), save.zones)) return failure;
  RawPtr master = cloneOf(at.master.raw);
  icalcomponent_add_property(master.get(),
                             timeProperty(ICAL_EXDATE_PROPERTY, at.occurrence, at.dateSeries, at.ridZone));
  touch(master.get(), true);
  if (auto failure = modify(save.source, master.get(), E_CAL_OBJ_MOD_ALL, save.zones)) {
    remove(save.target, save.savedUid, nullptr);
    return failure;
  }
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
  Event whole = save.before;
  const Instant shift = *after.start - *save.before.start;
  whole.start = at.master.start;
  whole.end = at.master.end;
  Event changed = after;
  changed.start = at.master.start + shift;
  changed.end = *changed.start + (*after.end - *after.start);
  bool significant = false;
  if (auto refusal =
          applyFields(master.get(), whole, changed, at.masterZones.start, at.masterZones.end, &significant))
    return refusal;
  int64_t delta = 0;
  ICalTimezone* zone = seriesZone(at.masterStart);
  if (changed.allDay == at.dateSeries) {
    delta = wallSeconds(*changed.start, zone) - wallSeconds(at.master.start, zone);
    moveExclusions(master.get(), delta, zone, save.zones);
  }
  bool dropExceptions = false;
  if (save.rulesChanged) {
    setRules(master.get(), after.recurrenceRules);
    significant = true;
    // Without repetition, its moved occurrences have nothing left to replace.
    dropExceptions =
        after.recurrenceRules.empty() && !icalcomponent_get_first_property(master.get(), ICAL_RDATE_PROPERTY);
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
  if (delta != 0 || dropExceptions)
    if (auto failure = rewriteOverrides(save, overrides, dropExceptions)) return failure;
  save.written = {{&save.source, save.uid}};
  return std::nullopt;
}

// The series that starts at the edited occurrence: the old one's master from there
// on, with its RDATEs and EXDATEs from there and the rest of a COUNT.
std::optional<Error> seriesFrom(SeriesSave& save, const SeriesPlace& at, RawPtr& next) {
  const Instant occurrence = at.occurrence;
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
      if (r.count <= 0) continue;
      const int64_t done = countBefore(save.source, at.master.raw, p, occurrence, at.master.start);
      r.count = static_cast<int>(std::max<int64_t>(1, r.count - done));
      icalproperty_set_rrule(p, r);
    }
  }
  forgetRuleEnds(next.get());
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
  const int64_t delta = save.after.allDay == at.dateSeries
                            ? wallSeconds(*save.after.start, zone) - wallSeconds(occurrence, zone)
                            : 0;
  moveExclusions(next.get(), delta, zone, save.zones);
  // Later moved occurrences go with the new series; the one edited here is where
  // the new series starts, so its override is used up.
  std::vector<RawPtr> carried;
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
  for (const Stored& o : save.fresh.outranked)
    if (o.rid && *o.rid >= occurrence) later.push_back(&o);
  for (const Stored* o : later)
    if (auto failure = remove(save.source, save.uid, o->raw)) return failure;
  save.written = {{&save.target, save.savedUid}, {&save.source, save.uid}};
  return std::nullopt;
}

// A repeating series: one occurrence where it is or into another calendar, the
// whole series, or the series split at the occurrence.
std::optional<Error> saveInSeries(SeriesSave& save, Span span, bool isFirst) {
  const Stored& master = *save.fresh.master;
  const Instant occurrence = *save.before.occurrenceDate;
  const std::optional<TimeValue> masterStart = timeOf(master.raw, ICAL_DTSTART_PROPERTY, save.zones);
  if (!masterStart) return Error::notFound(kGone);
  const SeriesPlace at{master,
                       occurrence,
                       *masterStart,
                       masterStart->isDate(),
                       WriteZone::of(*masterStart),
                       zonesOf(master.raw, save.zones),
                       overrideAt(save.fresh, occurrence)};
  if (span == Span::thisEvent && !save.rulesChanged)
    return save.moved ? moveOccurrence(save, at) : saveOccurrence(save, at);
  return isFirst ? saveWholeSeries(save, at) : splitSeries(save, at);
}

}  // namespace

std::optional<Error> EdsStore::saveEvent(Event& event, Span span) {
  if (!revival_.await({calendarOf(event.identifier), event.calendarIdentifier}, kReviveWait)) return kNotBackYet;
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return kUnreachable;
  std::string uid;
  Book* sourceBook = event.identifier.empty() ? nullptr : split(event.identifier, uid);
  if (!sourceBook) return saveNew(event);
  Book& source = *sourceBook;
  Book* target = &source;
  if (!event.calendarIdentifier.empty() && event.calendarIdentifier != source.uid) {
    target = bookOf(event.calendarIdentifier);
    if (!target) return noSuchCalendar(event.calendarIdentifier);
  }
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  if (target != &source)
    if (auto refusal = refuseUnlessWritable(*target)) return refusal;
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  // The series as EDS holds it now, not as this store last saw it.
  Series fresh;
  if (!readFresh(source, uid, fresh)) return Error::notFound(kGone);
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return Error::notFound(kGone);
  const std::optional<Event> seen = occurrenceOf(source, uid, source.series[uid], event.occurrenceDate);
  Event after;
  if (auto refusal = savedEvent(*before, seen ? *seen : *before, event, after)) return refusal;
  SeriesSave save{source, *target, uid, fresh, *before, after, zonesOf(source),
                  after.recurrenceRules != before->recurrenceRules, target != &source, uid, {}};
  std::optional<Error> failure;
  if (!fresh.repeats()) {
    failure = savePlain(save);
  } else {
    const std::optional<Event> first = firstOccurrence(source, uid, fresh);
    failure = saveInSeries(save, span, first && first->occurrenceDate == before->occurrenceDate);
  }
  if (failure) return failure;
  for (const auto& [book, one] : save.written) refetch(*book, one);
  event.identifier = target->uid + "/" + save.savedUid;
  event.externalIdentifier = save.savedUid;
  event.calendarIdentifier = target->uid;
  return std::nullopt;
}

std::optional<Error> EdsStore::removeEvent(const Event& event, Span span) {
  if (!revival_.await({calendarOf(event.identifier)}, kReviveWait)) return kNotBackYet;
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return kUnreachable;
  std::string uid;
  Book* book = split(event.identifier, uid);
  if (!book) return Error::notFound(kGone);
  Book& source = *book;
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  Series fresh;
  if (!readFresh(source, uid, fresh)) return Error::notFound(kGone);
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return Error::notFound(kGone);
  const ZoneLookup zones = zonesOf(source);

  std::optional<Error> failure;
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
    if (!masterStart) return Error::notFound(kGone);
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

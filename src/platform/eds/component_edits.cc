/*
 * Edits the raw libical components of a series in place: identity, changed fields, slots shifted
 * with the series, and an early end. Shifts are made on the wall clock, through wallSeconds() and
 * its inverse fromWall(), so a slot keeps its hour across a change of clocks. endSeriesBefore()
 * limits each rule by COUNT, taken from countBefore(), or by UNTIL. A caller that must keep the
 * original passes a cloneOf() it.
 */
#include "platform/eds/component_edits.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/eds/writes.h"

namespace tolve::eds {

namespace {

// The inverse of wallSeconds(): the seconds are unpacked into clock digits as if UTC, then the
// digits are read again in `zone` (null: UTC). In a zone two hours ahead of UTC, digits of 09:00
// give the instant 07:00 UTC.
Instant fromWall(int64_t wall, ICalTimezone* zone) {
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(wall), 0, icaltimezone_get_utc_timezone());
  t.zone = nullptr;
  return static_cast<Instant>(icaltime_as_timet_with_zone(t, zone ? native(zone) : icaltimezone_get_utc_timezone()));
}

// A slot-naming value (EXDATE, RECURRENCE-ID) moved with its series by `delta` of
// wall-clock time, in its own form (DATE, TZID, UTC).
icalproperty* movedSlot(icalproperty* p, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  const std::optional<TimeValue> value = timeOf(p, zones);
  if (!value) return nullptr;
  // The shift is added between the two conversions, not to the instant: with a delta of 3600 a
  // 09:00 slot becomes 10:00 in winter and in summer alike.
  const Instant moved = fromWall(wallSeconds(value->instant(), zone) + delta, zone);
  return timeProperty(icalproperty_isa(p), moved, value->isDate(), WriteZone::of(*value));
}

// Counts instances into `data` (a bound and a count) and returns FALSE at the first one at or
// after the bound, which ends the generation.
gboolean countInstance(ICalComponent*, ICalTime* start, ICalTime*, gpointer data, GCancellable*, GError**) {
  auto* state = static_cast<std::pair<Instant, int64_t>*>(data);
  if (instantOf(start) >= state->first) return FALSE;
  ++state->second;
  return TRUE;
}

}  // namespace

RawPtr cloneOf(icalcomponent* c) { return RawPtr(icalcomponent_new_clone(c), icalcomponent_free); }

void setUid(icalcomponent* c, const std::string& uid) {
  removeProperties(c, ICAL_UID_PROPERTY);
  icalcomponent_add_property(c, icalproperty_new_uid(uid.c_str()));
}

void resetSequence(icalcomponent* c) {
  removeProperties(c, ICAL_SEQUENCE_PROPERTY);
  icalcomponent_add_property(c, icalproperty_new_sequence(0));
}

void forgetRuleEnds(icalcomponent* c) {
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY))
    icalproperty_remove_parameter_by_name(p, "X-EVOLUTION-ENDDATE");
}

void stripRepetition(icalcomponent* c) {
  for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY})
    removeProperties(c, k);
}

int64_t wallSeconds(Instant at, ICalTimezone* zone) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(at)), 0, utc);
  if (zone) icaltimezone_convert_time(&t, utc, native(zone));
  t.zone = nullptr;
  return icaltime_as_timet(t);
}

ICalTimezone* seriesZone(const TimeValue& start) {
  if (start.isUtc()) return nullptr;
  if (!start.isDate() && start.zone) return start.zone;
  return localZone();
}

void moveExclusions(icalcomponent* master, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  if (delta == 0) return;
  std::vector<icalproperty*> moved;
  // The replacements are only collected here and added after the walk, so none of them is met and
  // shifted a second time.
  removeProperties(master, ICAL_EXDATE_PROPERTY, [&](icalproperty* p) {
    if (icalproperty* m = movedSlot(p, delta, zone, zones)) moved.push_back(m);
    return true;
  });
  for (icalproperty* p : moved) icalcomponent_add_property(master, p);
}

void moveRecurrenceId(icalcomponent* c, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones) {
  if (delta == 0) return;
  icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
  if (!rid) return;
  // Built before the old one is removed, so a value that cannot be read leaves the component
  // unchanged.
  icalproperty* moved = movedSlot(rid, delta, zone, zones);
  if (!moved) return;
  icalcomponent_remove_property(c, rid);
  icalproperty_free(rid);
  icalcomponent_add_property(c, moved);
}

WriteZones writeZonesOf(icalcomponent* c, const ZoneLookup& lookup) {
  WriteZones out;
  const std::optional<TimeValue> start = timeOf(c, ICAL_DTSTART_PROPERTY, lookup);
  const std::optional<TimeValue> end = timeOf(c, ICAL_DTEND_PROPERTY, lookup);
  out.start = start ? WriteZone::of(*start) : WriteZone::local();
  // Without a DTEND (a DURATION, say) the end is written in the start's zone.
  out.end = end ? WriteZone::of(*end) : out.start;
  return out;
}

std::optional<Error> applyFields(icalcomponent* event, const Event& before, const Event& after,
                                 const WriteZone& startZone, const WriteZone& endZone, bool* timeChanged) {
  const bool changed = after.start != before.start || after.end != before.end || after.allDay != before.allDay;
  if (timeChanged) *timeChanged = changed;
  if (changed) {
    // A change between all-day and timed writes times as a new event would.
    const WriteZone fresh = WriteZone::local();
    // The only step that can refuse, so it runs before the texts are touched. The start and end of
    // `after` must be set whenever the times differ, as they are dereferenced here.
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

int64_t countBefore(Book& book, icalcomponent* master, icalproperty* p, Instant occurrence, Instant start) {
  // Counted on a copy reduced to this one rule, since COUNT includes slots that an EXDATE hides.
  // The range opens a day before the start so that the first slot falls inside it. A daily rule
  // from the 1st gives 3 for an occurrence on the 4th.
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

void endSeriesBefore(Book& book, icalcomponent* master, const TimeValue& start, Instant occurrence,
                     const ZoneLookup& zones) {
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype r = icalproperty_get_rrule(p);
    if (r.count > 0) {
      // At least 1, because libical takes a count of 0 as no COUNT at all. COUNT=10 daily from the
      // 1st, ended before the 4th, becomes COUNT=3.
      r.count = static_cast<int>(std::max<int64_t>(1, countBefore(book, master, p, occurrence, start.instant())));
    } else if (start.isDate()) {
      // The local date before the occurrence's.
      icalproperty* day = timeProperty(ICAL_DTSTART_PROPERTY, occurrence - 86'400, true, WriteZone{});
      r.until = icalproperty_get_dtstart(day);
      icalproperty_free(day);
    } else if (!start.isUtc() && !start.zone) {
      // The property only serves to get the local wall clock, so it is freed and never added.
      // UNTIL is inclusive, hence the one second less.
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

}  // namespace tolve::eds

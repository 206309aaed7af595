/*
 * Decides whether a save or removal may go ahead and which kind of edit it is, from plain values
 * and callbacks alone; nothing is written or remembered here. A new event passes through
 * refusalOfNewSave, which checks the calendar, then times and rules. For an existing event,
 * refusalOfChangeSave settles the target calendar and checks the rules, while planSave merges the
 * caller's fields with the stored ones, checks the times and picks the kind. removalKindOf does
 * the picking for removals.
 */
#include "calendar/save_rules.h"

namespace tolve {

namespace {

// The last instant, 253402300799, is refused as a start but accepted as an end, which lies outside
// the half-open range. NaN fails both comparisons and is refused too.
bool storableStart(Instant t) { return t >= kFirstStoreInstant && t < kLastStoreInstant; }
bool storableEnd(Instant t) { return t >= kFirstStoreInstant && t <= kLastStoreInstant; }

}  // namespace

std::optional<Error> refusalOfInstants(Instant start, Instant end) {
  if (!storableStart(start)) return kStartOutOfRange;
  if (!storableEnd(end)) return kEndOutOfRange;
  return std::nullopt;
}

std::optional<Error> refusalOfRules(const std::vector<RecurrenceRule>& rules) {
  for (const RecurrenceRule& rule : rules) {
    if (rule.frequency < Frequency::daily || rule.frequency > Frequency::yearly) return "The recurrence frequency is not supported.";
    if (rule.interval < 1) return "The recurrence interval must be at least 1.";
    // iCalendar (libical) holds the interval in 16 bits; larger would be cut short.
    if (rule.interval > 32767) return "The recurrence interval must be at most 32767.";
    if (rule.occurrenceCount && *rule.occurrenceCount < 1) return "The recurrence count must be at least 1.";
  }
  return std::nullopt;
}

Error noSuchCalendar(const std::string& identifier) {
  return Error::notFound("The calendar \"" + identifier + "\" does not exist.");
}

std::optional<Error> refusalOfNewEvent(const Event& event) {
  if (!event.start) return "No start date has been set.";
  if (!event.end) return "No end date has been set.";
  // Both optionals must be known to be set before this reads them. An end equal to the start
  // passes the next check, so events of no length can be saved.
  if (auto outOfRange = refusalOfInstants(*event.start, *event.end)) return outOfRange;
  if (*event.end < *event.start) return "The start date must be before the end date.";
  return refusalOfRules(event.recurrenceRules);
}

// A three-way merge, field by field. With title "A" seen and "B" stored, a caller who leaves "A"
// gets "B", and one who sends "C" gets "C". Fields not listed below, such as calendarIdentifier,
// come from `changed` as they are.
Event changesOnto(const Event& now, const Event& seen, const Event& changed) {
  Event out = changed;
  auto keepUnlessChanged = [](auto& field, const auto& nowValue, const auto& seenValue) {
    if (field == seenValue) field = nowValue;
  };
  keepUnlessChanged(out.title, now.title, seen.title);
  keepUnlessChanged(out.location, now.location, seen.location);
  keepUnlessChanged(out.notes, now.notes, seen.notes);
  keepUnlessChanged(out.url, now.url, seen.url);
  keepUnlessChanged(out.start, now.start, seen.start);
  keepUnlessChanged(out.end, now.end, seen.end);
  keepUnlessChanged(out.allDay, now.allDay, seen.allDay);
  keepUnlessChanged(out.recurrenceRules, now.recurrenceRules, seen.recurrenceRules);
  return out;
}

std::optional<Error> savedEvent(const Event& now, const Event& seen, const Event& changed, Event& saved) {
  saved = changesOnto(now, seen, changed);
  // A caller who cleared a time gets the stored one back, so `now` must have both for the reads
  // below.
  if (!saved.start) saved.start = now.start;
  if (!saved.end) saved.end = now.end;
  // Times the caller left as they are stored are not the caller's to answer for.
  if (saved.start != now.start && !storableStart(*saved.start)) return kStartOutOfRange;
  if (saved.end != now.end && !storableEnd(*saved.end)) return kEndOutOfRange;
  // Start and end are merged separately, so this can fail on times the caller had in order: seen 9
  // to 10, stored 12 to 13, end changed to 11 gives 12 to 11.
  if (*saved.end < *saved.start) return "The start date must be before the end date.";
  return std::nullopt;
}

std::optional<Error> refusalOfNewSave(const Event& event, const SaveCalendars& calendars) {
  if (event.calendarIdentifier.empty()) return "No calendar has been set.";
  if (!calendars.exists(event.calendarIdentifier)) return noSuchCalendar(event.calendarIdentifier);
  if (auto refusal = calendars.refusalToWrite(event.calendarIdentifier)) return refusal;
  return refusalOfNewEvent(event);
}

std::optional<Error> refusalOfChangeSave(const Event& event, const std::string& source,
                                         const SaveCalendars& calendars, std::string& target) {
  target = event.calendarIdentifier.empty() ? source : event.calendarIdentifier;
  if (target != source && !calendars.exists(target)) return noSuchCalendar(target);
  if (auto refusal = calendars.refusalToWrite(source)) return refusal;
  if (target != source)
    if (auto refusal = calendars.refusalToWrite(target)) return refusal;
  return refusalOfRules(event.recurrenceRules);
}

std::optional<Error> planSave(const Event& now, const Event& seen, const Event& changed, Span span, bool repeats,
                              bool moved, const std::function<bool()>& isFirst, SavePlan& plan) {
  if (auto refusal = savedEvent(now, seen, changed, plan.after)) return refusal;
  plan.rulesChanged = plan.after.recurrenceRules != now.recurrenceRules;
  // The order of the tests matters: changed rules rule out the single-occurrence kinds. Sending
  // new rules for the third occurrence with thisEvent gives splitSeries, and `moved` plays no
  // part.
  if (!repeats)
    plan.kind = SaveKind::plain;
  else if (span == Span::thisEvent && !plan.rulesChanged)
    plan.kind = moved ? SaveKind::moveOccurrence : SaveKind::detachOccurrence;
  else
    plan.kind = isFirst() ? SaveKind::wholeSeries : SaveKind::splitSeries;
  return std::nullopt;
}

MasterChange masterChangeOf(const Event& before, const Event& after, Instant masterStart, Instant masterEnd) {
  MasterChange change{before, after};
  change.before.start = masterStart;
  change.before.end = masterEnd;
  // The master may start at another time than the occurrence, so it takes the shift, not the new
  // time. An occurrence going from 1000 to 1300, now ending at 1900, takes a master at 400 to 700,
  // ending at 1300.
  change.after.start = masterStart + (*after.start - *before.start);
  change.after.end = *change.after.start + (*after.end - *after.start);
  return change;
}

bool exceptionsGo(const Event& after, bool hasRdates) { return after.recurrenceRules.empty() && !hasRdates; }

Event atNewTimes(const Event& before, const Event& after) {
  Event out = before;
  out.start = after.start;
  out.end = after.end;
  out.allDay = after.allDay;
  return out;
}

RemovalKind removalKindOf(bool hasMaster, bool repeats, Span span, const std::function<bool()>& isFirst) {
  if (!hasMaster) return RemovalKind::loneOverrides;
  if (!repeats) return RemovalKind::whole;
  if (span == Span::thisEvent) return RemovalKind::thisOccurrence;
  // Ending a series before its first occurrence would leave nothing of it, so that case removes
  // the whole.
  return isFirst() ? RemovalKind::whole : RemovalKind::laterOccurrences;
}

}  // namespace tolve

#pragma once

// What every calendar store does the same way when it saves an event.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "error.h"

namespace tolve {

// The refusals of a start or end that the store cannot write.
inline constexpr const char* kStartOutOfRange = "start out of range";
inline constexpr const char* kEndOutOfRange = "end out of range";

// Whether a time value written in `year` is one the stores can write. iCalendar text
// holds the years 1 to 9999, but libical (3.0), through which both stores write,
// writes any year after 3000 as "00000000T000000", which no reader takes for a time.
constexpr int64_t kLastWritableYear = 3000;
constexpr bool writableYear(int64_t year) { return year >= 1 && year <= kLastWritableYear; }

// The refusal of a start or end beyond the instants a store holds: a query, whose
// range the store clamps to its years, must find the event afterwards, so the start
// comes before kLastStoreInstant; none when both are within. Infinite values are out.
std::optional<Error> refusalOfInstants(Instant start, Instant end);

// The refusal for rules an iCalendar store cannot hold, in the store's words; none
// when they can be saved.
std::optional<Error> refusalOfRules(const std::vector<RecurrenceRule>& rules);

// The refusal of a calendar identifier that names none of the store's calendars.
Error noSuchCalendar(const std::string& identifier);

// The refusal of a new event whose times or rules cannot be saved: no start, no end,
// either beyond the store's instants, an end before the start, or rules the store
// cannot hold; none when it can be saved. The calendar the store checks itself first.
std::optional<Error> refusalOfNewEvent(const Event& event);

// The caller's changes put onto the event as the store holds it now (`now`): a field
// the caller left as it was given (`seen`) keeps the stored value, so an outside edit
// the store has not read yet is not undone by an unrelated save.
Event changesOnto(const Event& now, const Event& seen, const Event& changed);

// The event a save of an existing one writes: changesOnto, with the stored start and
// end where the caller has none. Instead, the refusal of a start or end the caller
// changed beyond the store's instants (refusalOfInstants), or of an end before the
// start. How the times are written (their zone, their year) each store checks as it
// writes them.
std::optional<Error> savedEvent(const Event& now, const Event& seen, const Event& changed, Event& saved);

// What a store answers the save rules about its calendars, by identifier.
struct SaveCalendars {
  // Whether the store has the calendar.
  std::function<bool(const std::string& identifier)> exists;
  // None when the calendar (one the store has) takes writes, else why not, in the
  // store's words.
  std::function<std::optional<Error>(const std::string& identifier)> refusalToWrite;
};

// The refusal of a new event before anything is written: no calendar named, one the
// store does not have or that takes no writes, then refusalOfNewEvent; none when it
// can be saved.
std::optional<Error> refusalOfNewSave(const Event& event, const SaveCalendars& calendars);

// The calendar a save of an event that exists in the calendar `source` writes to,
// into `target`: the event's calendar when it names another one, else `source`.
// Instead, the refusal: a target the store does not have, one of the two that takes
// no writes (the source first), rules the store cannot hold.
std::optional<Error> refusalOfChangeSave(const Event& event, const std::string& source,
                                         const SaveCalendars& calendars, std::string& target);

// Which edit a save of an event that exists is; each store carries out the one named.
enum class SaveKind {
  plain,             // an event that does not repeat, or a lone override: the span changes nothing
  detachOccurrence,  // one occurrence, in its calendar: its own override
  moveOccurrence,    // one occurrence into another calendar: it leaves the series, an event of its own
  wholeSeries,       // the series, from its first occurrence
  splitSeries,       // from a later occurrence: the series ends before it, a new one starts there
};

// A save of an event that exists, as these rules decide it.
struct SavePlan {
  Event after;                // what the save writes (savedEvent)
  bool rulesChanged = false;  // the caller sent other rules than the event has now
  SaveKind kind = SaveKind::plain;
};

// Plans the save of `changed` onto the occurrence as the store holds it now (`now`)
// and as it last showed it (`seen`, as for savedEvent). `repeats`: the series
// repeats; `moved`: the save takes it into another calendar; `isFirst`, asked only
// when the kind depends on it: `now` is the series' first occurrence. New rules
// change the series from that occurrence on, whatever the span: one occurrence
// cannot carry rules of its own. Instead, the refusal of savedEvent.
std::optional<Error> planSave(const Event& now, const Event& seen, const Event& changed, Span span, bool repeats,
                              bool moved, const std::function<bool()>& isFirst, SavePlan& plan);

// The change a save makes to a series' first occurrence (`before` to `after`) as the
// change to the series' master, which starts at `masterStart` and ends at
// `masterEnd`: the master moves by as much as the occurrence's start, and takes its
// new length.
struct MasterChange {
  Event before;
  Event after;
};
MasterChange masterChangeOf(const Event& before, const Event& after, Instant masterStart, Instant masterEnd);

// Whether a series' moved occurrences and exclusions go with the save of its master
// as `after`: without repetition left (no rule, no RDATE, `hasRdates` false) they have
// nothing left to replace. REQUIRES: the save changes the rules.
bool exceptionsGo(const Event& after, bool hasRdates);

// An occurrence that leaves its series (moved into another calendar) as it was, but at
// the new times of `after`: it is written there first, then the other changes.
Event atNewTimes(const Event& before, const Event& after);

// Which removal a removal of an event that exists is; each store carries out the one named.
enum class RemovalKind {
  whole,             // the event, or the whole series
  loneOverrides,     // an occurrence of a series the store holds no master for: its overrides
  thisOccurrence,    // one occurrence: excluded from its series (EXDATE), its override gone
  laterOccurrences,  // the series ends before the occurrence
};

// The removal of an occurrence of a series that has a master (`hasMaster`) and
// repeats (`repeats`), or neither; `isFirst`, asked only when the kind depends on
// it: the occurrence is the series' first. On an event that does not repeat the
// span changes nothing.
RemovalKind removalKindOf(bool hasMaster, bool repeats, Span span, const std::function<bool()>& isFirst);

}  // namespace tolve

#pragma once

// Changes to the components of a series that the store's edits make, beyond the
// single properties of components.h: identity (UID, SEQUENCE), the host's changed
// fields, the slots moved with their series, and the series ended before one of them.

#include <memory>
#include <optional>
#include <string>

#include "calendar/store.h"
#include "platform/eds/book.h"
#include "platform/eds/components.h"
#include "error.h"

namespace tolve::eds {

// A component of EDS's libical that the store owns (a copy to edit).
using RawPtr = std::unique_ptr<icalcomponent, void (*)(icalcomponent*)>;
RawPtr cloneOf(icalcomponent* c);

void setUid(icalcomponent* c, const std::string& uid);
void resetSequence(icalcomponent* c);
// EDS caches a rule's end in a parameter of its own; a changed rule must not keep it.
void forgetRuleEnds(icalcomponent* c);
// Drops RRULE, RDATE, EXDATE and EXRULE.
void stripRepetition(icalcomponent* c);

// Wall-clock seconds of `at` in `zone` (counted as if the wall clock were UTC).
int64_t wallSeconds(Instant at, ICalTimezone* zone);
// The zone in which a series' slots keep their wall clock: its start's zone (the
// local zone for floating times and dates, none for UTC).
ICalTimezone* seriesZone(const TimeValue& start);
// Moves every EXDATE of `master` by `delta` of the series' wall clock.
void moveExclusions(icalcomponent* master, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones);
// Sets RECURRENCE-ID of an override to its slot moved by `delta`.
void moveRecurrenceId(icalcomponent* c, int64_t delta, ICalTimezone* zone, const ZoneLookup& zones);

// How the start and the end of a component are written.
struct WriteZones {
  WriteZone start;
  WriteZone end;
};
WriteZones writeZonesOf(icalcomponent* c, const ZoneLookup& lookup);

// Copies into `event` the fields the caller changed relative to `before`; `timeChanged`
// tells whether its times changed. Instead, the refusal of times it cannot write, the
// event left as it was.
std::optional<Error> applyFields(icalcomponent* event, const Event& before, const Event& after,
                                 const WriteZone& startZone, const WriteZone& endZone,
                                 bool* timeChanged = nullptr);

// How many slots the rule `p` of `master` (alone: no RDATE, EXDATE or other rule)
// gives before `occurrence`.
int64_t countBefore(Book& book, icalcomponent* master, icalproperty* p, Instant occurrence, Instant start);

// Ends `master` before `occurrence`: UNTIL just before it, or COUNT reduced to the
// slots before it; RDATEs from it on go.
void endSeriesBefore(Book& book, icalcomponent* master, const TimeValue& start, Instant occurrence,
                     const ZoneLookup& zones);

}  // namespace tolve::eds

#pragma once

// What a save or a removal does to an event's file: one function per kind of change.
// Each starts from the file as it is on disk now (CurrentFile), changes its component
// tree, and keeps every property and component it does not change (alarms,
// attendees, X- properties, zones, rule parts). SEQUENCE, DTSTAMP and LAST-MODIFIED
// follow RFC 5545. Committing what they give, and the index, are the store's
// (store_edits.h).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "calendar/save_rules.h"
#include "calendar/store.h"
#include "platform/vdir/ical/ical.h"
#include "platform/vdir/store/index.h"
#include "platform/vdir/zones/zones_of_file.h"
#include "error.h"

namespace tolve::vdir {

// The refusals, in the store's words.
extern const char* const kEventGone;
extern const char* const kSeriesTooDense;
extern const char* const kBeingChanged;  // another program is writing the file now

// An event's file as it is on disk now, parsed for an edit. Lives within the scope of
// the libical lock whose proof `zones` keeps.
struct CurrentFile {
  std::string text;  // as read: the commit expects the file to hold it still
  ical::ComponentPtr root;
  icalcomponent* calendar = nullptr;  // the VCALENDAR in `root`
  std::unique_ptr<FileZones> zones;
  IndexedFile file;  // its series and recurrence, resolved by the queries that read it

  const std::string& uid() const { return file.series->uid; }
  const IcsSeries& series() const { return *file.series; }
};

// Reads and parses the file at `path` that the index knows as `indexed`; none when it
// is gone or no longer holds that event (its UID changed meanwhile).
std::optional<CurrentFile> loadCurrentFile(const std::filesystem::path& path, const IndexedFile& indexed,
                                           const ical::Held& held);

// What an edit writes.
struct Rewrite {
  std::optional<std::string> text;  // the event's file anew; none: the file goes
  // An event that leaves the file (a series split off, an occurrence moved to another
  // calendar): its own file, and the name it asks for, without ".ics".
  std::optional<std::string> newText;
  std::string newName;
  std::string uid;  // the saved event's: a new series' for a split
};

// The file of a new event with UID `uid` into `text`: times in the local zone,
// SEQUENCE 0. Instead, the refusal of times it cannot write. REQUIRES: a start and an end.
std::optional<Error> newEventFile(const Event& event, const std::string& uid, std::string& text,
                                  const ical::Held& held);

// An event without a UID (invalid, but real feeds have them) gets a fresh one when it
// is saved, on each of its components.
void assignUid(CurrentFile& file);

// Saves. `before` is the occurrence (or event) as the file has it now, `after` the
// same with the caller's changes; `rulesChanged` when the caller sent
// other rules. REQUIRES: the file resolved (the query that gave `before` does it).

// The save of the kind the save rules name (calendar/save_rules.h), one of those below.
std::optional<Error> rewriteAs(SaveKind kind, CurrentFile& file, const Event& before, const Event& after,
                               bool rulesChanged, Rewrite& out);

// An event that does not repeat, or a lone override of a series the file has no
// master for: the span changes nothing.
std::optional<Error> editEvent(CurrentFile& file, const Event& before, const Event& after, bool rulesChanged,
                               Rewrite& out);

// One occurrence of a series, in the same calendar: an override in the same file
// (a new one, or the one that shows for that occurrence).
std::optional<Error> detachOccurrence(CurrentFile& file, const Event& before, const Event& after,
                                      Rewrite& out);

// One occurrence of a series into another calendar: it leaves the series (an EXDATE,
// its overrides dropped) as an event of its own, with a new UID.
std::optional<Error> moveOccurrence(CurrentFile& file, const Event& before, const Event& after, Rewrite& out);

// The whole series, from its first occurrence: the master moves by the change, and
// exclusions and overrides keep to the occurrences they name. Without any repetition
// left, overrides and exclusions go.
std::optional<Error> editSeries(CurrentFile& file, const Event& before, const Event& after, bool rulesChanged,
                                Rewrite& out);

// From a later occurrence: the series ends before it, and a new one (new UID, new
// file) starts there with the change, taking along the later overrides.
std::optional<Error> splitSeries(CurrentFile& file, const Event& before, const Event& after, bool rulesChanged,
                                 Rewrite& out);

// Removals.

// Ends the series before `occurrence`: UNTIL just before it, or COUNT reduced to the
// instances before it; RDATEs and overrides from it on go.
std::optional<Error> endSeriesBefore(CurrentFile& file, Instant occurrence);

// One occurrence of a series: an EXDATE, its overrides dropped.
void excludeOccurrence(CurrentFile& file, Instant occurrence);

// The overrides for `occurrence` of a series the file has no master for. False when
// nothing of the event is left in the file.
bool removeOverrides(CurrentFile& file, Instant occurrence);

}  // namespace tolve::vdir

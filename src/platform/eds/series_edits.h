#pragma once

// What a save or a removal of an event that exists does to its series in EDS, one
// function per kind of change. Every edit starts from the series as EDS holds it now
// (`fresh`) and keeps whatever it does not change; each write is one EDS call
// (writes.h). A step that fails after an earlier one wrote undoes what it can.
//
// "This and future" is never EDS's own E_CAL_OBJ_MOD_THIS_AND_FUTURE: removing with
// it on the local file backend deleted the whole series from disk while queries still
// showed the earlier occurrences. The series is ended by a change of its master
// instead (UNTIL, or a reduced COUNT) and its later overrides removed one by one.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/save_rules.h"
#include "calendar/store.h"
#include "platform/eds/book.h"
#include "platform/eds/component_edits.h"
#include "platform/eds/components.h"
#include "error.h"

namespace tolve::eds {

inline constexpr const char* kGone = "The event no longer exists in the calendar store.";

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
  std::vector<RawPtr> othersOf(const Stored* except) const;
  // The whole series (master, then its overrides) into `target`, then out of `source`.
  std::optional<Error> moveWhole(icalcomponent* master, const std::vector<RawPtr>& overrides);
};

// The save of the kind the save rules name (calendar/save_rules.h): a plain event or
// a lone override; in a repeating series one occurrence where it is or into another
// calendar, the whole series, or the series split at the occurrence.
std::optional<Error> saveAs(SaveKind kind, SeriesSave& save);

// Removes, from the repeating series `fresh` (its master starting at `masterStart`),
// the occurrence `occurrence` (thisOccurrence: an EXDATE, its override gone) or the
// occurrences from it on (laterOccurrences).
std::optional<Error> removeFromSeries(RemovalKind kind, Book& source, const std::string& uid, const Series& fresh,
                                      const TimeValue& masterStart, Instant occurrence, const ZoneLookup& zones);

}  // namespace tolve::eds

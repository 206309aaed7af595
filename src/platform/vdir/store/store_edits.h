#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/save_rules.h"
#include "calendar/store.h"
#include "platform/vdir/files/atomic_file.h"
#include "platform/vdir/ical/ical_lock.h"
#include "platform/vdir/store/index.h"
#include "platform/vdir/store/index_scan.h"
#include "platform/vdir/store/series_edits.h"
#include "error.h"

namespace tolve::vdir {

// Saves and removals as the store runs them: find the event in the index, check the
// calendars, read its file as it is now, make the kind of change the span and the
// changes call for (series_edits.h), commit it (atomic_file.h) and re-read what was
// written. An outside program that changes the file while it is being committed
// makes the edit start over from the file as it is then, a few times at most; one
// that is writing it in place as it is read (an editor truncates it, then writes) is
// waited for, a few short rounds. Runs under the store's lock, which guards the index.
class StoreEdits {
 public:
  StoreEdits(Index& index, IndexScan& scan);

  // As CalendarStore::saveEvent and removeEvent.
  std::optional<Error> save(Event& event, Span span, const ical::Held& held);
  std::optional<Error> remove(const Event& event, Span span, const ical::Held& held);

  // As CalendarStore::settleFor: when the index has no event `identifier` but its
  // calendar has a file it could not read that was written just now, waits for such
  // files to settle and reads them anew.
  std::optional<Error> settleFor(const std::string& identifier, const ical::Held& held);

 private:
  // One attempt; an error of kind conflict when an outside program changed a file it
  // was about to replace, and nothing was changed.
  std::optional<Error> saveOnce(Event& event, Span span, const ical::Held& held);
  std::optional<Error> saveNew(Event& event, const ical::Held& held);
  std::optional<Error> removeOnce(const Event& event, Span span, const ical::Held& held);
  std::optional<Error> refuseUnlessWritable(IndexedCalendar& calendar);
  // The store's calendars as the save rules ask about them.
  SaveCalendars calendars();
  // The event's file as it is on disk, for an edit, into `current` once another
  // program's write to it has settled. Instead, an error of kind notFound when it no
  // longer holds the event, or the refusal of one still being written after the last
  // round.
  std::optional<Error> loadSettled(const std::filesystem::path& path, const IndexedFile& indexed,
                                   std::optional<CurrentFile>& current, const ical::Held& held);
  std::optional<Error> commit(const std::vector<FileChange>& changes);
  // Re-reads the named files of the calendars just written.
  void afterWrite(const std::vector<std::pair<IndexedCalendar*, std::string>>& files, const ical::Held& held);

  Index& index_;
  IndexScan& scan_;
};

}  // namespace tolve::vdir

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/atomic_file.h"
#include "platform/vdir/ical_lock.h"
#include "platform/vdir/index.h"
#include "platform/vdir/index_scan.h"
#include "platform/vdir/series_edits.h"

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
  std::optional<std::string> save(Event& event, Span span, const ical::Held& held);
  std::optional<std::string> remove(const Event& event, Span span, const ical::Held& held);

  // As CalendarStore::settleFor: when the index has no event `identifier` but its
  // calendar has a file it could not read that was written just now, waits for such
  // files to settle and reads them anew.
  bool settleFor(const std::string& identifier, std::optional<std::string>& refusal, const ical::Held& held);

 private:
  // One attempt; `conflict` is set when an outside program changed a file it was
  // about to replace, and nothing was changed.
  std::optional<std::string> saveOnce(Event& event, Span span, bool& conflict, const ical::Held& held);
  std::optional<std::string> saveNew(Event& event, bool& conflict, const ical::Held& held);
  std::optional<std::string> removeOnce(const Event& event, Span span, bool& conflict, const ical::Held& held);
  std::optional<std::string> refuseUnlessWritable(IndexedCalendar& calendar);
  // The event's file as it is on disk, for an edit, once another program's write to it
  // has settled; none when it no longer holds the event. `unsettled` is set when it
  // was still being written after the last round.
  std::optional<CurrentFile> loadSettled(const std::filesystem::path& path, const IndexedFile& indexed,
                                         bool& unsettled, const ical::Held& held);
  std::optional<std::string> commit(const std::vector<FileChange>& changes, bool& conflict);
  // Re-reads the named files of the calendars just written.
  void afterWrite(const std::vector<std::pair<IndexedCalendar*, std::string>>& files, const ical::Held& held);

  Index& index_;
  IndexScan& scan_;
};

}  // namespace tolve::vdir

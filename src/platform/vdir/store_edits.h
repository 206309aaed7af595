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

namespace tolve::vdir {

// Saves and removals as the store runs them: find the event in the index, check the
// calendars, read its file as it is now, make the kind of change the span and the
// changes call for (series_edits.h), commit it (atomic_file.h) and re-read what was
// written. An outside program that changes the file while it is being committed
// makes the edit start over from the file as it is then, a few times at most. Runs
// under the store's lock, which guards the index.
class StoreEdits {
 public:
  StoreEdits(Index& index, IndexScan& scan);

  // As CalendarStore::saveEvent and removeEvent.
  std::optional<std::string> save(Event& event, Span span, const ical::Held& held);
  std::optional<std::string> remove(const Event& event, Span span, const ical::Held& held);

 private:
  // One attempt; `conflict` is set when an outside program changed a file it was
  // about to replace, and nothing was changed.
  std::optional<std::string> saveOnce(Event& event, Span span, bool& conflict, const ical::Held& held);
  std::optional<std::string> saveNew(Event& event, bool& conflict, const ical::Held& held);
  std::optional<std::string> removeOnce(const Event& event, Span span, bool& conflict, const ical::Held& held);
  std::optional<std::string> refuseUnlessWritable(IndexedCalendar& calendar);
  std::optional<std::string> commit(const std::vector<FileChange>& changes, bool& conflict);
  // Re-reads the named files of the calendars just written.
  void afterWrite(const std::vector<std::pair<IndexedCalendar*, std::string>>& files, const ical::Held& held);

  Index& index_;
  IndexScan& scan_;
};

}  // namespace tolve::vdir

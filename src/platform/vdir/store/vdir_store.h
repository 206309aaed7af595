#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/access_requests.h"
#include "calendar/store.h"
#include "platform/vdir/files/tree_watcher.h"
#include "platform/vdir/settings/user_settings.h"
#include "error.h"

namespace tolve {

namespace vdir {
struct Index;
struct Hit;
class IndexScan;
class StoreEdits;
}  // namespace vdir

// The user's calendars as vdir folders (khal/vdirsyncer layout): under `root`, either
// <root>/<calendar>/<name>.ics or <root>/<account>/<calendar>/<name>.ics; or, when
// khal's settings name calendars, those. vdirsyncer's settings mark the collections it
// fills from read-only sources. Reads come from an index of parsed files, built on
// first use and revalidated path by path when the folders change.
//
// The settings files are read when the store is made, and again when the watcher sees
// one of them (or a folder that a discover entry searches) change and on reset(): never
// on the way of a read or of authorizationStatus(), which "ping" asks on every request.
//
// This class wires the pieces of platform/vdir/ together: the index (index.h) that the
// scans fill (index_scan.h), queries read (query.h) and edits change (store_edits.h);
// access and creation (access.h); the watcher; recovery of killed saves.
class VdirStore : public CalendarStore {
 public:
  // Without settings files: the calendars are the root's.
  explicit VdirStore(std::filesystem::path root);
  VdirStore(std::filesystem::path root, std::optional<vdir::SettingsFiles> settings);
  ~VdirStore() override;

  // $XDG_DATA_HOME/calendars, or $HOME/.local/share/calendars when XDG_DATA_HOME
  // is unset or not absolute.
  static std::filesystem::path defaultRoot();

  AccessStatus authorizationStatus() override;
  void requestFullAccess(
      std::function<void(bool granted, std::optional<Error> error)> done) override;
  void reset() override;
  std::vector<Calendar> calendars() override;
  std::optional<Calendar> calendarWithIdentifier(const std::string& identifier) override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::vector<Event> events(Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) override;
  // Refuses a query of more than kMaxQueryOccurrences occurrences, or one whose rules
  // would take more than kMaxExpandedInstances instances to expand (query.h).
  std::optional<Error> eachOccurrence(Instant start, Instant end,
                                      const std::optional<std::vector<std::string>>& calendars, int rounds,
                                      const std::function<bool(int round, const Occurrence&)>& visit) override;
  std::optional<Event> eventWithIdentifier(const std::string& identifier) override;
  std::optional<Error> settleFor(const std::string& identifier) override;
  std::vector<Event> detachedOccurrences(const std::string& identifier) override;
  std::optional<Error> saveEvent(Event& event, Span span) override;
  std::optional<Error> removeEvent(const Event& event, Span span) override;
  void subscribe(std::function<void()> onChange) override;

  // Blocks until the change watcher is in place or `timeout` passes (tests).
  bool waitUntilWatching(std::chrono::milliseconds timeout);

  // Brings the index up to date for these changed paths (files or directories
  // anywhere the watcher looks) without touching any other file. True when what the
  // store shows may have changed.
  bool revalidate(const std::vector<std::filesystem::path>& changed);

 private:
  class Hold;

  // Recovers, and builds the index or brings it up to date for a reset or a change
  // of the local zone.
  void ensureIndex(const Hold& hold);
  // Completes or forgets the writes a killed process left half done, once.
  void recoverOnce();
  // Re-reads the settings files; true when that changes what the store shows.
  bool reloadSettings();
  std::vector<WatchedTree> watchedTrees(const vdir::UserSettings& settings) const;
  void onTreeChange(const std::vector<std::filesystem::path>& changed);
  void notifySubscribers();
  // After an access request created the store: waits for the watcher's notice of
  // it and gives the notice itself when none comes.
  void announceCreation();

  const std::filesystem::path root_;
  vdir::CurrentSettings settings_;

  // Lock order: creationLock_, then lock_, then the libical lock (ical_lock.h), then
  // the innermost ones (the settings', the read-ahead queue's, the watcher's list of
  // trees). subscribersLock_ and the access requests' lock are taken alone; change
  // callbacks run with none held.
  std::mutex creationLock_;  // held while an access request creates the store
  std::mutex lock_;          // guards everything from here to subscribersLock_
  bool recovered_ = false;
  bool stale_ = false;  // reset(): settings and every path again on next use
  std::unique_ptr<vdir::Index> index_;
  std::unique_ptr<vdir::IndexScan> scan_;
  std::unique_ptr<vdir::StoreEdits> edits_;
  // A query's occurrences; kept from one query to the next when it is not large, so
  // that a query does not take fresh pages for them each time.
  std::vector<vdir::Hit> hits_;

  std::mutex subscribersLock_;
  std::vector<std::function<void()>> subscribers_;  // guarded by subscribersLock_

  // A store an access request created, not yet announced; taken alone.
  std::mutex creationNoticeLock_;
  std::condition_variable creationNoticeDone_;
  bool creationNoticePending_ = false;  // guarded by creationNoticeLock_
  bool closing_ = false;                // guarded by creationNoticeLock_

  std::unique_ptr<AccessRequests> accessRequests_;
  std::thread recovery_;  // recoverOnce() at start, in the background

  // Last: its thread calls back into everything above, so it goes first.
  std::unique_ptr<TreeWatcher> watcher_;
};

}  // namespace tolve

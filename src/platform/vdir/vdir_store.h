#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "calendar/store.h"
#include "platform/vdir/tree_watcher.h"
#include "platform/vdir/user_settings.h"

namespace tolve {

namespace vdir {
struct IndexedFile;
struct IndexedCalendar;
struct IndexedAccount;
struct Hit;
struct FileRead;
struct FileChange;
class ExpansionBudget;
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
      std::function<void(bool granted, std::optional<std::string> error)> done) override;
  void reset() override;
  std::vector<Calendar> calendars() override;
  std::optional<Calendar> calendarWithIdentifier(const std::string& identifier) override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::vector<Event> events(Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) override;
  // Refuses a query of more than kMaxQueryOccurrences occurrences, or one whose rules
  // would take more than kMaxExpandedInstances instances to expand.
  std::optional<std::string> eachEvent(Instant start, Instant end,
                                       const std::optional<std::vector<std::string>>& calendars,
                                       const std::function<bool(const Event&)>& visit) override;
  std::optional<Event> eventWithIdentifier(const std::string& identifier) override;
  std::vector<Event> detachedOccurrences(const std::string& identifier) override;
  std::optional<std::string> saveEvent(Event& event, Span span) override;
  std::optional<std::string> removeEvent(const Event& event, Span span) override;
  void subscribe(std::function<void()> onChange) override;

  // Blocks until the change watcher is in place or `timeout` passes (tests).
  bool waitUntilWatching(std::chrono::milliseconds timeout);

  // Brings the index up to date for these changed paths (files or directories
  // anywhere the watcher looks) without touching any other file. True when what the
  // store shows may have changed.
  bool revalidate(const std::vector<std::filesystem::path>& changed);

 private:
  // Holds lock_ and then ical::lock(): every operation needs both.
  struct Hold {
    explicit Hold(std::mutex& store);
    std::unique_lock<std::mutex> storeLock;
    std::unique_lock<std::mutex> icalLock;
  };

  // A calendar the index should hold.
  struct Place {
    std::string identifier;
    std::filesystem::path dir;
    std::optional<vdir::KhalCalendar> khal;
  };

  void ensureIndex();
  // Re-reads the settings files; true when that changes what the store shows.
  bool reloadSettings();
  std::shared_ptr<const vdir::UserSettings> currentSettings();
  std::vector<WatchedTree> watchedTrees(const vdir::UserSettings& settings) const;
  bool fromKhal();
  // The calendars below one direct subfolder of the root (root's layout).
  std::vector<Place> placesBelow(const std::string& top) const;
  std::vector<Place> places();
  void scanAll();
  // Root's layout: re-reads one direct subfolder of the root (account or calendar).
  void scanTop(const std::string& top);
  // Makes the calendars in scope (`inScope` of an identifier) exactly `wanted`.
  void reconcile(const std::vector<Place>& wanted, const std::function<bool(const std::string&)>& inScope);
  void scanCalendar(vdir::IndexedCalendar& calendar);
  void refreshAccounts();
  void refreshAccountMetadata(const std::filesystem::path& dir);
  void refreshCalendarMetadata(vdir::IndexedCalendar& calendar);
  bool revalidateFromRoot(const std::filesystem::path& path);
  bool revalidateFromKhal(const std::filesystem::path& path);
  bool touchesDiscovery(const std::filesystem::path& path);
  void refreshFile(vdir::IndexedCalendar& calendar, const std::string& name);
  // Reads and parses one file from `fd` (closed here) into the calendar's index.
  void loadFile(vdir::IndexedCalendar& calendar, const std::string& name, int fd);
  // Parses what was read of one file (none: not a regular file) into the index.
  void storeFile(vdir::IndexedCalendar& calendar, const std::string& name, std::optional<vdir::FileRead> read);
  // Reads files the index has not seen yet.
  void loadNewFiles(vdir::IndexedCalendar& calendar, const std::vector<std::string>& names);
  void refreshDefault();
  void rebuildIdentifiers();
  void checkLocalZone();
  void onTreeChange(const std::vector<std::filesystem::path>& changed);
  vdir::IndexedCalendar* findCalendar(const std::string& identifier);
  std::optional<Calendar> defaultCalendarLocked();
  // The occurrences of [start, end) in order, or the refusal of a query beyond the bounds.
  std::optional<std::string> query(Instant start, Instant end, const std::optional<std::vector<std::string>>& calendars,
                                   std::vector<vdir::Hit>& hits);
  // Adds the file's occurrences in [from, to) to `out`, stopping once `out` holds more
  // than kMaxQueryOccurrences or `budget` is exceeded.
  void collect(vdir::IndexedCalendar& calendar, vdir::IndexedFile& file, Instant from, Instant to,
               std::vector<vdir::Hit>& out, vdir::ExpansionBudget& budget);
  std::optional<Event> firstOccurrence(vdir::IndexedCalendar& calendar, vdir::IndexedFile& file);
  // The occurrence at `occurrence` (the first one when absent), as reads give it.
  std::optional<Event> occurrenceOf(vdir::IndexedCalendar& calendar, vdir::IndexedFile& file,
                                    std::optional<Instant> occurrence);
  const std::vector<std::string>& emailsOf(const vdir::IndexedCalendar& calendar);
  std::optional<std::string> refuseUnlessWritable(vdir::IndexedCalendar& calendar);
  // One attempt at a save or removal; `conflict` is set when an outside program
  // changed a file it was about to replace, and nothing was changed.
  std::optional<std::string> saveOnce(Event& event, Span span, bool& conflict);
  std::optional<std::string> removeOnce(const Event& event, Span span, bool& conflict);
  std::optional<std::string> saveNew(Event& event, bool& conflict);
  std::optional<std::string> commit(const std::vector<vdir::FileChange>& changes, bool& conflict);
  // Completes or forgets the writes a killed process left half done, once.
  void recoverOnce();
  // Re-reads the named files of the calendars just written.
  void afterWrite(const std::vector<std::pair<vdir::IndexedCalendar*, std::string>>& files);

  const std::filesystem::path root_;
  const std::optional<vdir::SettingsFiles> settingsFiles_;

  // Lock order: lock_, then settingsLock_ (held only to read or swap settings_).
  std::mutex settingsLock_;
  std::shared_ptr<const vdir::UserSettings> settings_;  // guarded by settingsLock_; never null

  std::mutex lock_;  // guards everything below
  bool built_ = false;
  bool recovered_ = false;
  bool stale_ = false;  // reset(): settings and every path again on next use
  std::string zoneKey_;
  std::map<std::filesystem::path, std::unique_ptr<vdir::IndexedAccount>> accounts_;  // by folder
  std::map<std::string, std::unique_ptr<vdir::IndexedCalendar>> calendars_;  // by identifier
  std::unordered_map<std::string, std::vector<vdir::IndexedCalendar*>> byDir_;  // by dir.native()
  std::unordered_map<std::string, std::pair<vdir::IndexedCalendar*, vdir::IndexedFile*>> byEvent_;
  std::string defaultName_;  // <root>/default, or khal's default_calendar

  struct AccessThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set as its last step
  };
  std::mutex accessLock_;  // guards accessThreads_
  std::vector<AccessThread> accessThreads_;
  std::mutex creationLock_;  // held while an access request creates the store
  std::thread recovery_;      // recoverOnce() at start, in the background

  std::mutex subscribersLock_;
  std::vector<std::function<void()>> subscribers_;  // guarded by subscribersLock_

  // Last: its thread calls back into everything above, so it goes first.
  std::unique_ptr<TreeWatcher> watcher_;
};

}  // namespace tolve

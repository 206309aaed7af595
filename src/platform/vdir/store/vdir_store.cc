#include "platform/vdir/store/vdir_store.h"

#include <algorithm>
#include <system_error>

#include "platform/vdir/files/atomic_file.h"
#include "platform/vdir/files/file_names.h"
#include "platform/vdir/files/file_paths.h"
#include "platform/vdir/ical/ical_lock.h"
#include "platform/vdir/settings/vdir_settings.h"
#include "platform/vdir/store/access.h"
#include "platform/vdir/store/index.h"
#include "platform/vdir/store/index_scan.h"
#include "platform/vdir/store/query.h"
#include "platform/vdir/store/store_edits.h"
#include "platform/vdir/zones/zones.h"

namespace tolve {

using namespace vdir;

// The store's lock, then the libical lock: every operation on the index needs both.
class VdirStore::Hold {
 public:
  explicit Hold(std::mutex& store) : store_(store) {}
  const ical::Held& ical() const { return ical_; }

 private:
  std::unique_lock<std::mutex> store_;
  ical::Lock ical_;
};

VdirStore::VdirStore(std::filesystem::path root) : VdirStore(std::move(root), std::nullopt) {}

VdirStore::VdirStore(std::filesystem::path root, std::optional<vdir::SettingsFiles> settings)
    : root_(normalDir(root)),
      settings_(std::move(settings)),
      index_(std::make_unique<Index>()),
      scan_(std::make_unique<IndexScan>(*index_, root_, settings_)),
      edits_(std::make_unique<StoreEdits>(*index_, *scan_)),
      accessRequests_(std::make_unique<AccessRequests>()) {
  watcher_ = std::make_unique<TreeWatcher>(
      watchedTrees(*settings_.get()),
      [this](const std::vector<std::filesystem::path>& changed) { onTreeChange(changed); });
  // Leftovers of a killed save go at start, not at first use, and without delaying it.
  try {
    recovery_ = std::thread([this] {
      Hold hold(lock_);
      recoverOnce();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the first use of the store recovers instead.
  }
}

VdirStore::~VdirStore() {
  if (recovery_.joinable()) recovery_.join();
  watcher_.reset();          // no change callback runs after this
  {
    std::lock_guard<std::mutex> hold(creationNoticeLock_);
    closing_ = true;
  }
  creationNoticeDone_.notify_all();
  accessRequests_.reset();  // nor an access request
}

std::filesystem::path VdirStore::defaultRoot() { return defaultVdirRoot(); }

std::vector<WatchedTree> VdirStore::watchedTrees(const UserSettings& settings) const {
  std::vector<WatchedTree> trees;
  if (!settings.khal.declared) trees.push_back({root_, 2});  // accounts, calendars
  if (settings_.files()) {
    for (WatchedTree& t : settingsTrees(*settings_.files(), settings)) trees.push_back(std::move(t));
  }
  return trees;
}

bool VdirStore::reloadSettings() {
  if (!settings_.reload()) return false;
  watcher_->watch(watchedTrees(*settings_.get()));
  return true;
}

void VdirStore::recoverOnce() {
  if (recovered_) return;
  recovered_ = true;
  // Journals and temporaries sit in the folders of the files a save wrote: the
  // calendars, one or two levels below the root, or khal's calendars wherever they are.
  std::vector<std::filesystem::path> dirs{root_};
  for (const std::string& first : listNames(root_, true)) {
    dirs.push_back(root_ / first);
    for (const std::string& second : listNames(root_ / first, true)) dirs.push_back(root_ / first / second);
  }
  if (settings_.get()->khal.declared)
    for (const Place& place : scan_->places()) dirs.push_back(place.dir);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  recoverWrites(dirs);
}

void VdirStore::ensureIndex(const Hold& hold) {
  recoverOnce();
  index_->setLocalZone(localZoneKey());
  if (!index_->built || stale_) {
    if (stale_) reloadSettings();
    scan_->scanAll(hold.ical());
    index_->built = true;
    stale_ = false;
  }
}

AccessStatus VdirStore::authorizationStatus() { return accessStatus(root_, *settings_.get()); }

void VdirStore::requestFullAccess(std::function<void(bool, std::optional<Error>)> done) {
  accessRequests_->start([this, done = std::move(done)] {
    // A host asks as soon as the helper is ready: a store created before the watches
    // are in place would never bring its change notice.
    watcher_->waitUntilWatching(std::chrono::seconds(5));
    std::optional<Error> error;
    bool created = false;
    {
      // Two requests at once must not both find the root missing and trip over each
      // other's files.
      std::lock_guard<std::mutex> creating(creationLock_);
      error = createMissingStore(root_, created);
      if (created) {
        reset();
        std::lock_guard<std::mutex> hold(creationNoticeLock_);
        creationNoticePending_ = true;
      }
    }
    done(authorizationStatus() == AccessStatus::fullAccess, error);
    if (created) announceCreation();
  });
}

void VdirStore::announceCreation() {
  // The watcher reports the new folders within its burst delay (at most about a
  // second). But when folders above the store were missing too, it has to follow
  // their making one level at a time, and under load some creations brought no
  // notice at all (3 of 30 on two busy cores). The host asked for the store, so it
  // hears of it either way, once.
  constexpr auto kWatcherDelay = std::chrono::seconds(2);
  std::unique_lock<std::mutex> hold(creationNoticeLock_);
  const bool announced = creationNoticeDone_.wait_for(
      hold, kWatcherDelay, [this] { return !creationNoticePending_ || closing_; });
  if (announced || closing_) return;
  creationNoticePending_ = false;
  hold.unlock();
  notifySubscribers();
}

void VdirStore::reset() {
  Hold hold(lock_);
  stale_ = true;
}

bool VdirStore::waitUntilWatching(std::chrono::milliseconds timeout) {
  return watcher_->waitUntilWatching(timeout);
}

void VdirStore::onTreeChange(const std::vector<std::filesystem::path>& changed) {
  if (!revalidate(changed)) return;
  {
    std::lock_guard<std::mutex> hold(creationNoticeLock_);
    creationNoticePending_ = false;
  }
  creationNoticeDone_.notify_all();
  notifySubscribers();
}

void VdirStore::notifySubscribers() {
  std::vector<std::function<void()>> subscribers;
  {
    std::lock_guard<std::mutex> hold(subscribersLock_);
    subscribers = subscribers_;
  }
  for (const auto& notify : subscribers) notify();
}

void VdirStore::subscribe(std::function<void()> onChange) {
  std::lock_guard<std::mutex> hold(subscribersLock_);
  subscribers_.push_back(std::move(onChange));
}

bool VdirStore::revalidate(const std::vector<std::filesystem::path>& changed) {
  Hold hold(lock_);
  // Settings first: they decide what every other path is.
  bool settingsChanged = false;
  const bool settingsTouched = std::any_of(changed.begin(), changed.end(), [&](const std::filesystem::path& p) {
    return (settings_.files() && touchesSettings(*settings_.files(), p)) || scan_->touchesDiscovery(p);
  });
  if (settingsTouched) settingsChanged = reloadSettings();
  // The first use scans everything anyway; until then, tell what is data by the path.
  if (!index_->built) return settingsChanged || scan_->showsAny(changed);
  index_->setLocalZone(localZoneKey());
  if (settingsChanged) {
    scan_->scanAll(hold.ical());
    return true;
  }
  return scan_->revalidate(changed, hold.ical());
}

std::vector<Calendar> VdirStore::calendars() {
  Hold hold(lock_);
  ensureIndex(hold);
  std::vector<Calendar> out;
  out.reserve(index_->calendars.size());
  for (auto& [id, calendar] : index_->calendars) out.push_back(calendar->calendar);
  return out;
}

std::optional<Calendar> VdirStore::calendarWithIdentifier(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex(hold);
  IndexedCalendar* calendar = index_->calendar(identifier);
  if (!calendar) return std::nullopt;
  return calendar->calendar;
}

std::optional<Calendar> VdirStore::defaultCalendarForNewEvents() {
  Hold hold(lock_);
  ensureIndex(hold);
  return index_->defaultCalendar();
}

std::optional<Error> VdirStore::eachOccurrence(Instant start, Instant end,
                                               const std::optional<std::vector<std::string>>& calendars,
                                               int rounds,
                                               const std::function<bool(int round, const Occurrence&)>& visit) {
  Hold hold(lock_);
  ensureIndex(hold);
  // Room for some 4 MB of them (a year of a store of 10,000 events) stays.
  constexpr size_t kKeptHits = size_t{1} << 16;
  struct Done {
    std::vector<Hit>& hits;
    ~Done() {
      hits.clear();
      if (hits.capacity() > kKeptHits) hits.shrink_to_fit();
    }
  } done{hits_};
  if (std::optional<Error> refusal = findOccurrences(*index_, start, end, calendars, hits_, hold.ical()))
    return refusal;
  for (int round = 0; round < rounds; ++round)
    if (!visitOccurrences(*index_, hits_, [&](const Occurrence& occurrence) { return visit(round, occurrence); }))
      break;
  return std::nullopt;
}

std::vector<Event> VdirStore::events(Instant start, Instant end,
                                     const std::optional<std::vector<std::string>>& calendars) {
  Hold hold(lock_);
  ensureIndex(hold);
  std::vector<Hit> hits;
  // Beyond the bounds nothing: only the event lookup asks here, for two days.
  if (findOccurrences(*index_, start, end, calendars, hits, hold.ical())) return {};
  // Filled in place: a year of events is large, and moving each once more shows.
  std::vector<Event> out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) fillEvent(out[i], *index_, hits[i]);
  return out;
}

std::optional<Event> VdirStore::eventWithIdentifier(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex(hold);
  const std::optional<IndexedEvent> found = index_->event(identifier);
  if (!found) return std::nullopt;
  return firstOccurrence(*index_, *found->calendar, *found->file, hold.ical());
}

std::optional<Error> VdirStore::settleFor(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex(hold);
  return edits_->settleFor(identifier, hold.ical());
}

std::vector<Event> VdirStore::detachedOccurrences(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex(hold);
  const std::optional<IndexedEvent> found = index_->event(identifier);
  if (!found) return {};
  return vdir::detachedOccurrences(*index_, *found->calendar, *found->file);
}

std::optional<Error> VdirStore::saveEvent(Event& event, Span span) {
  Hold hold(lock_);
  ensureIndex(hold);
  return edits_->save(event, span, hold.ical());
}

std::optional<Error> VdirStore::removeEvent(const Event& event, Span span) {
  Hold hold(lock_);
  ensureIndex(hold);
  return edits_->remove(event, span, hold.ical());
}

}  // namespace tolve

/*
 * Keeps an index of parsed calendar files in memory and answers calendar, event and range lookups
 * from it. Lookups take `Hold`, call `ensureIndex` and then read the maps; the first use, or one
 * after `reset`, scans the folders, comparing file stamps so that unchanged files are not parsed
 * again. Changes on disk arrive on the watcher's thread through `onTreeChange`, and `revalidate`
 * updates the part of the index they touch before subscribers are told. Times are kept per file
 * under a local-zone key and worked out when a query reaches the file. `byEvent_`, `byDir_` and
 * the hits of a query hold raw pointers into the index, so they last only while the lock is held
 * and the files they name stay in place.
 */
#include "platform/vdir/vdir_store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <condition_variable>
#include <deque>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "error.h"
#include "platform/vdir/atomic_file.h"
#include "platform/vdir/ical.h"
#include "platform/vdir/ics_edit.h"
#include "platform/vdir/ics_series.h"
#include "platform/vdir/recurrence.h"
#include "platform/vdir/vdir_index.h"
#include "platform/vdir/vdir_tree.h"
#include "platform/vdir/zones.h"

namespace tolve {

namespace vdir {

// Whole days an all-day component lasts (at least one).
int64_t allDayDays(const IcsComponent& c) {
  int64_t days = 1;
  // The end date is exclusive: a start on the 1st with an end on the 3rd gives 2 days. An end on
  // or before the start gives 0 or less, which the last line raises to 1, and a duration of 36
  // hours is cut down to 1 day.
  if (c.end) days = (c.end->wall - c.start.wall) / kDay;
  else if (c.durationSeconds) days = *c.durationSeconds / kDay;
  return std::max<int64_t>(days, 1);
}

// Works out one component's instants under the local zone in force now. `dateSeries` says whether
// the series' master is an all-day one, because the slot an override replaces has to be comparable
// with the slots the master produces.
static Resolved resolve(const IcsComponent& c, bool dateSeries) {
  Resolved r;
  r.start = c.start.instant();
  if (c.start.isDate) {
    // Days are added to the wall time and the result is converted afterwards. Adding them to the
    // instant would end an all-day event an hour early or late when the clocks change in between.
    r.end = toInstant(c.start.wall + allDayDays(c) * kDay, Zone::floating());
  } else if (c.end) {
    // An end before the start is pulled up to the start, so no component has a negative length;
    // `overlaps` and `longest` count on that.
    r.end = std::max(c.end->instant(), r.start);
  } else if (c.durationSeconds) {
    r.end = r.start + static_cast<Instant>(std::max<int64_t>(*c.durationSeconds, 0));
  } else {
    r.end = r.start;
  }
  if (c.recurrenceId) r.occurrence = replacedSlot(*c.recurrenceId, dateSeries);
  return r;
}

// Of overrides for one slot, one shows: the higher SEQUENCE, else the later in the file.
static void hideOutranked(const IcsSeries& series, std::vector<Resolved>& overrides) {
  // Sorts positions instead of the overrides themselves, since `overrides[i]` has to stay in step
  // with `series.overrides[i]`. The sort is stable, so within one slot file order survives.
  std::vector<size_t> order(overrides.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return overrides[a].occurrence < overrides[b].occurrence; });
  // Neighbours in `order` are compared pairwise and the winner is carried along. With sequences 1,
  // 3, 2 for one slot, the second hides the first, then the third is hidden and swapped back, so
  // that a fourth would be compared with the 3.
  for (size_t i = 1; i < order.size(); ++i) {
    Resolved& previous = overrides[order[i - 1]];
    Resolved& current = overrides[order[i]];
    if (previous.occurrence != current.occurrence) continue;
    // Within a slot `order` keeps file order, so the later one wins a tie.
    if (series.overrides[order[i]].sequence >= series.overrides[order[i - 1]].sequence) {
      previous.hidden = true;
    } else {
      current.hidden = true;
      std::swap(order[i - 1], order[i]);  // the winner stays the one to beat
    }
  }
}

// A file is resolved once for each change of key, and a file without a series has nothing to
// resolve. Everything derived from the previous key is rebuilt here, so callers need only call
// this before they read `master`, `overrides`, `periods` or `longest`.
void ensureResolved(IndexedFile& f, const std::string& key) {
  if (f.resolvedFor == key || !f.series) return;
  const IcsSeries& series = *f.series;
  const bool dateSeries = series.master && series.master->start.isDate;
  if (series.master) f.master = resolve(*series.master, false);
  f.overrides.clear();
  for (const IcsComponent& o : series.overrides) f.overrides.push_back(resolve(o, dateSeries));
  hideOutranked(series, f.overrides);
  f.periods.clear();
  // `longest` tells `collect` how far before a range it must look for slots, so it may be too
  // large but must not be too small.
  f.longest = f.master.end - f.master.start;
  // One day is added because a day can last longer than 24 hours: a one-day event on a 25-hour day
  // lasts 90,000 seconds, which the 172,800 allowed here cover.
  if (series.master && series.master->start.isDate) f.longest = static_cast<Instant>((allDayDays(*series.master) + 1) * kDay);
  for (const RdatePeriod& p : series.periods) {
    ResolvedPeriod r{p.start.instant(), 0};
    // A period carries either an end or a length in seconds; without an end, `seconds` must be
    // set. Both forms are kept from ending before they start.
    r.end = p.end ? std::max(p.end->instant(), r.start) : r.start + static_cast<Instant>(std::max<int64_t>(*p.seconds, 0));
    f.periods.push_back(r);
    f.longest = std::max(f.longest, r.end - r.start);
  }
  // `occurrenceEnd` finds periods by binary search, which needs them in order of start. With two
  // periods at one start, the first in the file is the one it finds.
  std::stable_sort(f.periods.begin(), f.periods.end(),
                   [](const ResolvedPeriod& a, const ResolvedPeriod& b) { return a.start < b.start; });
  if (f.recurrence) f.recurrence->clear();
  // Set last: if a step above throws, the file does not count as resolved for this key and the
  // next call does the work again.
  f.resolvedFor = key;
}

Instant occurrenceEnd(const IndexedFile& file, Instant slot) {
  auto period = std::lower_bound(file.periods.begin(), file.periods.end(), slot,
                                 [](const ResolvedPeriod& p, Instant at) { return p.start < at; });
  // A period that starts exactly at the slot brings its own end. Any other slot falls through to
  // the master's length.
  if (period != file.periods.end() && period->start == slot) return period->end;
  const IcsComponent& master = *file.series->master;
  // Counted in wall days from the slot, not with the master's length in seconds, since that length
  // may include a clock change that this occurrence does not have, or the reverse.
  if (master.start.isDate)
    return toInstant(toWall(slot, Zone::floating()) + allDayDays(master) * kDay, Zone::floating());
  return slot + (file.master.end - file.master.start);
}

bool overlaps(Instant start, Instant end, Instant from, Instant to) {
  // Ranges include `from` and exclude `to`. An event from 10:00 to 11:00 is not in a range
  // starting at 11:00, but one of no length at 11:00 is, which the general test below would miss.
  if (start == end) return from <= start && start < to;
  return start < to && end > from;
}

// Compares the bytes as they are, so the address must be in the same case-folded form as the
// account's list. An empty address matches nobody.
static bool isMe(const std::string& address, const std::vector<std::string>& emails) {
  return !address.empty() && std::find(emails.begin(), emails.end(), address) != emails.end();
}

std::string eventIdentifier(const std::string& calendar, const std::string& fileName, const std::string& uid) {
  if (!uid.empty()) {
    std::string id;
    id.reserve(calendar.size() + 1 + uid.size());
    return id.append(calendar).append("/").append(uid);
  }
  std::string id = calendar + "/ ";
  // The blank after the slash keeps these apart from identifiers built from a UID. For the
  // calendar "work", the file "a b.ics" becomes "work/ a%20b.ics". Reading the bytes as unsigned
  // matters for names beyond ASCII: a negative value would index before the start of `kHex`.
  for (unsigned char c : fileName) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~@+=,").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      id += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      id += '%';
      id += kHex[c >> 4];
      id += kHex[c & 15];
    }
  }
  return id;
}

// Mixes two sources: identifiers and recurrence rules come from the series, the text, status and
// people from component `c`, which may be an override. That way a changed occurrence shows its own
// title but still tells that it belongs to a repeating event. The file must have a series.
void fillEvent(Event& e, const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& c,
               Instant start, Instant end, std::optional<Instant> occurrence,
               const std::vector<std::string>& emails) {
  const IcsSeries& series = *file.series;
  e.identifier = file.identifier;
  e.externalIdentifier = series.uid;
  e.calendarIdentifier = calendar.calendar.identifier;
  e.title = c.title;
  e.location = c.location;
  e.notes = c.notes;
  e.url = c.url;
  e.start = start;
  e.end = end;
  e.occurrenceDate = occurrence;
  e.allDay = c.start.isDate;
  e.status = c.status;
  e.recurrenceRules = series.rules;
  e.attendees = c.attendees;
  if (e.attendees) {
    // `attendeeAddresses` runs parallel to `attendees`: entry `i` of one belongs to entry `i` of
    // the other, so both must have the same length.
    for (size_t i = 0; i < e.attendees->size(); ++i)
      (*e.attendees)[i].isCurrentUser = isMe(c.attendeeAddresses[i], emails);
  }
  e.organizer = c.organizer;
  if (e.organizer) e.organizer->isCurrentUser = isMe(c.organizerAddress, emails);
}

Event eventOf(const IndexedCalendar& calendar, const IndexedFile& file, const IcsComponent& c,
              Instant start, Instant end, std::optional<Instant> occurrence,
              const std::vector<std::string>& emails) {
  Event e;
  fillEvent(e, calendar, file, c, start, end, occurrence, emails);
  return e;
}

}  // namespace vdir

using namespace vdir;

// Holds both locks for as long as it lives: the store's mutex guards the index, and the libical
// lock is what parsing and resolving require. The mutex is not recursive, so a method that makes a
// `Hold` must not be called while one is held; private helpers rely on their caller's.
VdirStore::Hold::Hold(std::mutex& store) : storeLock(store), icalLock(ical::lock()) {}

namespace {

// Absolute, lexically normal, no trailing separator: how the watcher names paths.
std::filesystem::path normalDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(dir, ec);
  if (ec) out = dir;
  out = out.lexically_normal();
  // A path with a trailing slash has an empty last component: "/a/b/" becomes "/a/b". The root
  // folder "/" has no relative part and stays as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool isMetadataName(const std::string& name) {
  return name == "displayname" || name == "color" || name == "readonly" || name == "type";
}

// "<dir>/." resolves only for a directory: the usual case in one system call.
bool isReadableDirectory(const std::filesystem::path& dir) {
  const std::string probe = dir.native() + "/.";
  return ::access(probe.c_str(), R_OK | X_OK) == 0;
}

// True when `path` lies strictly below `dir`.
bool isBelow(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Compared component by component, not as text, so "/a/bc" is not below "/a/b". The second
  // condition leaves out the folder itself.
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() && p != path.end();
}

}  // namespace

VdirStore::VdirStore(std::filesystem::path root) : VdirStore(std::move(root), std::nullopt) {}

VdirStore::VdirStore(std::filesystem::path root, std::optional<vdir::SettingsFiles> settings)
    : root_(normalDir(root)), settingsFiles_(std::move(settings)) {
  // The settings must be in place before the watcher is made, because they decide which folders it
  // watches.
  settings_ = std::make_shared<const UserSettings>(settingsFiles_ ? readUserSettings(*settingsFiles_)
                                                                  : UserSettings());
  watcher_ = std::make_unique<TreeWatcher>(
      watchedTrees(*settings_), [this](const std::vector<std::filesystem::path>& changed) { onTreeChange(changed); });
  // Leftovers of a killed save go at start, not at first use, and without delaying it.
  try {
    // Takes the same lock as any lookup, so whichever comes first does the recovery and the other
    // finds `recovered_` set.
    recovery_ = std::thread([this] {
      Hold hold(lock_);
      recoverOnce();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the first use of the store recovers instead.
  }
}

VdirStore::~VdirStore() {
  // Threads are ended before any member goes, since they work on the store through `this`. The
  // access threads are moved out under their lock and joined after it is released, so the lock is
  // not held for as long as their callbacks take.
  if (recovery_.joinable()) recovery_.join();
  watcher_.reset();  // no change callback runs after this
  std::vector<AccessThread> threads;
  {
    std::lock_guard<std::mutex> hold(accessLock_);
    threads.swap(accessThreads_);
  }
  for (AccessThread& t : threads) t.thread.join();
}

std::filesystem::path VdirStore::defaultRoot() { return defaultVdirRoot(); }

// Hands out a shared snapshot: a caller keeps reading the settings it got while `reloadSettings`
// puts new ones in their place. The separate lock lets `authorizationStatus` answer while a long
// scan holds the store's lock.
std::shared_ptr<const UserSettings> VdirStore::currentSettings() {
  std::lock_guard<std::mutex> hold(settingsLock_);
  return settings_;
}

bool VdirStore::fromKhal() { return currentSettings()->khal.declared; }

std::vector<WatchedTree> VdirStore::watchedTrees(const UserSettings& settings) const {
  std::vector<WatchedTree> trees;
  // The depth of 2 reaches from the root through accounts to calendars, so changes to the files in
  // a calendar two levels down are still reported. With khal's calendars declared, the root plays
  // no part and is not watched.
  if (!settings.khal.declared) trees.push_back({root_, 2});  // accounts, calendars
  if (settingsFiles_) {
    for (WatchedTree& t : settingsTrees(*settingsFiles_, settings)) trees.push_back(std::move(t));
  }
  return trees;
}

// True only when the new settings change what the store shows; the caller then has to rescan,
// because the index still reflects the old ones. Otherwise the old snapshot stays and the watches
// are left alone.
bool VdirStore::reloadSettings() {
  if (!settingsFiles_) return false;
  auto next = std::make_shared<const UserSettings>(readUserSettings(*settingsFiles_));
  {
    std::lock_guard<std::mutex> hold(settingsLock_);
    if (next->sameEffect(*settings_)) return false;
    settings_ = next;
  }
  watcher_->watch(watchedTrees(*next));
  return true;
}

// Looks at the disk each time and takes no store lock, so it can be asked during a scan and does
// not start one.
AccessStatus VdirStore::authorizationStatus() {
  const std::shared_ptr<const UserSettings> settings = currentSettings();
  if (settings->khal.declared) {
    // khal's calendars: one readable folder is enough; none there at all is not yet set up.
    bool anyExists = false;
    for (const KhalCalendar& c : settings->khal.calendars) {
      if (isReadableDirectory(c.dir)) return AccessStatus::fullAccess;
      struct stat st;
      // A failure other than a missing path, such as a parent folder that may not be entered,
      // counts as existing. The answer is then `denied`, not `notDetermined`, which would suggest
      // that nothing has been set up.
      if (::stat(c.dir.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) anyExists = true;
    }
    return anyExists ? AccessStatus::denied : AccessStatus::notDetermined;
  }
  const std::string probe = root_.native() + "/.";
  if (::access(probe.c_str(), R_OK | W_OK | X_OK) == 0) return AccessStatus::fullAccess;
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    // A file where a folder of the path should be means the root is missing too.
    return errno == ENOENT || errno == ENOTDIR ? AccessStatus::notDetermined : AccessStatus::denied;
  }
  if (!S_ISDIR(st.st_mode)) return AccessStatus::denied;
  const bool readable = ::access(root_.c_str(), R_OK | X_OK) == 0;
  // Write and enter rights without read rights give `writeOnly`. A folder that can be read but not
  // written ends as `denied`.
  const bool writable = ::access(root_.c_str(), W_OK | X_OK) == 0;
  if (readable && writable) return AccessStatus::fullAccess;
  if (writable) return AccessStatus::writeOnly;
  return AccessStatus::denied;
}

// Only marks the index; the next lookup reloads the settings and rescans. Files whose stamps are
// unchanged keep their parsed form, so this costs far less than starting from nothing.
void VdirStore::reset() {
  Hold hold(lock_);
  stale_ = true;
}

bool VdirStore::waitUntilWatching(std::chrono::milliseconds timeout) {
  return watcher_->waitUntilWatching(timeout);
}

// Called on the watcher's thread. `revalidate` has released the store's locks when it returns, and
// the list is copied out of its own lock, so a subscriber may query the store or subscribe again
// without a deadlock.
void VdirStore::onTreeChange(const std::vector<std::filesystem::path>& changed) {
  if (!revalidate(changed)) return;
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

void VdirStore::recoverOnce() {
  if (recovered_) return;
  // Set before the work, so recovery is attempted once in the store's life even if it fails part
  // way.
  recovered_ = true;
  // Journals and temporaries sit in the folders of the files a save wrote: the
  // calendars, one or two levels below the root, or khal's calendars wherever they are.
  std::vector<std::filesystem::path> dirs{root_};
  for (const std::string& first : listNames(root_, true)) {
    dirs.push_back(root_ / first);
    for (const std::string& second : listNames(root_ / first, true)) dirs.push_back(root_ / first / second);
  }
  if (currentSettings()->khal.declared)
    for (const Place& place : places()) dirs.push_back(place.dir);
  // khal's calendars may lie below the root as well, so the same folder can be listed twice; each
  // is recovered once.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  recoverWrites(dirs);
}

// Has to come first in a lookup, with the lock held. Recovery goes before the scan so that the
// index is built from the files as recovery leaves them. The flags change after the scan, so a
// scan that throws is run again by the next lookup.
void VdirStore::ensureIndex() {
  recoverOnce();
  checkLocalZone();
  if (!built_ || stale_) {
    if (stale_) reloadSettings();
    scanAll();
    built_ = true;
    stale_ = false;
  }
}

// Only the key is updated here. When the zone has changed, each file notices the different key in
// `ensureResolved` and works out its instants again when it is next needed.
void VdirStore::checkLocalZone() { zoneKey_ = localZoneKey(); }

// Decides by content what a top-level folder is. "work" holding the folder "team" gives the
// calendar "work/team"; "work" without folders is itself the calendar "work". A hidden name, or
// one that is no directory, gives none.
std::vector<VdirStore::Place> VdirStore::placesBelow(const std::string& top) const {
  std::vector<Place> out;
  const std::filesystem::path dir = root_ / top;
  struct stat st;
  if (isHidden(top) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  // A folder holding folders is an account; any other is a calendar.
  const std::vector<std::string> inner = listNames(dir, true);
  if (inner.empty()) {
    out.push_back(Place{top, dir, std::nullopt});
    return out;
  }
  for (const std::string& name : inner) out.push_back(Place{top + "/" + name, dir / name, std::nullopt});
  return out;
}

std::vector<VdirStore::Place> VdirStore::places() {
  std::vector<Place> out;
  const std::shared_ptr<const UserSettings> settings = currentSettings();
  if (settings->khal.declared) {
    for (const KhalCalendar& c : settings->khal.calendars) out.push_back(Place{c.name, normalDir(c.dir), c});
    return out;
  }
  for (const std::string& top : listNames(root_, true))
    for (Place& p : placesBelow(top)) out.push_back(std::move(p));
  return out;
}

// The order matters: accounts come from the calendars that `reconcile` leaves, and identifiers go
// last because `byEvent_` points at files the earlier steps may have replaced.
void VdirStore::scanAll() {
  reconcile(places(), [](const std::string&) { return true; });
  for (auto& [dir, account] : accounts_) refreshAccountMetadata(dir);
  refreshDefault();
  rebuildIdentifiers();
}

// Limits the rescan to one top-level folder. For "work" the scope is "work" and what starts with
// "work/", while "workshop" is left alone because its next character is no slash. The caller must
// rebuild the identifiers afterwards.
void VdirStore::scanTop(const std::string& top) {
  reconcile(placesBelow(top), [&](const std::string& id) {
    return id == top || (id.size() > top.size() && id.compare(0, top.size(), top) == 0 && id[top.size()] == '/');
  });
}

// Brings the calendars in scope in line with `wanted`: those no longer wanted are erased with
// their files, new ones are made, and the rest are rescanned in place so that their parsed files
// are kept.
void VdirStore::reconcile(const std::vector<Place>& wanted, const std::function<bool(const std::string&)>& inScope) {
  for (auto c = calendars_.begin(); c != calendars_.end();) {
    if (!inScope(c->first)) {
      ++c;
      continue;
    }
    // The same identifier is not enough to keep a calendar: if it now points at another folder, or
    // moved between khal's settings and the root's layout, its files are of no use and it is built
    // anew below.
    auto keep = std::find_if(wanted.begin(), wanted.end(), [&](const Place& p) {
      return p.identifier == c->first && p.dir == c->second->dir && p.khal.has_value() == c->second->khal.has_value();
    });
    c = keep == wanted.end() ? calendars_.erase(c) : std::next(c);
  }
  for (const Place& place : wanted) {
    auto& slot = calendars_[place.identifier];
    if (!slot) {
      slot = std::make_unique<IndexedCalendar>();
      slot->calendar.identifier = place.identifier;
      slot->dir = place.dir;
      slot->accountDir = place.dir.parent_path();
      slot->name = place.dir.filename().string();
    }
    // Assigned before the scan, because `refreshCalendarMetadata` takes title, colour and the
    // read-only flag from it.
    slot->khal = place.khal;
    scanCalendar(*slot);
  }
  // Rebuilt whole, since it holds raw pointers to calendars that may have been erased above. Two
  // calendars can share one folder, so each folder maps to a list.
  byDir_.clear();
  for (auto& [id, calendar] : calendars_) byDir_[calendar->dir.native()].push_back(calendar.get());
  refreshAccounts();
}

void VdirStore::refreshDefault() {
  const std::shared_ptr<const UserSettings> settings = currentSettings();
  // The name is looked up as a calendar identifier: khal's calendars are indexed by their khal
  // name, the root's by a path such as "local/calendar".
  defaultName_ = settings->khal.declared ? settings->khal.defaultCalendar
                                         : readMetadata(root_ / "default").value_or("");
}

void VdirStore::refreshAccounts() {
  std::map<std::filesystem::path, std::unique_ptr<IndexedAccount>> kept;
  for (auto& [id, calendar] : calendars_) {
    auto found = accounts_.find(calendar->accountDir);
    if (found != accounts_.end()) kept[calendar->accountDir] = std::move(found->second);
  }
  std::vector<std::filesystem::path> fresh;
  for (auto& [id, calendar] : calendars_) {
    auto& slot = kept[calendar->accountDir];
    if (!slot) {
      slot = std::make_unique<IndexedAccount>();
      fresh.push_back(calendar->accountDir);
    }
  }
  accounts_ = std::move(kept);
  // Runs after `accounts_` is in place, because the refresh looks the folder up there. It also
  // gives the calendars their source title, which was still empty if they were scanned before
  // their account existed.
  for (const std::filesystem::path& dir : fresh) refreshAccountMetadata(dir);
}

void VdirStore::refreshAccountMetadata(const std::filesystem::path& dir) {
  auto found = accounts_.find(dir);
  if (found == accounts_.end()) return;
  IndexedAccount& account = *found->second;
  std::optional<std::string> title = readMetadata(dir / "displayname");
  const std::string name = dir.filename().string();
  // An empty `displayname` counts as none. The full path is the last resort, for a folder such as
  // "/" that has no name of its own.
  account.title = title && !title->empty() ? *title : name.empty() ? dir.string() : name;
  account.emails = readEmails(dir / "email");
  for (auto& [id, calendar] : calendars_)
    if (calendar->accountDir == dir) calendar->calendar.sourceTitle = account.title;
}

void VdirStore::refreshCalendarMetadata(IndexedCalendar& c) {
  if (c.khal) {
    c.calendar.title = c.khal->name;
    c.calendar.color = colorOf(*c.khal);
  } else {
    std::optional<std::string> title = readMetadata(c.dir / "displayname");
    c.calendar.title = title && !title->empty() ? *title : c.name;
    std::optional<std::string> color = readMetadata(c.dir / "color");
    c.calendar.color = color ? parseColor(*color) : std::nullopt;
  }
  struct stat st;
  // The marker counts by its presence, whatever it holds; `lstat` makes even a link that leads
  // nowhere count.
  const bool readonly = ::lstat((c.dir / "readonly").c_str(), &st) == 0 || (c.khal && c.khal->readonly);
  // The folder's own permissions are what matter, because a save puts its temporary files there.
  c.calendar.allowsContentModifications = !readonly && ::access(c.dir.c_str(), W_OK | X_OK) == 0;
  const std::string type = c.khal && c.khal->birthdays ? "birthdays" : readMetadata(c.dir / "type").value_or("");
  c.calendar.type = type == "subscription" ? CalendarType::subscription
                    : type == "birthdays"  ? CalendarType::birthday
                                           : CalendarType::local;
  c.calendar.isSubscribed = type == "subscription" || type == "birthdays";
  // vdirsyncer fills it from a source that takes no writes: a save here would never
  // reach anyone.
  if (currentSettings()->subscriptions.contains(c.dir)) {
    c.calendar.allowsContentModifications = false;
    c.calendar.isSubscribed = true;
    // A birthday calendar keeps its type even when it is filled from a subscription; both kinds
    // are read-only here.
    if (c.calendar.type != CalendarType::birthday) c.calendar.type = CalendarType::subscription;
  }
  auto account = accounts_.find(c.accountDir);
  c.calendar.sourceTitle = account != accounts_.end() && account->second ? account->second->title : "";
}

// Metadata first, then the files in three steps: forget those that are gone, check the known ones
// by their stamp, and load the new ones together.
void VdirStore::scanCalendar(IndexedCalendar& calendar) {
  refreshCalendarMetadata(calendar);
  std::vector<std::string> names = listNames(calendar.dir, false);
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isIcsName(n); }),
              names.end());
  // The binary search needs the names sorted, so it relies on the order `listNames` returns;
  // removing other names above does not disturb it.
  for (auto f = calendar.files.begin(); f != calendar.files.end();)
    f = std::binary_search(names.begin(), names.end(), f->first) ? std::next(f) : calendar.files.erase(f);
  std::vector<std::string> unseen;
  for (const std::string& file : names) {
    if (calendar.files.count(file)) refreshFile(calendar, file);
    else unseen.push_back(file);
  }
  loadNewFiles(calendar, unseen);
}

// Erasing or reloading a file frees the old `IndexedFile`, to which `byEvent_` may still point.
// `rebuildIdentifiers` must therefore run before the lock is released.
void VdirStore::refreshFile(IndexedCalendar& calendar, const std::string& name) {
  auto found = calendar.files.find(name);
  if (found != calendar.files.end()) {
    // Most revalidations find the file as it was: one stat, no read.
    std::optional<FileStamp> stamp = isIcsName(name) ? stampOf(calendar.dir / name) : std::nullopt;
    if (!stamp) {
      calendar.files.erase(found);
      return;
    }
    if (found->second->stamp == *stamp) return;
  }
  if (!isIcsName(name)) return;
  const int fd = openForReading(calendar.dir / name);
  if (fd < 0) {
    calendar.files.erase(name);
    return;
  }
  loadFile(calendar, name, fd);
}

// Takes over `fd` and closes it whether or not the read succeeded.
void VdirStore::loadFile(IndexedCalendar& calendar, const std::string& name, int fd) {
  std::optional<FileRead> read = readOpenFile(fd, kMaxFileBytes);
  ::close(fd);
  storeFile(calendar, name, std::move(read));
}

void VdirStore::storeFile(IndexedCalendar& calendar, const std::string& name, std::optional<FileRead> read) {
  if (!read) {
    calendar.files.erase(name);
    return;
  }
  // A file that was read but holds nothing usable still gets an entry, with its stamp and a null
  // series. Without it, the same bad file would be read and parsed again on each scan.
  auto file = std::make_unique<IndexedFile>();
  file->name = name;
  file->stamp = read->stamp;
  if (read->text) {
    if (std::optional<IcsSeries> series = parseSeries(*read->text)) {
      file->series = std::make_unique<IcsSeries>(std::move(*series));
      file->recurrence = std::make_unique<Recurrence>(*file->series);
      file->identifier = eventIdentifier(calendar.calendar.identifier, name, file->series->uid);
    }
  }
  calendar.files[name] = std::move(file);
}

void VdirStore::loadNewFiles(IndexedCalendar& calendar, const std::vector<std::string>& names) {
  if (names.empty()) return;
  // Files are opened relative to this descriptor, which spares resolving the folder's path for
  // each name. It must stay open until the last batch has been read.
  const int dir = ::open(calendar.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  constexpr size_t kBatch = 64;
  using Batch = std::vector<std::pair<const std::string*, std::optional<FileRead>>>;
  // Each batch is announced to the kernel before it is read, so that a disk with a
  // cold cache fetches the files together rather than one seek at a time.
  auto readBatch = [dir, &names](size_t at) {
    const size_t end = std::min(names.size(), at + kBatch);
    std::vector<int> fds;
    for (size_t i = at; i < end; ++i) {
      fds.push_back(openForReading(dir, names[i]));
      if (fds.back() >= 0) ::posix_fadvise(fds.back(), 0, 0, POSIX_FADV_WILLNEED);
    }
    Batch batch;
    for (size_t i = at; i < end; ++i) {
      const int fd = fds[i - at];
      // A file that cannot be opened, for instance because it was deleted after the listing, is
      // left out. The batch is still handed on, even when empty, which the parser's count depends
      // on.
      if (fd < 0) continue;
      batch.emplace_back(&names[i], readOpenFile(fd, kMaxFileBytes));
      ::close(fd);
    }
    return batch;
  };
  auto store = [&](Batch& batch) {
    for (auto& [name, read] : batch) storeFile(calendar, *name, std::move(read));
  };
  auto readInline = [&] {
    for (size_t at = 0; at < names.size(); at += kBatch) {
      Batch batch = readBatch(at);
      store(batch);
    }
    ::close(dir);
  };
  // Up to 64 names make a single batch, for which a second thread would gain nothing.
  if (names.size() <= kBatch) return readInline();
  // One reader thread runs ahead of the parser, a few batches at most: with a cold
  // cache the disk and the parser then work at the same time, and the parser waits
  // only when it has caught up. (Reading touches no libical.)
  constexpr size_t kAhead = 8;
  std::mutex queueLock;
  std::condition_variable queueChanged;
  std::deque<Batch> ready;  // guarded by queueLock
  bool stop = false;        // guarded by queueLock: the parser gave up (an exception)
  std::thread reader;
  try {
    reader = std::thread([&] {
      for (size_t at = 0; at < names.size(); at += kBatch) {
        {
          std::unique_lock<std::mutex> hold(queueLock);
          // Waits while eight batches are queued, which bounds the queue at 8 × 64 = 512 files
          // however large the calendar is.
          queueChanged.wait(hold, [&] { return stop || ready.size() < kAhead; });
          if (stop) return;
        }
        // Read without the lock, so that the parser can take finished batches in the meantime.
        Batch batch = readBatch(at);
        {
          std::lock_guard<std::mutex> hold(queueLock);
          ready.push_back(std::move(batch));
        }
        queueChanged.notify_all();
      }
    });
  } catch (const std::system_error&) {
    return readInline();  // no thread to be had: read as the parser goes
  }
  // `stop` wakes a reader that waits for room in the queue. It is joined before the folder is
  // closed and before this function's locals go, as it uses both.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> hold(queueLock);
      stop = true;
    }
    queueChanged.notify_all();
    reader.join();
    ::close(dir);
  };
  try {
    // Steps through the names as the reader does, so it takes exactly as many batches as are
    // pushed: 150 names make three on both sides, and the wait is not left without a batch to
    // come.
    for (size_t at = 0; at < names.size(); at += kBatch) {
      Batch batch;
      {
        std::unique_lock<std::mutex> hold(queueLock);
        queueChanged.wait(hold, [&] { return !ready.empty(); });
        batch = std::move(ready.front());
        ready.pop_front();
      }
      queueChanged.notify_all();
      store(batch);
    }
  } catch (...) {
    // Parsing may throw while the reader is still running, and destroying a thread that has not
    // been joined would end the process.
    finish();
    throw;
  }
  finish();
}

// Needed after any change to the indexed files. As an example of the order, UID "b/x" in calendar
// "a" and UID "x" in calendar "a/b" both give "a/b/x"; going backwards, "a/b" is entered first and
// `emplace` keeps it.
void VdirStore::rebuildIdentifiers() {
  byEvent_.clear();
  // Identifiers of two calendars meet only when one calendar's identifier and a "/"
  // start the other's; an identifier is split at the longest calendar identifier, so
  // the longer one, later in byte order, goes first.
  for (auto calendar = calendars_.rbegin(); calendar != calendars_.rend(); ++calendar) {
    for (auto& [name, file] : calendar->second->files) {
      if (!file->series) continue;
      // Two files with one UID: the first by file name answers for both.
      byEvent_.emplace(file->identifier, std::make_pair(calendar->second.get(), file.get()));
    }
  }
}

// Tells whether a change may add, remove or rename a calendar that khal's settings find by
// searching folders, in which case the settings must be read again although their own files are
// unchanged.
bool VdirStore::touchesDiscovery(const std::filesystem::path& path) {
  const std::shared_ptr<const UserSettings> settings = currentSettings();
  if (!settings->khal.declared) return false;
  for (const DiscoverRoot& root : settings->khal.discoverRoots) {
    const std::filesystem::path dir = normalDir(root.dir);
    if (path == dir || isBelow(dir, path)) return true;  // the searched folder, or one above it
    if (!isBelow(path, dir)) continue;
    // Folders down to the calendars' level, and the `displayname` that names one.
    const auto level = std::distance(path.begin(), path.end()) - std::distance(dir.begin(), dir.end());
    // With a depth of 1 and the folder "/cal", "/cal/x/y" is at level 2 and counts; at level 3
    // only a `displayname` does. Ordinary files within these levels also pass, and
    // `reloadSettings` then finds no difference.
    if (level <= root.depth + 1) return true;
    if (level == root.depth + 2 && path.filename() == "displayname") return true;
  }
  return false;
}

// Updates the index for the changed paths and returns whether subscribers should hear of it. Runs
// under the lock from start to end, so a lookup sees the index either before or after the whole
// batch of changes.
bool VdirStore::revalidate(const std::vector<std::filesystem::path>& changed) {
  Hold hold(lock_);
  // Settings first: they decide what every other path is.
  bool settingsChanged = false;
  const bool settingsTouched = std::any_of(changed.begin(), changed.end(), [&](const std::filesystem::path& p) {
    return (settingsFiles_ && touchesSettings(*settingsFiles_, p)) || touchesDiscovery(p);
  });
  if (settingsTouched) settingsChanged = reloadSettings();
  if (!built_) {
    // The first use scans everything anyway; until then, tell what is data by the path.
    if (settingsChanged) return true;
    if (fromKhal()) return std::any_of(changed.begin(), changed.end(), [&](const std::filesystem::path& p) {
      for (const KhalCalendar& c : currentSettings()->khal.calendars) {
        const std::filesystem::path dir = normalDir(c.dir);
        if (p == dir || isBelow(dir, p) || (p.parent_path() == dir && !isHidden(p.filename().string()))) return true;
      }
      return false;
    });
    return std::any_of(changed.begin(), changed.end(), [&](const std::filesystem::path& p) {
      const std::filesystem::path rel = p.lexically_relative(root_);
      // A path outside the root matters only when it is a folder above it: with the root "/d/cal",
      // a change of "/d" may have brought or removed the root, while "/d/other" tells nothing.
      if (rel.empty() || *rel.begin() == "..") return isBelow(root_, p);
      for (const auto& part : rel)
        if (part != "." && isHidden(part.string())) return false;
      return true;
    });
  }
  checkLocalZone();
  if (settingsChanged) {
    scanAll();
    return true;
  }
  bool data = false;
  const bool khal = fromKhal();
  // The first pass updates the index and the second decides whether to notify. By then the maps
  // include calendars that the first pass added.
  for (const std::filesystem::path& path : changed) {
    const bool full = khal ? revalidateFromKhal(path) : revalidateFromRoot(path);
    if (full) {
      // Something above the calendars changed: anything below may have.
      scanAll();
      return true;
    }
  }
  for (const std::filesystem::path& path : changed) {
    if (khal) {
      const std::string name = path.filename().string();
      // Changes to hidden names are not announced, so temporary files with such names do not wake
      // subscribers.
      const bool inCalendar = byDir_.count(path.parent_path().native()) && !isHidden(name);
      const bool calendarItself = byDir_.count(path.native()) > 0;
      const bool accountData = (name == "displayname" || name == "email") && accounts_.count(path.parent_path());
      if (inCalendar || calendarItself || accountData) data = true;
    } else {
      const std::filesystem::path rel = path.lexically_relative(root_);
      bool visible = !rel.empty() && *rel.begin() != "..";
      for (const auto& part : rel)
        if (part != "." && isHidden(part.string())) visible = false;
      if (visible) data = true;
    }
  }
  // Runs even when nothing is announced, since the first pass may have freed files that the old
  // entries point to.
  rebuildIdentifiers();
  return data;
}

// Root's layout. True when everything needs a rescan.
bool VdirStore::revalidateFromRoot(const std::filesystem::path& path) {
  const std::filesystem::path rel = path.lexically_relative(root_);
  const bool outside = rel.empty() || *rel.begin() == "..";
  // The watcher also reports the root itself when it has lost events, so this stands for an
  // unknown number of changes.
  if (rel == ".") return true;
  if (outside) return isBelow(root_, path);  // one of the root's folders: the root may be new
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return isHidden(p); })) return false;
  const std::string& top = parts[0];
  IndexedCalendar* topCalendar = findCalendar(top);
  // The number of components tells the level: one is an account or a calendar at the top, two a
  // file in such a calendar or something in an account, three an entry of an account's calendar.
  // For "work/team/a.ics", the calendar looked up is "work/team".
  if (parts.size() == 1) {
    if (top == "default") refreshDefault();
    else if (top == "displayname" || top == "email") refreshAccountMetadata(root_);
    else scanTop(top);
  } else if (parts.size() == 2) {
    const std::string& name = parts[1];
    if (topCalendar) {
      struct stat st;
      if (isIcsName(name)) refreshFile(*topCalendar, name);
      else if (isMetadataName(name)) refreshCalendarMetadata(*topCalendar);
      else if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) scanTop(top);  // now an account
    } else if (name == "displayname" || name == "email") {
      refreshAccountMetadata(root_ / top);
    } else {
      scanTop(top);  // a calendar came or went, and the folder may now be a calendar itself
    }
  } else if (parts.size() == 3) {
    IndexedCalendar* calendar = findCalendar(top + "/" + parts[1]);
    if (!calendar) scanTop(top);
    else if (isIcsName(parts[2])) refreshFile(*calendar, parts[2]);
    else if (isMetadataName(parts[2])) refreshCalendarMetadata(*calendar);
  }
  return false;
}

// khal's calendars. True when everything needs a rescan.
bool VdirStore::revalidateFromKhal(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // One path can matter in several ways, so the checks follow one another without returning: an
  // entry in a calendar's folder, the folder itself, and an account's data. The loop variable
  // covers calendars that share the folder.
  if (auto inside = byDir_.find(path.parent_path().native()); inside != byDir_.end()) {
    for (IndexedCalendar* calendar : inside->second) {
      if (isIcsName(name)) refreshFile(*calendar, name);
      else if (isMetadataName(name)) refreshCalendarMetadata(*calendar);
    }
  }
  if (auto itself = byDir_.find(path.native()); itself != byDir_.end()) {
    // A change of the folder itself may be one of permissions, so the metadata has to be read
    // again as well as the files.
    for (IndexedCalendar* calendar : itself->second) scanCalendar(*calendar);
  }
  if ((name == "displayname" || name == "email") && accounts_.count(path.parent_path()))
    refreshAccountMetadata(path.parent_path());
  // A folder above a calendar's came, went or changed.
  for (const auto& [dir, calendars] : byDir_)
    if (isBelow(std::filesystem::path(dir), path)) return true;
  return false;
}

// The pointer is good until the next `reconcile` removes that calendar, so it must not be kept
// beyond the lock.
IndexedCalendar* VdirStore::findCalendar(const std::string& identifier) {
  auto found = calendars_.find(identifier);
  return found == calendars_.end() ? nullptr : found->second.get();
}

std::vector<Calendar> VdirStore::calendars() {
  Hold hold(lock_);
  ensureIndex();
  std::vector<Calendar> out;
  out.reserve(calendars_.size());
  for (auto& [id, calendar] : calendars_) out.push_back(calendar->calendar);
  return out;
}

std::optional<Calendar> VdirStore::calendarWithIdentifier(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex();
  IndexedCalendar* calendar = findCalendar(identifier);
  if (!calendar) return std::nullopt;
  return calendar->calendar;
}

// A default that is missing or takes no writes is passed over for the first writable calendar in
// identifier order; with none writable there is no default. The caller holds the lock.
std::optional<Calendar> VdirStore::defaultCalendarLocked() {
  if (IndexedCalendar* named = findCalendar(defaultName_)) {
    if (named->calendar.allowsContentModifications) return named->calendar;
  }
  for (auto& [id, calendar] : calendars_)
    if (calendar->calendar.allowsContentModifications) return calendar->calendar;
  return std::nullopt;
}

std::optional<Calendar> VdirStore::defaultCalendarForNewEvents() {
  Hold hold(lock_);
  ensureIndex();
  return defaultCalendarLocked();
}

// Appends the file's occurrences that overlap the range, in no particular order; `query` sorts
// them at the end. Hits point into the index instead of copying text.
void VdirStore::collect(IndexedCalendar& calendar, IndexedFile& file, Instant from, Instant to,
                        std::vector<Hit>& out, ExpansionBudget& budget) {
  if (!file.series) return;
  ensureResolved(file, zoneKey_);
  const IcsSeries& series = *file.series;
  auto hit = [&](Instant start, Instant end, std::optional<Instant> occurrence, const IcsComponent& c) {
    out.push_back(Hit{start, end, occurrence, &calendar, &file, &c});
  };

  if (!series.repeats()) {
    if (series.master) {
      if (overlaps(file.master.start, file.master.end, from, to))
        hit(file.master.start, file.master.end, std::nullopt, *series.master);
      return;
    }
    for (size_t i = 0; i < series.overrides.size(); ++i) {
      const Resolved& r = file.overrides[i];
      if (!r.hidden && overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, series.overrides[i]);
    }
    return;
  }

  const IcsComponent& master = *series.master;
  // Slots that start this long before `from` may still reach into the range.
  for (Instant slot : file.recurrence->slots(from - file.longest, to, budget)) {
    // Stops one past the limit, which is how `query` tells too many from exactly as many as
    // allowed.
    if (out.size() > kMaxQueryOccurrences) return;
    // An override takes its slot out of the series even if it was moved outside the range or is
    // itself hidden; otherwise the original would show beside its replacement.
    bool replaced = false;
    for (const Resolved& o : file.overrides)
      if (o.occurrence && *o.occurrence == slot) replaced = true;
    if (replaced) continue;
    const Instant end = occurrenceEnd(file, slot);
    if (overlaps(slot, end, from, to)) hit(slot, end, slot, master);
  }
  // Overrides are tested by their own times, not by their slots. A Monday meeting moved to
  // Thursday is found by a query for Thursday, although the series has no slot that day.
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden && overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, series.overrides[i]);
  }
}

// Returns the text of a refusal, or nothing on success. After a refusal `hits` is empty, so a
// partial answer cannot be taken for a full one.
std::optional<std::string> VdirStore::query(Instant start, Instant end,
                                            const std::optional<std::vector<std::string>>& calendars,
                                            std::vector<Hit>& hits) {
  const Instant from = clampToStoreYears(start), to = clampToStoreYears(end);
  // One budget for the whole query: many files that each repeat moderately can exhaust it
  // together.
  ExpansionBudget budget;
  for (auto& [id, calendar] : calendars_) {
    // No list means every calendar, while an empty list matches none.
    if (calendars && std::find(calendars->begin(), calendars->end(), id) == calendars->end()) continue;
    for (auto& [name, file] : calendar->files) {
      collect(*calendar, *file, from, to, hits, budget);
      if (hits.size() > kMaxQueryOccurrences) {
        hits = {};
        return "The range holds too many events to list at once (more than " +
               std::to_string(kMaxQueryOccurrences) + " occurrences); ask for a shorter range.";
      }
      if (budget.exceeded()) {
        hits = {};
        return "The events in this range repeat too often to list at once (more than " +
               std::to_string(kMaxExpandedInstances) + " repetitions to work out); ask for a shorter range.";
      }
    }
  }
  // Ties in start are broken by identifier and then by slot, so that events at the same time do
  // not change places with the folder layout in memory.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.file != b.file) {
      const int order = a.file->identifier.compare(b.file->identifier);
      if (order != 0) return order < 0;
    }
    return a.occurrence.value_or(0) < b.occurrence.value_or(0);
  });
  return std::nullopt;
}

// Builds one event at a time, so a long range costs memory for its small hits rather than for full
// events. `visit` runs with the lock held and must not call back into the store's lookups, which
// would wait for that lock forever. When it returns false the walk stops, and that is not an
// error.
std::optional<std::string> VdirStore::eachEvent(Instant start, Instant end,
                                                const std::optional<std::vector<std::string>>& calendars,
                                                const std::function<bool(const Event&)>& visit) {
  Hold hold(lock_);
  ensureIndex();
  std::vector<Hit> hits;
  if (std::optional<std::string> refusal = query(start, end, calendars, hits)) return refusal;
  for (const Hit& h : hits) {
    Event event;
    fillEvent(event, *h.calendar, *h.file, *h.component, h.start, h.end, h.occurrence,
              emailsOf(*h.calendar));
    if (!visit(event)) break;
  }
  return std::nullopt;
}

std::vector<Event> VdirStore::events(Instant start, Instant end,
                                     const std::optional<std::vector<std::string>>& calendars) {
  Hold hold(lock_);
  ensureIndex();
  std::vector<Hit> hits;
  // Beyond the bounds nothing: only the event lookup asks here, for two days.
  if (query(start, end, calendars, hits)) return {};
  // Filled in place: a year of events is large, and moving each once more shows.
  std::vector<Event> out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    fillEvent(out[i], *h.calendar, *h.file, *h.component, h.start, h.end, h.occurrence,
              emailsOf(*h.calendar));
  }
  return out;
}

// Gives the event that stands for a whole file: the earliest slot, or the override that took its
// place. The file must have a series, which holds for the files in `byEvent_`.
std::optional<Event> VdirStore::firstOccurrence(IndexedCalendar& calendar, IndexedFile& file) {
  ensureResolved(file, zoneKey_);
  const IcsSeries& series = *file.series;
  const std::vector<std::string>& emails = emailsOf(calendar);
  // The earliest override by the slot it replaces.
  std::optional<size_t> firstOverride;
  for (size_t i = 0; i < file.overrides.size(); ++i)
    if (!file.overrides[i].hidden &&
        (!firstOverride || *file.overrides[i].occurrence < *file.overrides[*firstOverride].occurrence))
      firstOverride = i;
  auto overrideEvent = [&](size_t i) {
    const Resolved& r = file.overrides[i];
    return eventOf(calendar, file, series.overrides[i], r.start, r.end, r.occurrence, emails);
  };
  if (!series.master) {
    if (!firstOverride) return std::nullopt;
    return overrideEvent(*firstOverride);
  }
  if (!series.repeats())
    return eventOf(calendar, file, *series.master, file.master.start, file.master.end, std::nullopt, emails);
  std::optional<Instant> slot = file.recurrence->first();
  // Slots are compared, not actual times. If a weekly series starts on the 3rd and that occurrence
  // was moved to the 5th, the override for the 3rd is returned; an override for the 10th would
  // leave the master's slot on the 3rd.
  if (firstOverride && (!slot || *file.overrides[*firstOverride].occurrence <= *slot))
    return overrideEvent(*firstOverride);
  // Without any slot, as when the exceptions cancel them all, the master's own start is used so
  // that the event can still be found.
  const Instant at = slot.value_or(file.master.start);
  return eventOf(calendar, file, *series.master, at, occurrenceEnd(file, at), at, emails);
}

std::optional<Event> VdirStore::eventWithIdentifier(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex();
  auto found = byEvent_.find(identifier);
  if (found == byEvent_.end()) return std::nullopt;
  return firstOccurrence(*found->second.first, *found->second.second);
}

// Returns the changed occurrences in file order, without those outranked for their slot. An
// unknown identifier gives an empty list.
std::vector<Event> VdirStore::detachedOccurrences(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex();
  std::vector<Event> out;
  auto found = byEvent_.find(identifier);
  if (found == byEvent_.end()) return out;
  IndexedCalendar& calendar = *found->second.first;
  IndexedFile& file = *found->second.second;
  ensureResolved(file, zoneKey_);
  const IcsSeries& series = *file.series;
  const std::vector<std::string>& emails = emailsOf(calendar);
  out.reserve(series.overrides.size());
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (!r.hidden) out.push_back(eventOf(calendar, file, series.overrides[i], r.start, r.end, r.occurrence, emails));
  }
  return out;
}

void VdirStore::requestFullAccess(std::function<void(bool, std::optional<std::string>)> done) {
  std::lock_guard<std::mutex> hold(accessLock_);
  // Threads of earlier requests that have finished are joined here, so that a host
  // asking again and again does not pile up their stacks until the store goes.
  for (auto it = accessThreads_.begin(); it != accessThreads_.end();) {
    // The flag is the last thing a thread sets, so this join waits a moment at most. A request
    // made from inside `done` finds its own thread's flag still unset and does not try to join
    // itself.
    if (it->finished->load()) {
      it->thread.join();
      it = accessThreads_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, finished, done = std::move(done)] {
    std::optional<std::string> error;
    std::error_code ec;
    // Two requests at once must not both find the root missing and trip over each
    // other's files.
    std::unique_lock<std::mutex> creating(creationLock_);
    // Only a root that is really missing gets the starting folders; one that exists is left as it
    // is, even when empty. `exists` also returns false on an error, which `ec` tells apart.
    if (!std::filesystem::exists(root_, ec) && !ec) {
      auto write = [&](const std::filesystem::path& file, const std::string& text) {
        if (error) return;
        // The "x" makes opening fail if the file already exists, so nothing is overwritten. After
        // a first error the remaining writes are skipped, and that error is the one reported.
        FILE* f = std::fopen(file.c_str(), "wx");
        if (!f) {
          error = Error::posix(errno).message;
          return;
        }
        std::fputs(text.c_str(), f);
        if (std::fclose(f) != 0) error = Error::posix(errno).message;
      };
      std::filesystem::create_directories(root_ / "local" / "calendar", ec);
      if (ec) error = Error::posix(ec.value()).message;
      write(root_ / "local" / "displayname", "Local\n");
      write(root_ / "local" / "calendar" / "displayname", "Calendar\n");
      write(root_ / "default", "local/calendar\n");
      // The index may have been built while the root was missing, so it is marked for a rescan.
      reset();
    } else if (ec) {
      error = Error::posix(ec.value()).message;
    }
    // Released before the callback, which may take long or make another request. Whether access is
    // granted is then judged from the folders as they are, not from how the creation went.
    creating.unlock();
    done(authorizationStatus() == AccessStatus::fullAccess, error);
    finished->store(true);
  });
  accessThreads_.push_back(AccessThread{std::move(thread), std::move(finished)});
}


}  // namespace tolve

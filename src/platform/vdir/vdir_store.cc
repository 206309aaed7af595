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
  if (c.end) days = (c.end->wall - c.start.wall) / kDay;
  else if (c.durationSeconds) days = *c.durationSeconds / kDay;
  return std::max<int64_t>(days, 1);
}

static Resolved resolve(const IcsComponent& c) {
  Resolved r;
  r.start = c.start.instant();
  if (c.start.isDate) {
    r.end = toInstant(c.start.wall + allDayDays(c) * kDay, Zone::floating());
  } else if (c.end) {
    r.end = std::max(c.end->instant(), r.start);
  } else if (c.durationSeconds) {
    r.end = r.start + static_cast<Instant>(std::max<int64_t>(*c.durationSeconds, 0));
  } else {
    r.end = r.start;
  }
  if (c.recurrenceId) r.occurrence = c.recurrenceId->instant();
  return r;
}

void ensureResolved(IndexedFile& f, const std::string& key) {
  if (f.resolvedFor == key || !f.series) return;
  if (f.series->master) f.master = resolve(*f.series->master);
  f.overrides.clear();
  for (const IcsComponent& o : f.series->overrides) f.overrides.push_back(resolve(o));
  if (f.recurrence) f.recurrence->clear();
  f.resolvedFor = key;
}

bool overlaps(Instant start, Instant end, Instant from, Instant to) {
  if (start == end) return from <= start && start < to;
  return start < to && end > from;
}

static bool isMe(const std::string& address, const std::vector<std::string>& emails) {
  return !address.empty() && std::find(emails.begin(), emails.end(), address) != emails.end();
}

void fillEvent(Event& e, const IndexedCalendar& calendar, const IcsSeries& series, const IcsComponent& c,
               Instant start, Instant end, std::optional<Instant> occurrence,
               const std::vector<std::string>& emails) {
  e.identifier.reserve(calendar.calendar.identifier.size() + 1 + series.uid.size());
  e.identifier.append(calendar.calendar.identifier).append("/").append(series.uid);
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
    for (size_t i = 0; i < e.attendees->size(); ++i)
      (*e.attendees)[i].isCurrentUser = isMe(c.attendeeAddresses[i], emails);
  }
  e.organizer = c.organizer;
  if (e.organizer) e.organizer->isCurrentUser = isMe(c.organizerAddress, emails);
}

Event eventOf(const IndexedCalendar& calendar, const IcsSeries& series, const IcsComponent& c,
              Instant start, Instant end, std::optional<Instant> occurrence,
              const std::vector<std::string>& emails) {
  Event e;
  fillEvent(e, calendar, series, c, start, end, occurrence, emails);
  return e;
}

// Instants the store can work with: about ±9999 years.
Instant clampInstant(Instant t) {
  if (std::isnan(t)) return 0;
  return std::clamp(t, -62135596800.0, 253402300799.0);
}

}  // namespace vdir

using namespace vdir;

VdirStore::Hold::Hold(std::mutex& store) : storeLock(store), icalLock(ical::lock()) {}

VdirStore::VdirStore(std::filesystem::path root) : root_(std::move(root)) {
  watcher_ = std::make_unique<TreeWatcher>(
      root_, 2, [this](const std::vector<std::filesystem::path>& changed) { onTreeChange(changed); });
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
  watcher_.reset();  // no change callback runs after this
  std::vector<AccessThread> threads;
  {
    std::lock_guard<std::mutex> hold(accessLock_);
    threads.swap(accessThreads_);
  }
  for (AccessThread& t : threads) t.thread.join();
}

std::filesystem::path VdirStore::defaultRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "calendars";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".local/share/calendars";
}

AccessStatus VdirStore::authorizationStatus() {
  // The usual case in one system call, since "ping" asks on every request:
  // "<root>/." only resolves when the root is a directory.
  const std::string probe = root_.native() + "/.";
  if (::access(probe.c_str(), R_OK | W_OK | X_OK) == 0) return AccessStatus::fullAccess;
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    return errno == ENOENT ? AccessStatus::notDetermined : AccessStatus::denied;
  }
  if (!S_ISDIR(st.st_mode)) return AccessStatus::denied;
  const bool readable = ::access(root_.c_str(), R_OK | X_OK) == 0;
  const bool writable = ::access(root_.c_str(), W_OK | X_OK) == 0;
  if (readable && writable) return AccessStatus::fullAccess;
  if (writable) return AccessStatus::writeOnly;
  return AccessStatus::denied;
}

void VdirStore::reset() {
  Hold hold(lock_);
  stale_ = true;
}

bool VdirStore::waitUntilWatching(std::chrono::milliseconds timeout) {
  return watcher_->waitUntilWatching(timeout);
}

void VdirStore::onTreeChange(const std::vector<std::filesystem::path>& changed) {
  revalidate(changed);
  // Sync tools' and our own temporary files are not the store's data.
  const bool data = std::any_of(changed.begin(), changed.end(), [&](const std::filesystem::path& path) {
    const std::filesystem::path rel = path.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") return true;
    for (const auto& part : rel)
      if (part != "." && isHidden(part.string())) return false;
    return true;
  });
  if (!data) return;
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
  recovered_ = true;
  recoverWrites(root_);
  // Temporaries sit beside the files they were to replace, in the calendars (folders
  // one or two levels below the root), and beside the journals, in the root.
  removeTemporaries(root_);
  for (const std::string& first : listNames(root_, true)) {
    removeTemporaries(root_ / first);
    for (const std::string& second : listNames(root_ / first, true)) removeTemporaries(root_ / first / second);
  }
}

void VdirStore::ensureIndex() {
  recoverOnce();
  checkLocalZone();
  if (!built_ || stale_) {
    scanAll();
    built_ = true;
    stale_ = false;
  }
}

void VdirStore::checkLocalZone() { zoneKey_ = localZoneKey(); }

void VdirStore::scanAll() {
  const std::vector<std::string> names = listNames(root_, true);
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    if (!std::binary_search(names.begin(), names.end(), it->first)) {
      for (auto c = calendars_.begin(); c != calendars_.end();)
        c = c->second->account == it->first ? calendars_.erase(c) : std::next(c);
      it = accounts_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& name : names) scanAccount(name);
  refreshDefault();
  rebuildIdentifiers();
}

void VdirStore::refreshDefault() {
  defaultName_ = readMetadata(root_ / "default").value_or("");
}

void VdirStore::refreshAccountMetadata(IndexedAccount& account, const std::string& name) {
  const std::filesystem::path dir = root_ / name;
  std::optional<std::string> title = readMetadata(dir / "displayname");
  account.title = title && !title->empty() ? *title : name;
  account.emails = readEmails(dir / "email");
  for (auto& [id, calendar] : calendars_)
    if (calendar->account == name) calendar->calendar.sourceTitle = account.title;
}

void VdirStore::scanAccount(const std::string& name) {
  const std::filesystem::path dir = root_ / name;
  struct stat st;
  if (isHidden(name) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    accounts_.erase(name);
    for (auto c = calendars_.begin(); c != calendars_.end();)
      c = c->second->account == name ? calendars_.erase(c) : std::next(c);
    return;
  }
  auto& account = accounts_[name];
  if (!account) account = std::make_unique<IndexedAccount>();
  const std::vector<std::string> names = listNames(dir, true);
  for (auto c = calendars_.begin(); c != calendars_.end();) {
    const bool gone = c->second->account == name &&
                      !std::binary_search(names.begin(), names.end(), c->second->name);
    c = gone ? calendars_.erase(c) : std::next(c);
  }
  for (const std::string& calendar : names) scanCalendar(name, calendar);
  refreshAccountMetadata(*account, name);
}

void VdirStore::refreshCalendarMetadata(IndexedCalendar& c) {
  std::optional<std::string> title = readMetadata(c.dir / "displayname");
  c.calendar.title = title && !title->empty() ? *title : c.name;
  std::optional<std::string> color = readMetadata(c.dir / "color");
  c.calendar.color = color ? parseColor(*color) : std::nullopt;
  struct stat st;
  const bool readonly = ::lstat((c.dir / "readonly").c_str(), &st) == 0;
  c.calendar.allowsContentModifications = !readonly && ::access(c.dir.c_str(), W_OK | X_OK) == 0;
  const std::string type = readMetadata(c.dir / "type").value_or("");
  c.calendar.type = type == "subscription" ? CalendarType::subscription
                    : type == "birthdays"  ? CalendarType::birthday
                                           : CalendarType::local;
  c.calendar.isSubscribed = type == "subscription" || type == "birthdays";
  auto account = accounts_.find(c.account);
  c.calendar.sourceTitle = account != accounts_.end() && account->second ? account->second->title : c.account;
}

void VdirStore::scanCalendar(const std::string& account, const std::string& name) {
  const std::string identifier = account + "/" + name;
  const std::filesystem::path dir = root_ / account / name;
  struct stat st;
  if (isHidden(account) || isHidden(name) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    calendars_.erase(identifier);
    return;
  }
  auto& slot = calendars_[identifier];
  if (!slot) {
    slot = std::make_unique<IndexedCalendar>();
    slot->calendar.identifier = identifier;
    slot->account = account;
    slot->name = name;
    slot->dir = dir;
  }
  refreshCalendarMetadata(*slot);
  std::vector<std::string> names = listNames(dir, false);
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isIcsName(n); }),
              names.end());
  for (auto f = slot->files.begin(); f != slot->files.end();)
    f = std::binary_search(names.begin(), names.end(), f->first) ? std::next(f) : slot->files.erase(f);
  std::vector<std::string> unseen;
  for (const std::string& file : names) {
    if (slot->files.count(file)) refreshFile(*slot, file);
    else unseen.push_back(file);
  }
  loadNewFiles(*slot, unseen);
}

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
  auto file = std::make_unique<IndexedFile>();
  file->name = name;
  file->stamp = read->stamp;
  if (read->text) {
    if (std::optional<IcsSeries> series = parseSeries(*read->text)) {
      file->series = std::make_unique<IcsSeries>(std::move(*series));
      file->recurrence = std::make_unique<Recurrence>(*file->series);
      file->identifier = calendar.calendar.identifier + "/" + file->series->uid;
    }
  }
  calendar.files[name] = std::move(file);
}

void VdirStore::loadNewFiles(IndexedCalendar& calendar, const std::vector<std::string>& names) {
  if (names.empty()) return;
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
          queueChanged.wait(hold, [&] { return stop || ready.size() < kAhead; });
          if (stop) return;
        }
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
    finish();
    throw;
  }
  finish();
}

void VdirStore::rebuildIdentifiers() {
  byEvent_.clear();
  for (auto& [id, calendar] : calendars_) {
    for (auto& [name, file] : calendar->files) {
      if (!file->series) continue;
      // Two files with one UID: the first by file name answers for both.
      byEvent_.emplace(file->identifier, std::make_pair(calendar.get(), file.get()));
    }
  }
}

void VdirStore::revalidate(const std::vector<std::filesystem::path>& changed) {
  Hold hold(lock_);
  if (!built_) return;  // the first use scans everything anyway
  checkLocalZone();
  for (const std::filesystem::path& path : changed) {
    const std::filesystem::path rel = path.lexically_relative(root_);
    const bool outside = rel.empty() || *rel.begin() == "..";
    if (rel == "." || (outside && !path.empty() && *root_.lexically_relative(path).begin() != "..")) {
      // The root itself or one of its ancestors: anything below may have changed.
      scanAll();
      return;
    }
    if (outside) continue;
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(part.string());
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return isHidden(p); })) continue;
    if (parts.size() == 1) {
      if (parts[0] == "default") refreshDefault();
      else scanAccount(parts[0]);
    } else if (parts.size() == 2) {
      auto account = accounts_.find(parts[0]);
      if (account == accounts_.end()) {
        scanAccount(parts[0]);
      } else if (parts[1] == "displayname" || parts[1] == "email") {
        refreshAccountMetadata(*account->second, parts[0]);
      } else {
        scanCalendar(parts[0], parts[1]);
      }
    } else if (parts.size() == 3) {
      IndexedCalendar* calendar = findCalendar(parts[0] + "/" + parts[1]);
      if (!calendar) {
        scanAccount(parts[0]);
      } else if (isIcsName(parts[2])) {
        refreshFile(*calendar, parts[2]);
      } else if (parts[2] == "displayname" || parts[2] == "color" || parts[2] == "readonly" ||
                 parts[2] == "type") {
        refreshCalendarMetadata(*calendar);
      }
    }
  }
  rebuildIdentifiers();
}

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
      if (overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, series.overrides[i]);
    }
    return;
  }

  const IcsComponent& master = *series.master;
  const Instant duration = file.master.end - file.master.start;
  const int64_t days = master.start.isDate ? allDayDays(master) : 0;
  // Slots that start this long before `from` may still reach into the range.
  const Instant reach = master.start.isDate ? static_cast<Instant>((days + 1) * kDay) : duration;
  for (Instant slot : file.recurrence->slots(from - reach, to, budget)) {
    if (out.size() > kMaxQueryOccurrences) return;
    bool replaced = false;
    for (const Resolved& o : file.overrides)
      if (o.occurrence && *o.occurrence == slot) replaced = true;
    if (replaced) continue;
    Instant end = slot + duration;
    if (master.start.isDate)
      end = toInstant(toWall(slot, Zone::floating()) + days * kDay, Zone::floating());
    if (overlaps(slot, end, from, to)) hit(slot, end, slot, master);
  }
  for (size_t i = 0; i < series.overrides.size(); ++i) {
    const Resolved& r = file.overrides[i];
    if (overlaps(r.start, r.end, from, to)) hit(r.start, r.end, r.occurrence, series.overrides[i]);
  }
}

std::optional<std::string> VdirStore::query(Instant start, Instant end,
                                            const std::optional<std::vector<std::string>>& calendars,
                                            std::vector<Hit>& hits) {
  const Instant from = clampInstant(start), to = clampInstant(end);
  ExpansionBudget budget;
  for (auto& [id, calendar] : calendars_) {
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

std::optional<std::string> VdirStore::eachEvent(Instant start, Instant end,
                                                const std::optional<std::vector<std::string>>& calendars,
                                                const std::function<bool(const Event&)>& visit) {
  Hold hold(lock_);
  ensureIndex();
  std::vector<Hit> hits;
  if (std::optional<std::string> refusal = query(start, end, calendars, hits)) return refusal;
  for (const Hit& h : hits) {
    Event event;
    fillEvent(event, *h.calendar, *h.file->series, *h.component, h.start, h.end, h.occurrence,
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
    fillEvent(out[i], *h.calendar, *h.file->series, *h.component, h.start, h.end, h.occurrence,
              emailsOf(*h.calendar));
  }
  return out;
}

std::optional<Event> VdirStore::firstOccurrence(IndexedCalendar& calendar, IndexedFile& file) {
  ensureResolved(file, zoneKey_);
  const IcsSeries& series = *file.series;
  static const std::vector<std::string> none;
  auto account = accounts_.find(calendar.account);
  const std::vector<std::string>& emails = account != accounts_.end() ? account->second->emails : none;
  // The earliest override by the slot it replaces.
  std::optional<size_t> firstOverride;
  for (size_t i = 0; i < file.overrides.size(); ++i)
    if (!firstOverride || *file.overrides[i].occurrence < *file.overrides[*firstOverride].occurrence)
      firstOverride = i;
  auto overrideEvent = [&](size_t i) {
    const Resolved& r = file.overrides[i];
    return eventOf(calendar, series, series.overrides[i], r.start, r.end, r.occurrence, emails);
  };
  if (!series.master) {
    if (!firstOverride) return std::nullopt;
    return overrideEvent(*firstOverride);
  }
  if (!series.repeats())
    return eventOf(calendar, series, *series.master, file.master.start, file.master.end, std::nullopt, emails);
  std::optional<Instant> slot = file.recurrence->first();
  if (firstOverride && (!slot || *file.overrides[*firstOverride].occurrence <= *slot))
    return overrideEvent(*firstOverride);
  const Instant at = slot.value_or(file.master.start);
  Instant end = at + (file.master.end - file.master.start);
  if (series.master->start.isDate)
    end = toInstant(toWall(at, Zone::floating()) + allDayDays(*series.master) * kDay, Zone::floating());
  return eventOf(calendar, series, *series.master, at, end, at, emails);
}

std::optional<Event> VdirStore::eventWithIdentifier(const std::string& identifier) {
  Hold hold(lock_);
  ensureIndex();
  auto found = byEvent_.find(identifier);
  if (found == byEvent_.end()) return std::nullopt;
  return firstOccurrence(*found->second.first, *found->second.second);
}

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
    out.push_back(eventOf(calendar, series, series.overrides[i], r.start, r.end, r.occurrence, emails));
  }
  return out;
}

void VdirStore::requestFullAccess(std::function<void(bool, std::optional<std::string>)> done) {
  std::lock_guard<std::mutex> hold(accessLock_);
  // Threads of earlier requests that have finished are joined here, so that a host
  // asking again and again does not pile up their stacks until the store goes.
  for (auto it = accessThreads_.begin(); it != accessThreads_.end();) {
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
    if (!std::filesystem::exists(root_, ec) && !ec) {
      auto write = [&](const std::filesystem::path& file, const std::string& text) {
        if (error) return;
        FILE* f = std::fopen(file.c_str(), "wx");
        if (!f) {
          error = std::error_code(errno, std::generic_category()).message();
          return;
        }
        std::fputs(text.c_str(), f);
        if (std::fclose(f) != 0) error = std::error_code(errno, std::generic_category()).message();
      };
      std::filesystem::create_directories(root_ / "local" / "calendar", ec);
      if (ec) error = ec.message();
      write(root_ / "local" / "displayname", "Local\n");
      write(root_ / "local" / "calendar" / "displayname", "Calendar\n");
      write(root_ / "default", "local/calendar\n");
      reset();
    } else if (ec) {
      error = ec.message();
    }
    creating.unlock();
    done(authorizationStatus() == AccessStatus::fullAccess, error);
    finished->store(true);
  });
  accessThreads_.push_back(AccessThread{std::move(thread), std::move(finished)});
}


}  // namespace tolve

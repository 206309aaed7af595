/*
 * Loads khal's and vdirsyncer's settings into one snapshot and replaces it when the files change
 * what the store shows. readUserSettings builds a snapshot, settingsTrees says which folders to
 * watch for it, and touchesSettings tells whether a changed path concerns the settings files.
 * CurrentSettings holds the snapshot behind a shared pointer, so readers keep the one they took
 * while reload() swaps in another.
 */
#include "platform/vdir/settings/user_settings.h"

#include <sys/stat.h>

#include "platform/vdir/files/file_read.h"

namespace tolve::vdir {

namespace {

constexpr size_t kMaxSettingsBytes = 1024 * 1024;

// The same calendars in another order count as a change.
bool sameCalendars(const std::vector<KhalCalendar>& a, const std::vector<KhalCalendar>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].dir != b[i].dir || a[i].colorFileFirst != b[i].colorFileFirst ||
        a[i].color != b[i].color || a[i].readonly != b[i].readonly || a[i].birthdays != b[i].birthdays)
      return false;
  }
  return true;
}

bool fileExists(const std::filesystem::path& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// True when `path` is `file` or one of its folders.
bool leadsTo(const std::filesystem::path& path, const std::filesystem::path& file) {
  if (file.empty()) return false;
  const std::filesystem::path normal = path.lexically_normal();
  const std::filesystem::path target = file.lexically_normal();
  auto [p, f] = std::mismatch(normal.begin(), normal.end(), target.begin(), target.end());
  // All parts of `path` must match: /home/u/.config leads to /home/u/.config/khal/config. The
  // second test accepts a trailing "/", which leaves one empty last part.
  return p == normal.end() || (p != normal.end() && p->empty() && std::next(p) == normal.end());
}

}  // namespace

// The skippedLines of both files are left out, so a change in unreadable lines alone is no new
// effect.
bool UserSettings::sameEffect(const UserSettings& other) const {
  return khal.declared == other.khal.declared && sameCalendars(khal.calendars, other.khal.calendars) &&
         khal.defaultCalendar == other.khal.defaultCalendar && khal.discoverRoots == other.khal.discoverRoots &&
         subscriptions.folders == other.subscriptions.folders &&
         subscriptions.parents == other.subscriptions.parents;
}

UserSettings readUserSettings(const SettingsFiles& files) {
  UserSettings settings;
  if (!files.khal.empty()) {
    if (std::optional<std::string> text = readFile(files.khal, kMaxSettingsBytes))
      settings.khal = readKhalSettings(*text, files.home);
  }
  for (const std::filesystem::path& candidate : files.vdirsyncer) {
    if (!fileExists(candidate)) continue;
    if (std::optional<std::string> text = readFile(candidate, kMaxSettingsBytes))
      settings.subscriptions = readVdirsyncerSettings(*text, files.home);
    // Stops at the first file that exists, even when it could not be read; a later candidate does
    // not stand in for it.
    break;
  }
  return settings;
}

std::vector<WatchedTree> settingsTrees(const SettingsFiles& files, const UserSettings& settings) {
  std::vector<WatchedTree> trees;
  if (!files.khal.empty()) trees.push_back({files.khal.parent_path(), 0});
  for (const std::filesystem::path& candidate : files.vdirsyncer) trees.push_back({candidate.parent_path(), 0});
  if (settings.khal.declared) {
    for (const KhalCalendar& c : settings.khal.calendars) {
      trees.push_back({c.dir, 0});
      trees.push_back({c.dir.parent_path(), 0});
    }
    for (const DiscoverRoot& root : settings.khal.discoverRoots) trees.push_back({root.dir, root.depth});
  }
  return trees;
}

bool touchesSettings(const SettingsFiles& files, const std::filesystem::path& path) {
  if (leadsTo(path, files.khal)) return true;
  for (const std::filesystem::path& candidate : files.vdirsyncer)
    if (leadsTo(path, candidate)) return true;
  return false;
}

// files_ is declared before settings_ and so is initialised first; the initialiser of settings_
// relies on that.
CurrentSettings::CurrentSettings(std::optional<SettingsFiles> files)
    : files_(std::move(files)),
      settings_(std::make_shared<const UserSettings>(files_ ? readUserSettings(*files_) : UserSettings())) {}

std::shared_ptr<const UserSettings> CurrentSettings::get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return settings_;
}

bool CurrentSettings::reload() {
  if (!files_) return false;
  // Read before the lock is taken, so get() does not wait for the disk.
  auto next = std::make_shared<const UserSettings>(readUserSettings(*files_));
  std::lock_guard<std::mutex> hold(lock_);
  // The old snapshot then stays in place, along with its own skippedLines.
  if (next->sameEffect(*settings_)) return false;
  settings_ = std::move(next);
  return true;
}

}  // namespace tolve::vdir

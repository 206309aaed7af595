#pragma once

// The user's own calendar settings as the store applies them: khal's calendars and
// vdirsyncer's subscriptions, read together from their files.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/vdir/files/tree_watcher.h"
#include "platform/vdir/settings/khal_settings.h"
#include "platform/vdir/settings/vdir_settings.h"
#include "platform/vdir/settings/vdirsyncer_settings.h"

namespace tolve::vdir {

struct UserSettings {
  KhalSettings khal;  // khal.declared false: the calendars are the root's
  SubscriptionFolders subscriptions;

  // Whether the store shows anything differently under `other`.
  bool sameEffect(const UserSettings& other) const;
};

// Reads the files now (khal's, and the first of vdirsyncer's that exists). A file
// missing, unreadable or larger than 1 MiB counts as absent.
UserSettings readUserSettings(const SettingsFiles& files);

// The folders to watch so that a change of these settings, or of what they point at,
// is seen: the settings files' folders, and with khal's calendars each calendar folder,
// its parent (the account) and the folders discover entries search.
std::vector<WatchedTree> settingsTrees(const SettingsFiles& files, const UserSettings& settings);

// True when `path` is one of the settings files or a folder on the way to one.
bool touchesSettings(const SettingsFiles& files, const std::filesystem::path& path);

// The settings a store applies now: read when it is made, and again on reload().
// Any thread may call.
class CurrentSettings {
 public:
  // Without files: no settings (the calendars are the root's), never reloaded.
  explicit CurrentSettings(std::optional<SettingsFiles> files);

  // The settings now; the snapshot stays valid whatever reload() does later.
  std::shared_ptr<const UserSettings> get() const;

  // Reads the files again; true when that changes what the store shows.
  bool reload();

  const std::optional<SettingsFiles>& files() const { return files_; }

 private:
  const std::optional<SettingsFiles> files_;
  // Innermost: held only to read or swap `settings_`, never while reading the files.
  mutable std::mutex lock_;
  std::shared_ptr<const UserSettings> settings_;  // guarded by lock_; never null
};

}  // namespace tolve::vdir

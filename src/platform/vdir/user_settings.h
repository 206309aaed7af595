#pragma once

// The user's own calendar settings as the store applies them: khal's calendars and
// vdirsyncer's subscriptions, read together from their files.

#include <filesystem>
#include <vector>

#include "platform/vdir/khal_settings.h"
#include "platform/vdir/tree_watcher.h"
#include "platform/vdir/vdir_settings.h"
#include "platform/vdir/vdirsyncer_settings.h"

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

}  // namespace tolve::vdir

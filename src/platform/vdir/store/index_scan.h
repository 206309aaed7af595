#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/vdir/ical/ical_lock.h"
#include "platform/vdir/settings/user_settings.h"
#include "platform/vdir/store/index.h"

namespace tolve::vdir {

// A calendar the index should hold.
struct Place {
  std::string identifier;
  std::filesystem::path dir;
  std::optional<KhalCalendar> khal;
};

// Fills an Index from the folders on disk, where the settings place the calendars
// (the root's accounts and calendars, or khal's calendars), and brings it up to date
// path by path when they change. A file whose stamp has not changed is not read
// again. Runs under the store's lock, which guards the index.
class IndexScan {
 public:
  // `root`: absolute and lexically normal (normalDir).
  IndexScan(Index& index, std::filesystem::path root, const CurrentSettings& settings);

  // The calendars the index should hold now.
  std::vector<Place> places() const;

  // Every calendar, account and file, and the default calendar.
  void scanAll(const ical::Held& held);

  // Re-reads what these changed paths (files or directories anywhere the watcher
  // looks) may have changed, and nothing else. True when what the store shows may
  // have changed. REQUIRES: scanned once, the settings unchanged since.
  bool revalidate(const std::vector<std::filesystem::path>& changed, const ical::Held& held);

  // Before the first scan, without reading anything: whether a path is one of what
  // the store shows.
  bool showsAny(const std::vector<std::filesystem::path>& changed) const;

  // True when `path` is one that khal's discover entries search, so that a change
  // there may change the calendars.
  bool touchesDiscovery(const std::filesystem::path& path) const;

  // One file of a calendar, after this process wrote or removed it.
  void refreshFile(IndexedCalendar& calendar, const std::string& name, const ical::Held& held);

  // A calendar's title, colour, kind and whether it is writable, from its folder now.
  void refreshCalendarMetadata(IndexedCalendar& calendar);

 private:
  bool fromKhal() const;
  // The calendars below one direct subfolder of the root (root's layout).
  std::vector<Place> placesBelow(const std::string& top) const;
  // Root's layout: re-reads one direct subfolder of the root (account or calendar).
  void scanTop(const std::string& top, const ical::Held& held);
  // Makes the calendars in scope (`inScope` of an identifier) exactly `wanted`.
  void reconcile(const std::vector<Place>& wanted, const std::function<bool(const std::string&)>& inScope,
                 const ical::Held& held);
  void scanCalendar(IndexedCalendar& calendar, const ical::Held& held);
  void refreshAccounts();
  void refreshAccountMetadata(const std::filesystem::path& dir);
  void refreshDefault();
  // True when everything needs a rescan.
  bool revalidateFromRoot(const std::filesystem::path& path, const ical::Held& held);
  bool revalidateFromKhal(const std::filesystem::path& path, const ical::Held& held);

  Index& index_;
  const std::filesystem::path root_;
  const CurrentSettings& settings_;
};

}  // namespace tolve::vdir

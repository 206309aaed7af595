/*
 * Brings the index in line with the folders on disk, either all at once or for a list of changed
 * paths. Places are the calendars that should exist, taken from khal's settings or from the root's
 * layout; reconcile drops and adds calendars to match them, and scanCalendar reads their files.
 * revalidate sends each changed path to the smallest refresh that covers it and falls back to
 * scanAll when a folder above the calendars changed. The narrower steps leave byEvent stale, so
 * scanAll and revalidate end by rebuilding it.
 */
#include "platform/vdir/store/index_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/vdir/files/file_metadata.h"
#include "platform/vdir/files/file_names.h"
#include "platform/vdir/files/file_paths.h"
#include "platform/vdir/files/read_ahead.h"
#include "platform/vdir/ics/ics_reader.h"
#include "records/color.h"

namespace tolve::vdir {

namespace {

// The names refreshCalendarMetadata looks for in a calendar's folder. "email" is absent because it
// belongs to the account's folder.
bool isMetadataName(const std::string& name) {
  return name == "displayname" || name == "color" || name == "readonly" || name == "type";
}

}  // namespace

IndexScan::IndexScan(Index& index, std::filesystem::path root, const CurrentSettings& settings)
    : index_(index), root_(std::move(root)), settings_(settings) {}

bool IndexScan::fromKhal() const { return settings_.get()->khal.declared; }

// A hidden name, a missing path or a plain file gives no places, which makes scanTop drop whatever
// the index held under that name. A folder "work" holding "a" and "b" gives "work/a" and "work/b";
// with no folders inside it gives "work" itself.
std::vector<Place> IndexScan::placesBelow(const std::string& top) const {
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

std::vector<Place> IndexScan::places() const {
  std::vector<Place> out;
  // Held for the whole loop, so that the settings being read stay alive even if newer ones take
  // their place.
  const std::shared_ptr<const UserSettings> settings = settings_.get();
  if (settings->khal.declared) {
    for (const KhalCalendar& c : settings->khal.calendars) out.push_back(Place{c.name, normalDir(c.dir), c});
    return out;
  }
  for (const std::string& top : listNames(root_, true))
    for (Place& p : placesBelow(top)) out.push_back(std::move(p));
  return out;
}

// Accounts come after reconcile, which decides which of them exist, and identifiers come last,
// when no more files will be replaced.
void IndexScan::scanAll(const ical::Held& held) {
  reconcile(places(), [](const std::string&) { return true; }, held);
  // reconcile reads the metadata of newly made accounts only; this also picks up a changed title
  // or address list of the others.
  for (auto& [dir, account] : index_.accounts) refreshAccountMetadata(dir);
  refreshDefault();
  index_.rebuildIdentifiers();
}

void IndexScan::scanTop(const std::string& top, const ical::Held& held) {
  reconcile(placesBelow(top), [&](const std::string& id) {
    // The "/" test keeps neighbours apart: for "work", both "work" and "work/a" are in scope, but
    // "workshop" is not.
    return id == top || (id.size() > top.size() && id.compare(0, top.size(), top) == 0 && id[top.size()] == '/');
  }, held);
}

// Makes the calendars in scope equal to `wanted` and leaves the rest alone. Erasing a calendar
// frees its files, so the caller has to run rebuildIdentifiers before events are looked up again.
void IndexScan::reconcile(const std::vector<Place>& wanted, const std::function<bool(const std::string&)>& inScope,
                          const ical::Held& held) {
  for (auto c = index_.calendars.begin(); c != index_.calendars.end();) {
    if (!inScope(c->first)) {
      ++c;
      continue;
    }
    auto keep = std::find_if(wanted.begin(), wanted.end(), [&](const Place& p) {
      // The same identifier at another folder, or one that passed between khal's settings and the
      // root's layout, is a different calendar: it is dropped here and made anew below, without
      // its old files.
      return p.identifier == c->first && p.dir == c->second->dir && p.khal.has_value() == c->second->khal.has_value();
    });
    c = keep == wanted.end() ? index_.calendars.erase(c) : std::next(c);
  }
  for (const Place& place : wanted) {
    auto& slot = index_.calendars[place.identifier];
    if (!slot) {
      slot = std::make_unique<IndexedCalendar>();
      slot->calendar.identifier = place.identifier;
      slot->dir = place.dir;
      slot->accountDir = place.dir.parent_path();
      slot->name = place.dir.filename().string();
    }
    // Set for kept calendars too, and before scanCalendar, whose metadata step reads the title,
    // color and flags from it.
    slot->khal = place.khal;
    scanCalendar(*slot, held);
  }
  // Rebuilt from nothing because its pointers may lead to calendars erased above. A folder maps to
  // a list, since khal's settings can name one folder under several calendars.
  index_.byDir.clear();
  for (auto& [id, calendar] : index_.calendars) index_.byDir[calendar->dir.native()].push_back(calendar.get());
  refreshAccounts();
}

void IndexScan::refreshDefault() {
  const std::shared_ptr<const UserSettings> settings = settings_.get();
  index_.defaultName = settings->khal.declared ? settings->khal.defaultCalendar
                                               : readMetadata(root_ / "default").value_or("");
}

void IndexScan::refreshAccounts() {
  std::map<std::filesystem::path, std::unique_ptr<IndexedAccount>> kept;
  for (auto& [id, calendar] : index_.calendars) {
    auto found = index_.accounts.find(calendar->accountDir);
    if (found != index_.accounts.end()) kept[calendar->accountDir] = std::move(found->second);
  }
  std::vector<std::filesystem::path> fresh;
  for (auto& [id, calendar] : index_.calendars) {
    auto& slot = kept[calendar->accountDir];
    if (!slot) {
      slot = std::make_unique<IndexedAccount>();
      fresh.push_back(calendar->accountDir);
    }
  }
  // The new map must be in place before the metadata is read, because refreshAccountMetadata looks
  // the account up in it. Accounts that no calendar lies in are gone from here on.
  index_.accounts = std::move(kept);
  for (const std::filesystem::path& dir : fresh) refreshAccountMetadata(dir);
}

void IndexScan::refreshAccountMetadata(const std::filesystem::path& dir) {
  auto found = index_.accounts.find(dir);
  if (found == index_.accounts.end()) return;
  IndexedAccount& account = *found->second;
  std::optional<std::string> title = readMetadata(dir / "displayname");
  const std::string name = dir.filename().string();
  // An empty title counts as none. The full path serves where the folder has no name of its own,
  // as with "/".
  account.title = title && !title->empty() ? *title : name.empty() ? dir.string() : name;
  account.emails = readEmails(dir / "email");
  // The addresses may have changed, so reply texts kept for the older generation no longer count.
  ++index_.textGeneration;
  for (auto& [id, calendar] : index_.calendars)
    if (calendar->accountDir == dir) calendar->calendar.sourceTitle = account.title;
}

// Reads everything about a calendar but its events. The account's title stays empty while the
// account is not yet in the index; refreshAccountMetadata fills it in once the account is made.
void IndexScan::refreshCalendarMetadata(IndexedCalendar& c) {
  if (c.khal) {
    c.calendar.title = c.khal->name;
    c.calendar.color = colorOf(*c.khal);
  } else {
    std::optional<std::string> title = readMetadata(c.dir / "displayname");
    c.calendar.title = title && !title->empty() ? *title : c.name;
    std::optional<std::string> color = readMetadata(c.dir / "color");
    c.calendar.color = color ? colorFromHex(*color, {.alpha = true}) : std::nullopt;
  }
  struct stat st;
  // lstat looks at the name itself, so a "readonly" link whose target is missing still counts.
  const bool readonly = ::lstat((c.dir / "readonly").c_str(), &st) == 0 || (c.khal && c.khal->readonly);
  // Creating or replacing a file in a folder takes both write and search permission on it.
  c.calendar.allowsContentModifications = !readonly && ::access(c.dir.c_str(), W_OK | X_OK) == 0;
  // khal's birthdays flag outranks the `type` file. A missing or unknown type ends as a local
  // calendar.
  const std::string type = c.khal && c.khal->birthdays ? "birthdays" : readMetadata(c.dir / "type").value_or("");
  c.calendar.type = type == "subscription" ? CalendarType::subscription
                    : type == "birthdays"  ? CalendarType::birthday
                                           : CalendarType::local;
  c.calendar.isSubscribed = type == "subscription" || type == "birthdays";
  // vdirsyncer fills it from a source that takes no writes: a save here would never
  // reach anyone.
  if (settings_.get()->subscriptions.contains(c.dir)) {
    c.calendar.allowsContentModifications = false;
    c.calendar.isSubscribed = true;
    if (c.calendar.type != CalendarType::birthday) c.calendar.type = CalendarType::subscription;
  }
  auto account = index_.accounts.find(c.accountDir);
  c.calendar.sourceTitle = account != index_.accounts.end() && account->second ? account->second->title : "";
}

// Files already indexed are checked by their stamps, and only new names go through the read-ahead,
// so repeating a scan of an unchanged calendar reads no event file again.
void IndexScan::scanCalendar(IndexedCalendar& calendar, const ical::Held& held) {
  refreshCalendarMetadata(calendar);
  std::vector<std::string> names = listNames(calendar.dir, false);
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isIcsName(n); }),
              names.end());
  // The layout holds pointers to files, and the next loop may free some of them.
  calendar.layoutFor = 0;
  // The binary search relies on listNames returning sorted names; the filter above keeps their
  // order.
  for (auto f = calendar.files.begin(); f != calendar.files.end();)
    f = std::binary_search(names.begin(), names.end(), f->first) ? std::next(f) : calendar.files.erase(f);
  std::vector<std::string> unseen;
  for (const std::string& file : names) {
    if (calendar.files.count(file)) refreshFile(calendar, file, held);
    else unseen.push_back(file);
  }
  readAhead(
      calendar.dir, unseen, kMaxFileBytes,
      [&](const std::string& name, std::optional<FileRead> read) {
        index_.storeFile(calendar, name, std::move(read), held);
      },
      [](FileRead& read) {
        if (!read.text) return;
        // `trimmed` goes on to parseSeries through storeFile, which tells the parser that this
        // text is no longer the whole file.
        read.text = withoutUnreadLines(*read.text);
        read.trimmed = true;
      });
}

// Brings one file up to date, whether it is new, changed or gone. The replaced IndexedFile is
// freed, so rebuildIdentifiers has to follow before events are looked up.
void IndexScan::refreshFile(IndexedCalendar& calendar, const std::string& name, const ical::Held& held) {
  auto found = calendar.files.find(name);
  if (found != calendar.files.end()) {
    // Most revalidations find the file as it was: one stat, no read.
    std::optional<FileStamp> stamp = isIcsName(name) ? stampOf(calendar.dir / name) : std::nullopt;
    // No stamp means the file can't be used any more, so its event leaves the index.
    if (!stamp) {
      calendar.layoutFor = 0;
      calendar.files.erase(found);
      return;
    }
    if (found->second->stamp == *stamp) return;
  }
  if (!isIcsName(name)) return;
  UniqueFd fd = openForReading(calendar.dir / name);
  if (!fd) {
    calendar.layoutFor = 0;
    calendar.files.erase(name);
    return;
  }
  // An empty result makes storeFile erase the entry. The descriptor is closed before the parsing
  // starts.
  std::optional<FileRead> read = readOpenFile(fd.get(), kMaxFileBytes);
  fd.reset();
  index_.storeFile(calendar, name, std::move(read), held);
}

// Tells whether a change at `path` can alter which calendars khal's search finds. Without khal's
// settings there is no such search, so the answer is false.
bool IndexScan::touchesDiscovery(const std::filesystem::path& path) const {
  const std::shared_ptr<const UserSettings> settings = settings_.get();
  if (!settings->khal.declared) return false;
  for (const DiscoverRoot& root : settings->khal.discoverRoots) {
    const std::filesystem::path dir = normalDir(root.dir);
    if (path == dir || isBelow(dir, path)) return true;  // the searched folder, or one above it
    if (!isBelow(path, dir)) continue;
    // Folders down to the calendars' level, and the `displayname` that names one.
    const auto level = std::distance(path.begin(), path.end()) - std::distance(dir.begin(), dir.end());
    // Levels count path parts below the searched folder. With depth 0 under "/cal", "/cal/work" is
    // level 1 and counts, "/cal/work/displayname" is level 2 and counts by its name, and
    // "/cal/work/a.ics" does not.
    if (level <= root.depth + 1) return true;
    if (level == root.depth + 2 && path.filename() == "displayname") return true;
  }
  return false;
}

// Returns whether any of the changes could matter to what the index shows. Each path is first
// applied to the index, and one that asks for a full scan ends the loop, as that scan covers the
// remaining paths too.
bool IndexScan::revalidate(const std::vector<std::filesystem::path>& changed, const ical::Held& held) {
  bool data = false;
  const bool khal = fromKhal();
  for (const std::filesystem::path& path : changed) {
    const bool full = khal ? revalidateFromKhal(path, held) : revalidateFromRoot(path, held);
    if (full) {
      // Something above the calendars changed: anything below may have.
      scanAll(held);
      return true;
    }
  }
  // Judges the paths by where they lie, not by whether a refresh found a difference: a visible
  // path counts even if its file was unchanged.
  for (const std::filesystem::path& path : changed) {
    if (khal) {
      const std::string name = path.filename().string();
      const bool inCalendar = index_.byDir.count(path.parent_path().native()) && !isHidden(name);
      const bool calendarItself = index_.byDir.count(path.native()) > 0;
      const bool accountData = (name == "displayname" || name == "email") && index_.accounts.count(path.parent_path());
      if (inCalendar || calendarItself || accountData) data = true;
    } else {
      const std::filesystem::path rel = path.lexically_relative(root_);
      bool visible = !rel.empty() && *rel.begin() != "..";
      for (const auto& part : rel)
        if (part != "." && isHidden(part.string())) visible = false;
      if (visible) data = true;
    }
  }
  // Runs even when the result is false, because the refreshes above may have replaced files that
  // byEvent points to.
  index_.rebuildIdentifiers();
  return data;
}

// Answers from the settings and the paths alone, without touching the index. A folder above a
// calendar or above the root counts as well, since its change can make everything below it appear
// or vanish.
bool IndexScan::showsAny(const std::vector<std::filesystem::path>& changed) const {
  if (fromKhal()) return std::any_of(changed.begin(), changed.end(), [&](const std::filesystem::path& p) {
    for (const KhalCalendar& c : settings_.get()->khal.calendars) {
      const std::filesystem::path dir = normalDir(c.dir);
      if (p == dir || isBelow(dir, p) || (p.parent_path() == dir && !isHidden(p.filename().string()))) return true;
    }
    return false;
  });
  return std::any_of(changed.begin(), changed.end(), [&](const std::filesystem::path& p) {
    const std::filesystem::path rel = p.lexically_relative(root_);
    // Outside the root, only a folder that contains the root matters.
    if (rel.empty() || *rel.begin() == "..") return isBelow(root_, p);
    for (const auto& part : rel)
      if (part != "." && isHidden(part.string())) return false;
    return true;
  });
}

// Root's layout. True when everything needs a rescan.
bool IndexScan::revalidateFromRoot(const std::filesystem::path& path, const ical::Held& held) {
  // The number of parts below the root decides what a path can be: one is a calendar, an account
  // or a file of the root; two is something in either; three is something in an account's
  // calendar. Deeper paths change nothing.
  const std::filesystem::path rel = path.lexically_relative(root_);
  const bool outside = rel.empty() || *rel.begin() == "..";
  if (rel == ".") return true;
  if (outside) return isBelow(root_, path);  // one of the root's folders: the root may be new
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return isHidden(p); })) return false;
  const std::string& top = parts[0];
  // Looked up before any scanTop, which may erase this calendar, so the pointer must not be used
  // after such a call.
  IndexedCalendar* topCalendar = index_.calendar(top);
  if (parts.size() == 1) {
    // Calendars directly below the root have the root as their account folder, hence its own
    // displayname and email.
    if (top == "default") refreshDefault();
    else if (top == "displayname" || top == "email") refreshAccountMetadata(root_);
    else scanTop(top, held);
  } else if (parts.size() == 2) {
    const std::string& name = parts[1];
    if (topCalendar) {
      struct stat st;
      if (isIcsName(name)) refreshFile(*topCalendar, name, held);
      else if (isMetadataName(name)) refreshCalendarMetadata(*topCalendar);
      else if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) scanTop(top, held);  // now an account
    } else if (name == "displayname" || name == "email") {
      refreshAccountMetadata(root_ / top);
    } else {
      scanTop(top, held);  // a calendar came or went, and the folder may now be a calendar itself
    }
  } else if (parts.size() == 3) {
    // An unknown calendar may just have appeared, so the whole top folder is looked at again. In a
    // known one, other names are ignored.
    IndexedCalendar* calendar = index_.calendar(top + "/" + parts[1]);
    if (!calendar) scanTop(top, held);
    else if (isIcsName(parts[2])) refreshFile(*calendar, parts[2], held);
    else if (isMetadataName(parts[2])) refreshCalendarMetadata(*calendar);
  }
  return false;
}

// khal's calendars. True when everything needs a rescan.
bool IndexScan::revalidateFromKhal(const std::filesystem::path& path, const ical::Held& held) {
  const std::string name = path.filename().string();
  if (auto inside = index_.byDir.find(path.parent_path().native()); inside != index_.byDir.end()) {
    // Several calendars can share the folder, and each keeps its own parsed copy of the file.
    for (IndexedCalendar* calendar : inside->second) {
      if (isIcsName(name)) refreshFile(*calendar, name, held);
      else if (isMetadataName(name)) refreshCalendarMetadata(*calendar);
    }
  }
  // The path can be a calendar's folder as well as lie inside another's, so this is checked in
  // addition to the lookup above.
  if (auto itself = index_.byDir.find(path.native()); itself != index_.byDir.end()) {
    for (IndexedCalendar* calendar : itself->second) scanCalendar(*calendar, held);
  }
  if ((name == "displayname" || name == "email") && index_.accounts.count(path.parent_path()))
    refreshAccountMetadata(path.parent_path());
  // A folder above a calendar's came, went or changed.
  for (const auto& [dir, calendars] : index_.byDir)
    if (isBelow(std::filesystem::path(dir), path)) return true;
  return false;
}

}  // namespace tolve::vdir

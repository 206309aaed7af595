/*
 * Turns khal's configuration text into a list of calendars, with their colours kept as text until
 * one is asked for. readKhalSettings walks the [calendars] entries once: plain and birthdays
 * entries become calendars on the spot, while discover entries only glob their folders into a
 * list. That list is handled after the walk, because a found folder must take a name that no
 * declared entry holds. colorOf later turns a calendar's colour text, or the folder's `color`
 * file, into a Color through khalColor, so it sees the file as it is at that moment.
 */
#include "platform/vdir/settings/khal_settings.h"

#include <algorithm>
#include <array>
#include <glob.h>
#include <map>
#include <sys/stat.h>

#include "platform/vdir/files/file_metadata.h"
#include "platform/vdir/settings/configobj.h"
#include "platform/vdir/settings/vdir_settings.h"
#include "records/color.h"

namespace tolve::vdir {

namespace {

// xterm's default 256-colour palette.
Color paletteColor(int index) {
  static constexpr std::array<uint32_t, 16> kBase = {
      0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
      0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff};
  if (index < 16) {
    const uint32_t rgb = kBase[static_cast<size_t>(index)];
    return colorFromBytes(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb));
  }
  if (index < 232) {
    // The 216 entries from 16 on form a 6x6x6 cube in which red changes slowest: index 110 is 94
    // here, so the steps are 2, 3, 4 and the levels 135, 175, 215.
    const int cube = index - 16;
    auto level = [](int step) { return static_cast<uint8_t>(step == 0 ? 0 : 55 + 40 * step); };
    return colorFromBytes(level(cube / 36), level(cube / 6 % 6), level(cube % 6));
  }
  // Runs from 8 at index 232 to 238 at index 255; callers keep the index within 0 to 255.
  const auto gray = static_cast<uint8_t>(8 + 10 * (index - 232));
  return colorFromBytes(gray, gray, gray);
}

// khal's colour names and the palette entries its terminal output uses for them.
std::optional<int> namedColorIndex(std::string_view name) {
  static const std::map<std::string_view, int> kNames = {
      {"black", 0},       {"dark red", 1},    {"dark green", 2},    {"brown", 3},
      {"dark blue", 4},   {"dark magenta", 5}, {"dark cyan", 6},    {"white", 7},
      {"light gray", 15}, {"dark gray", 8},   {"light red", 9},     {"light green", 10},
      {"yellow", 11},     {"light blue", 12}, {"light magenta", 13}, {"light cyan", 14}};
  auto found = kNames.find(name);
  if (found == kNames.end()) return std::nullopt;
  return found->second;
}

// Lets through "" and "auto", which khalColor turns down, because a calendar may keep either as
// its colour text.
bool isKhalColor(std::string_view text) { return text == "" || text == "auto" || khalColor(text).has_value(); }

// configobj's boolean check.
std::optional<bool> readBool(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "on" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "off" || text == "no" || text == "0") return false;
  return std::nullopt;
}

bool isDirectory(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Python's glob.glob as khal calls it: "*", "?" and "[...]"; wildcards skip hidden
// names; no backslash escapes. Unsorted.
std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  // Zeroed so that globfree can run on it even when glob fails. No match and an error both give an
  // empty list.
  glob_t found{};
  if (::glob(pattern.c_str(), GLOB_NOESCAPE | GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return out;
}

bool hasMagic(const std::string& part) { return part.find_first_of("*?[") != std::string::npos; }

// The fixed folder a glob starts from, and how deep below it calendars can appear.
std::optional<DiscoverRoot> discoverRootOf(const std::filesystem::path& pattern) {
  std::filesystem::path fixed;
  int magicAt = -1, count = 0;
  for (const auto& part : pattern) {
    // A trailing "/" yields an empty last part, which must not count as a level.
    if (part.empty()) continue;
    // Set before the next line tests it, so the first wildcard part stays out of `fixed`.
    if (magicAt < 0 && hasMagic(part.string())) magicAt = count;
    if (magicAt < 0) fixed /= part;
    ++count;
  }
  if (magicAt < 0) return std::nullopt;
  return DiscoverRoot{fixed, count - magicAt - 1};
}

// os.path.split(path)[-1]: the text after the last "/", "" for a path ending in "/".
std::string lastPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Color> khalColor(std::string_view text) {
  if (!text.empty() && text[0] == '#') return colorFromHex(text, {.short3 = true, .alpha = true});
  if (std::optional<int> index = namedColorIndex(text)) return paletteColor(*index);
  // The limit of three digits keeps std::stoi in range; "007" is index 7, and "256" falls through
  // to no colour.
  if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int index = std::stoi(std::string(text));
    if (index <= 255) return paletteColor(index);
  }
  return std::nullopt;
}

std::optional<Color> colorOf(const KhalCalendar& calendar) {
  // A missing file and a text that is no colour both come out as no colour. "auto" written in the
  // file is no colour either, so the lookup cannot go round in circles.
  auto fromFile = [&]() -> std::optional<Color> {
    std::optional<std::string> text = readMetadata(calendar.dir / "color");
    return text ? khalColor(*text) : std::nullopt;
  };
  if (calendar.colorFileFirst)
    if (std::optional<Color> own = fromFile()) return own;
  if (calendar.color == "auto") return fromFile();
  return khalColor(calendar.color);
}

KhalSettings readKhalSettings(std::string_view text, const std::filesystem::path& home) {
  KhalSettings settings;
  const ConfigObjFile file = readConfigObj(text);
  settings.skippedLines = file.skipped;
  const ConfigObjSection* calendars = file.top.section("calendars");
  if (const ConfigObjSection* defaults = file.top.section("default"))
    if (const ConfigObjValue* name = defaults->value("default_calendar"); name && !name->isList)
      settings.defaultCalendar = name->text;
  // This return leaves `declared` false, though defaultCalendar and skippedLines are already
  // filled.
  if (!calendars || calendars->sections.empty()) return settings;
  settings.declared = true;

  struct Discovered {
    std::string path;
    std::string color;  // the entry's colour, for folders without their own
  };
  std::vector<Discovered> discovered;
  std::vector<std::string> names;
  for (const ConfigObjSection& entry : calendars->sections) {
    // A list where a single value belongs counts as not given.
    auto text = [&](const char* key) -> std::optional<std::string> {
      const ConfigObjValue* v = entry.value(key);
      if (!v || v->isList) return std::nullopt;
      return v->text;
    };
    KhalCalendar calendar;
    calendar.name = entry.name;
    std::string type = text("type").value_or("calendar");
    if (type != "calendar" && type != "birthdays" && type != "discover") type = "calendar";
    // A colour that isKhalColor turns down leaves the struct's default, "auto".
    if (std::optional<std::string> color = text("color"); color && isKhalColor(*color)) calendar.color = *color;
    if (std::optional<std::string> readonly = text("readonly"))
      calendar.readonly = readBool(*readonly).value_or(false);
    const std::optional<std::string> path = text("path");
    // Empty when the entry has no path or the path does not come out absolute.
    const std::filesystem::path dir = path ? expandUserPath(*path, home, true) : std::filesystem::path();
    if (type == "discover") {
      // khal drops the entry itself and makes a calendar of each folder it finds.
      if (dir.empty()) continue;
      if (std::optional<DiscoverRoot> root = discoverRootOf(dir)) settings.discoverRoots.push_back(*root);
      for (std::string& found : globPaths(dir.native())) discovered.push_back({std::move(found), calendar.color});
      continue;
    }
    // Taken before the folder test, so even an entry without a usable folder reserves its name: a
    // discovered "work" then becomes "work1".
    names.push_back(calendar.name);
    if (dir.empty()) continue;
    calendar.dir = dir;
    calendar.birthdays = type == "birthdays";
    calendar.readonly = calendar.readonly || calendar.birthdays;
    settings.calendars.push_back(std::move(calendar));
  }

  // khal sorts the folders it found (a folder two entries find is a calendar twice)
  // and names each by its `displayname`, else its folder name, adding "1" until the
  // name is new. A discovered calendar is never read-only; its own `color` file wins.
  std::stable_sort(discovered.begin(), discovered.end(),
                   [](const Discovered& a, const Discovered& b) { return a.path < b.path; });
  std::map<std::string, std::string> entryColor;  // khal keeps the last entry's colour per folder
  // The stable sort keeps entry order among equal paths, so the later entry is assigned last: red
  // then blue makes both copies blue.
  for (const Discovered& d : discovered) entryColor[d.path] = d.color;
  for (const Discovered& d : discovered) {
    if (!isDirectory(d.path)) continue;
    std::string name = readMetadata(std::filesystem::path(d.path) / "displayname").value_or("");
    if (name.empty()) name = lastPart(d.path);
    while (std::find(names.begin(), names.end(), name) != names.end()) name += "1";
    // Each accepted name blocks the next: three folders called "work" become "work", "work1" and
    // "work11".
    names.push_back(name);
    KhalCalendar calendar;
    calendar.name = name;
    calendar.dir = d.path;
    calendar.colorFileFirst = true;
    calendar.color = entryColor[d.path];
    settings.calendars.push_back(std::move(calendar));
  }
  return settings;
}

}  // namespace tolve::vdir

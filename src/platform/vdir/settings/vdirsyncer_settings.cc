/*
 * Finds the local folders that a pair fills from a read-only side. readVdirsyncerSettings first
 * gathers the storage and pair sections with their values parsed as JSON, and only then walks the
 * pairs, since a pair may name a storage that comes later in the file. What it finds goes through
 * comparable() into `folders`, for single collections, or `parents`, for folders whose subfolders
 * are collections. contains() puts its argument through the same function, so both sides of the
 * comparison have one form.
 */
#include "platform/vdir/settings/vdirsyncer_settings.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/vdir/files/file_names.h"
#include "platform/vdir/settings/ini.h"
#include "platform/vdir/settings/vdir_settings.h"

namespace tolve::vdir {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Settings values are short; deeper nesting is no vdirsyncer value and would only
// cost stack in the JSON library.
bool shallow(std::string_view text) {
  int depth = 0;
  // Brackets inside quoted strings count too, so this is a rough bound: a 17th open bracket is
  // refused.
  for (char c : text) {
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (depth > 16) return false;
  }
  return true;
}

struct Storage {
  std::string type;
  fs::path path;  // empty: none usable
  bool readOnly = false;
};

fs::path comparable(const fs::path& path) {
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a folder not made yet can still be
  // compared.
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  // "/a/b/" becomes "/a/b", while "/" has no relative part and stays.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

bool SubscriptionFolders::contains(const fs::path& dir) const {
  if (folders.empty() && parents.empty()) return false;
  const fs::path own = comparable(dir);
  if (std::find(folders.begin(), folders.end(), own) != folders.end()) return true;
  // Only a direct subfolder matches: with the parent /cal, /cal/work can match and /cal/x/work
  // cannot.
  return !isHidden(own.filename().string()) &&
         std::find(parents.begin(), parents.end(), own.parent_path()) != parents.end();
}

SubscriptionFolders readVdirsyncerSettings(std::string_view text, const fs::path& home) {
  SubscriptionFolders out;
  const IniFile file = readIni(text);
  out.skippedLines = file.skipped;

  std::map<std::string, std::map<std::string, Json>> storages, pairs;
  for (const IniSection& section : file.sections) {
    const size_t space = section.name.find(' ');
    if (space == std::string::npos) continue;  // [general], or nothing vdirsyncer knows
    const std::string kind = section.name.substr(0, space);
    const std::string name = section.name.substr(space + 1);
    auto* into = kind == "storage" ? &storages : kind == "pair" ? &pairs : nullptr;
    if (!into) continue;
    auto& options = (*into)[name];
    for (const auto& [key, value] : section.values) {
      // A value must be JSON: "http" with its quotes is kept, while bare http fails to parse and
      // the option is then missing. The `false` makes a failure a discarded value, not an
      // exception.
      Json parsed = shallow(value) ? Json::parse(value, nullptr, false) : Json(Json::value_t::discarded);
      if (!parsed.is_discarded()) options[key] = std::move(parsed);
    }
  }

  auto storageNamed = [&](const Json& name) -> std::optional<Storage> {
    if (!name.is_string()) return std::nullopt;
    auto found = storages.find(name.get<std::string>());
    if (found == storages.end()) return std::nullopt;
    const auto& options = found->second;
    Storage s;
    if (auto type = options.find("type"); type != options.end() && type->second.is_string())
      s.type = type->second.get<std::string>();
    if (auto readOnly = options.find("read_only"); readOnly != options.end() && readOnly->second.is_boolean())
      s.readOnly = readOnly->second.get<bool>();
    if (auto path = options.find("path"); path != options.end() && path->second.is_string())
      s.path = expandUserPath(path->second.get<std::string>(), home, false);
    return s;
  };

  for (const auto& [pairName, options] : pairs) {
    auto a = options.find("a"), b = options.find("b"), collections = options.find("collections");
    if (a == options.end() || b == options.end() || collections == options.end()) continue;
    const std::optional<Storage> sides[2] = {storageNamed(a->second), storageNamed(b->second)};
    if (!sides[0] || !sides[1]) continue;
    // Either side may be the local one, so both are tried: a filesystem a with an http b marks a's
    // folders.
    for (int side = 0; side < 2; ++side) {
      const Storage& local = *sides[side];
      const Storage& other = *sides[1 - side];
      if (local.type != "filesystem" || local.path.empty()) continue;
      if (other.type != "http" && !other.readOnly) continue;
      const fs::path base = comparable(local.path);
      const Json& list = collections->second;
      if (list.is_null()) {
        out.folders.push_back(base);
        continue;
      }
      if (!list.is_array()) continue;
      for (const Json& item : list) {
        if (item.is_string()) {
          const std::string name = item.get<std::string>();
          if (name == "from a" || name == "from b") out.parents.push_back(base);
          else out.folders.push_back(comparable(base / name));
        } else if (item.is_array() && item.size() == 3) {
          // Item 0 is the collection's name, 1 belongs to a and 2 to b: from ["x", "work", null]
          // side a takes base/work and side b takes its base itself.
          const Json& own = item[1 + side];
          if (own.is_null()) out.folders.push_back(base);
          else if (own.is_string()) out.folders.push_back(comparable(base / own.get<std::string>()));
        }
      }
    }
  }
  return out;
}

}  // namespace tolve::vdir

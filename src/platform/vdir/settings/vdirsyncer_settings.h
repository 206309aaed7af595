#pragma once

// The collections that vdirsyncer fills from a source nobody may write to: an `http`
// storage (a webcal feed) or a storage with `read_only = true`. Worked out from
// vdirsyncer 0.19's rules (cli/config.py, cli/discover.py, storage/filesystem.py).

#include <filesystem>
#include <string_view>
#include <vector>

namespace tolve::vdir {

struct SubscriptionFolders {
  std::vector<std::filesystem::path> folders;  // each one collection
  std::vector<std::filesystem::path> parents;  // each visible subfolder is one
  std::vector<int> skippedLines;               // lines of the file that could not be read

  // Whether the calendar folder `dir` is one of them. Paths compare with symbolic
  // links resolved.
  bool contains(const std::filesystem::path& dir) const;
  bool operator==(const SubscriptionFolders&) const = default;
};

// Reads vdirsyncer's configuration text. For each pair with a `filesystem` storage on
// one side (at `path`, "~" expanded as `home`) and an `http` or `read_only` storage on
// the other, the pair's `collections` name the folders: null is `path` itself; "from a"
// and "from b" every visible subfolder of it (what the filesystem storage discovers);
// a name "x" is path/x; ["x", "a-side", "b-side"] is path/<this side's name>, or path
// itself for null. Values given only through `.fetch` (which vdirsyncer gets by running
// a command) are never fetched: such a storage has no usable path here.
SubscriptionFolders readVdirsyncerSettings(std::string_view text, const std::filesystem::path& home);

}  // namespace tolve::vdir

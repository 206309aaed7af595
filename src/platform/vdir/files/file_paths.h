#pragma once

#include <filesystem>

namespace tolve::vdir {

// Absolute, lexically normal, no trailing separator: how the watcher names paths.
std::filesystem::path normalDir(const std::filesystem::path& dir);

// True when `path` lies strictly below `dir`.
bool isBelow(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace tolve::vdir

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolve::vdir {

// Replaces `path` with `bytes` so that no reader ever sees a partial file: writes a
// hidden temporary file in the same directory, fsyncs it, renames it over `path`
// and fsyncs the directory. On failure `path` is untouched, no temporary file is
// left, and the system's error text comes back.
std::optional<std::string> writeAtomically(const std::filesystem::path& path, const std::string& bytes);

// Unlinks `path` and fsyncs its directory; the system's error text on failure.
std::optional<std::string> removeDurably(const std::filesystem::path& path);

}  // namespace tolve::vdir

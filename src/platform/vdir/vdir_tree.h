#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"

namespace tolve::vdir {

// What tells a file's contents apart without reading it.
struct FileStamp {
  int64_t modifiedNs = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// A regular file's stamp; none when it is missing or not a regular file.
std::optional<FileStamp> stampOf(const std::filesystem::path& file);

// A metadata file's text, surrounding white space trimmed; none when it cannot be read.
std::optional<std::string> readMetadata(const std::filesystem::path& file);

// A whole file; none when it cannot be read or is larger than `maxBytes`.
std::optional<std::string> readFile(const std::filesystem::path& file, size_t maxBytes);

// "#RRGGBB" or "#RRGGBBAA" (either case; alpha ignored); anything else is no colour.
std::optional<Color> parseColor(const std::string& text);

// Names of the visible subdirectories (or, with `directories` false, regular files)
// of `dir`, in byte order; hidden names (leading ".") are left out.
std::vector<std::string> listNames(const std::filesystem::path& dir, bool directories);

// One address per line, trimmed, blank lines dropped, case-folded.
std::vector<std::string> readEmails(const std::filesystem::path& file);

bool isHidden(const std::string& name);
bool isIcsName(const std::string& name);

}  // namespace tolve::vdir

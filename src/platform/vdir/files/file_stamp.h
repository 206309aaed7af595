#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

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

// The stamp of the file `st` describes.
FileStamp stampOf(const struct stat& st);

}  // namespace tolve::vdir

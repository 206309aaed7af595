#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// `s` without the white space around it.
std::string trimmed(std::string s);

// A metadata file's text, surrounding white space trimmed; none when it cannot be read.
std::optional<std::string> readMetadata(const std::filesystem::path& file);

// A whole file; none when it cannot be read, is not a regular file or is larger than
// `maxBytes`. Never blocks on a FIFO or device that stands in a file's place.
std::optional<std::string> readFile(const std::filesystem::path& file, size_t maxBytes);

// Opens a file for readOpenFile (non-blocking, so a FIFO cannot hang a reader); -1 on failure.
int openForReading(const std::filesystem::path& file);
int openForReading(int dirFd, const std::string& name);

struct FileRead {
  FileStamp stamp;
  std::optional<std::string> text;  // none: unreadable, or larger than the limit
  bool trimmed = false;  // `text` holds only the lines the index reads (ics_reader.h, withoutUnreadLines)
};

// The stamp and contents of an open file, both of the same inode; none when it is not a
// regular file. Does not close `fd`.
std::optional<FileRead> readOpenFile(int fd, size_t maxBytes);

// Names of the visible subdirectories (or, with `directories` false, regular files)
// of `dir`, in byte order; hidden names (leading ".") are left out.
std::vector<std::string> listNames(const std::filesystem::path& dir, bool directories);

// One address per line, trimmed, blank lines dropped, case-folded.
std::vector<std::string> readEmails(const std::filesystem::path& file);

bool isHidden(const std::string& name);
bool isIcsName(const std::string& name);

// Absolute, lexically normal, no trailing separator: how the watcher names paths.
std::filesystem::path normalDir(const std::filesystem::path& dir);

// True when `path` lies strictly below `dir`.
bool isBelow(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace tolve::vdir

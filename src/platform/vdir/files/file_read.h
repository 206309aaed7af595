#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/vdir/files/file_stamp.h"
#include "unique_fd.h"

namespace tolve::vdir {

// A whole file; none when it cannot be read, is not a regular file or is larger than
// `maxBytes`. Never blocks on a FIFO or device that stands in a file's place.
std::optional<std::string> readFile(const std::filesystem::path& file, size_t maxBytes);

// Opens a file for readOpenFile (non-blocking, so a FIFO cannot hang a reader); none on failure.
UniqueFd openForReading(const std::filesystem::path& file);
UniqueFd openForReading(int dirFd, const std::string& name);

struct FileRead {
  FileStamp stamp;
  std::optional<std::string> text;  // none: unreadable, or larger than the limit
  bool trimmed = false;  // `text` holds only the lines the index reads (ics_reader.h, withoutUnreadLines)
};

// The stamp and contents of an open file, both of the same inode; none when it is not a
// regular file. Does not close `fd`.
std::optional<FileRead> readOpenFile(int fd, size_t maxBytes);

}  // namespace tolve::vdir

#include "platform/vdir/files/file_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolve::vdir {

UniqueFd openForReading(const std::filesystem::path& file) {
  return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

UniqueFd openForReading(int dirFd, const std::string& name) {
  return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

std::optional<FileRead> readOpenFile(int fd, size_t maxBytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileRead out;
  out.stamp = stampOf(st);
  if (static_cast<size_t>(st.st_size) > maxBytes) return out;
  // One byte more than the size: a short read is the end of a regular file, so the
  // usual case takes one read call. A file that grew meanwhile is read on.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (text.size() > maxBytes) return out;
      text.resize(std::min(text.size() * 2, maxBytes + 1));
    }
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    if (filled < text.size()) break;
  }
  if (filled > maxBytes) return out;
  text.resize(filled);
  out.text = std::move(text);
  return out;
}

std::optional<std::string> readFile(const std::filesystem::path& file, size_t maxBytes) {
  const UniqueFd fd = openForReading(file);
  if (!fd) return std::nullopt;
  std::optional<FileRead> read = readOpenFile(fd.get(), maxBytes);
  if (!read) return std::nullopt;
  return std::move(read->text);
}

}  // namespace tolve::vdir

/*
 * Writes or removes a file, then syncs its parent directory so that the changed name also reaches
 * the disk. That last sync is best effort: its failure is not reported. Errors come back as text
 * with the bare file name, success as nullopt.
 */
#include "platform/vdir/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolve::vdir {

namespace {

std::string failure(const char* what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.filename().string() + ": " + std::strerror(error);
}

void syncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path dir = path.parent_path();
  std::string pattern = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return failure("Cannot write", path, errno);
  const std::filesystem::path temporary = pattern;
  // Takes the error as an argument because close() and unlink() may overwrite errno.
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return failure("Cannot write", path, error);
  };
  struct stat st;
  // mkstemp() creates the file with mode 0600, so the old file's permission bits are carried over.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  size_t written = 0;
  // write() may take fewer bytes than asked: after 4 of 10, the next call starts at offset 4 with
  // 6 left.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    written += static_cast<size_t>(n);
  }
  // Must precede the rename, or a crash could leave the name on incomplete contents.
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure("Cannot write", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure("Cannot write", path, error);
  }
  syncDirectory(dir);
  return std::nullopt;
}

std::optional<std::string> removeDurably(const std::filesystem::path& path) {
  // A file already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure("Cannot remove", path, errno);
  syncDirectory(path.parent_path());
  return std::nullopt;
}

}  // namespace tolve::vdir

/*
 * Builds stamps from stat results, so a link is stamped by its target.
 */
#include "platform/vdir/files/file_stamp.h"

namespace tolve::vdir {

std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stampOf(st);
}

FileStamp stampOf(const struct stat& st) {
  FileStamp stamp;
  // Widened before multiplying, so the nanosecond product is computed in 64 bits.
  stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.size = st.st_size;
  stamp.inode = st.st_ino;
  return stamp;
}

}  // namespace tolve::vdir

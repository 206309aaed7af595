/*
 * Reads calendar folders from disk: file stamps, size-limited file contents, sorted directory
 * listings and the path tests that go with them. Contents come through openForReading and
 * readOpenFile, which takes stamp and text from one descriptor; readFile joins the two and closes
 * the descriptor, and readMetadata and readEmails build on it with a 64 KiB limit. No state is
 * kept between calls. Failed opens and reads come back as none, -1 or an empty list.
 */
#include "platform/vdir/vdir_tree.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/case_map.h"

namespace tolve::vdir {

std::string trimmed(std::string s) {
  const char* space = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(space) == std::string::npos ? s.size() : s.find_first_not_of(space));
  const size_t last = s.find_last_not_of(space);
  // After the leading erase, "a b \n" has its last kept character at index 2, so the cut starts at
  // 3.
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

bool isHidden(const std::string& name) { return name.empty() || name[0] == '.'; }

std::filesystem::path normalDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(dir, ec);
  if (ec) out = dir;
  out = out.lexically_normal();
  // "/a/b/" stays "/a/b/" when normalized and has an empty file name, so its parent "/a/b" is
  // taken; "/" has no relative part and is kept.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool isBelow(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Compares whole components, so "/cal/work2" is not below "/cal/work". Purely lexical: a
  // trailing separator on `dir` would add an empty component that fails to match, hence normalDir
  // first.
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() && p != path.end();
}

bool isIcsName(const std::string& name) {
  // The match is case-sensitive, and the length test keeps the subtraction from wrapping on short
  // names.
  return !isHidden(name) && name.size() > 4 && name.compare(name.size() - 4, 4, ".ics") == 0;
}

std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file gets its target's stamp.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.size = st.st_size;
  stamp.inode = st.st_ino;
  return stamp;
}

int openForReading(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

int openForReading(int dirFd, const std::string& name) {
  return ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

std::optional<FileRead> readOpenFile(int fd, size_t maxBytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileRead out;
  out.stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.stamp.size = st.st_size;
  out.stamp.inode = st.st_ino;
  // Too large, but the stamp is still returned, so the caller can tell this from a non-regular
  // file.
  if (static_cast<size_t>(st.st_size) > maxBytes) return out;
  // One byte more than the size: a short read is the end of a regular file, so the
  // usual case takes one read call. A file that grew meanwhile is read on.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      // With maxBytes 100 and a file that was 40 bytes, the buffer goes 41, 82, 101; filling 101
      // proves the limit is passed.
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
  const int fd = openForReading(file);
  if (fd < 0) return std::nullopt;
  std::optional<FileRead> read = readOpenFile(fd, maxBytes);
  ::close(fd);
  if (!read) return std::nullopt;
  return std::move(read->text);
}

std::optional<std::string> readMetadata(const std::filesystem::path& file) {
  std::optional<std::string> text = readFile(file, 64 * 1024);
  if (!text) return std::nullopt;
  return trimmed(std::move(*text));
}

std::vector<std::string> listNames(const std::filesystem::path& dir, bool directories) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (isHidden(name)) continue;
    bool isDir = entry->d_type == DT_DIR;
    bool isReg = entry->d_type == DT_REG;
    // The entry type may be unknown or a link; stat resolves both, and a dangling link is skipped.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      if (::stat((dir / name).c_str(), &st) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
      isReg = S_ISREG(st.st_mode);
    }
    if (directories ? isDir : isReg) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> readEmails(const std::filesystem::path& file) {
  std::vector<std::string> emails;
  std::optional<std::string> text = readFile(file, 64 * 1024);
  if (!text) return emails;
  size_t at = 0;
  // For "a\nb" `at` goes 0, 2, 4 and stops past size 3; a final newline only yields an empty line,
  // which is dropped.
  while (at <= text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = trimmed(text->substr(at, end - at));
    if (!line.empty()) emails.push_back(caseFolded(line));
    at = end + 1;
  }
  return emails;
}

}  // namespace tolve::vdir

#include "platform/vdir/files/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "unique_fd.h"
#include "platform/vdir/files/file_names.h"
#include "platform/vdir/files/file_read.h"

namespace tolve::vdir {

namespace {

// Hidden (so that the store, khal and vdirsyncer pass them by) and ours alone, so
// that cleaning up never touches another program's files.
constexpr std::string_view kPrefix = ".tolve-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kJournalHeader = "tolve-journal 1";

// Calendar files are at most this large (the store skips larger ones).
constexpr size_t kMaxBytes = 64 * 1024 * 1024;

Error failure(const char* what, const std::filesystem::path& path, int error) {
  return Error::posix(error, std::string(what) + " " + path.filename().string());
}

void syncDirectory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// An flock on a folder, released with the object. Commits share their folders;
// recovery takes one alone, and only when no commit holds it.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& dir, int operation)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    int result;
    do result = ::flock(fd_.get(), operation);
    while (result != 0 && errno == EINTR);
    if (result != 0) fd_.reset();
  }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Tells contents apart for crash recovery; not a defence against crafted files.
std::string fingerprint(std::string_view bytes) {
  uint64_t hash = 1469598103934665603u;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211u;
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%zu", static_cast<unsigned long long>(hash), bytes.size());
  return text;
}

std::optional<std::string> fingerprintOf(const std::filesystem::path& path) {
  std::optional<std::string> bytes = readFile(path, kMaxBytes);
  if (!bytes) return std::nullopt;
  return fingerprint(*bytes);
}

bool present(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// rename() that fails with EEXIST instead of replacing an existing `to`.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// A new, empty temporary file in `dir`; none, and errno, on failure.
UniqueFd makeTemporary(const std::filesystem::path& dir, std::filesystem::path& path) {
  std::string pattern = (dir / (std::string(kPrefix) + "XXXXXX" + std::string(kTempSuffix))).string();
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC));
  if (fd) path = pattern;
  return fd;
}

// A temporary file in `dir` holding `bytes`, flushed to disk, with the permissions of
// `like` (0644 when it does not exist); the system's error text on failure.
std::optional<Error> writeTemporary(const std::filesystem::path& dir, const std::string& bytes,
                                    const std::filesystem::path& like, std::filesystem::path& path,
                                    ino_t& inode) {
  UniqueFd file = makeTemporary(dir, path);
  if (!file) return failure("Cannot write", like, errno);
  const int fd = file.get();
  auto abandon = [&](int error) {
    file.reset();
    ::unlink(path.c_str());
    return failure("Cannot write", like, error);
  };
  struct stat st;
  const mode_t mode = ::stat(like.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::fstat(fd, &st) != 0) return abandon(errno);
  inode = st.st_ino;
  if (const int error = file.close(); error != 0) {
    ::unlink(path.c_str());
    return failure("Cannot write", like, error);
  }
  return std::nullopt;
}

// Where a change's contents go: through a symbolic link to the file it names, so the
// link stays (the user made it, and expects both names to show the edit).
std::filesystem::path writtenPath(const FileChange& change) {
  struct stat st;
  if (!change.bytes || ::lstat(change.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return change.path;
  char* real = ::realpath(change.path.c_str(), nullptr);
  if (!real) return change.path;
  std::filesystem::path resolved(real);
  std::free(real);
  return resolved;
}

// Paths in a journal: bytes that would break its lines are written as %XX.
std::string encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string hex = text.substr(i + 1, 2);
    char* end = nullptr;
    const long value = std::strtol(hex.c_str(), &end, 16);
    if (hex.size() != 2 || *end != '\0') return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// One change as it is carried out.
struct Step {
  const FileChange* change = nullptr;
  std::filesystem::path target;  // the file changed (links resolved for new contents)
  // New contents before they land; for a removal, the name the old file moves to.
  // After a replacement it holds the old contents, until they are removed.
  std::filesystem::path temporary;
  ino_t inode = 0;  // of the new contents
  bool exchanged = false;  // replaced by swapping with `temporary`; else by a plain rename

  bool replaces() const { return change->bytes && change->expected; }
  bool creates() const { return change->bytes && !change->expected; }
};

// Moves the new contents into place once the file is seen to hold what was expected;
// on a conflict (an error of that kind) or failure, leaves things as they were.
std::optional<Error> apply(Step& s) {
  const Error conflict = Error::conflict("The file " + s.change->path.filename().string() + " changed meanwhile.");
  const FileChange& c = *s.change;
  if (s.creates()) {
    if (renameNoReplace(s.temporary, s.target) == 0) return std::nullopt;
    if (errno == EEXIST) return conflict;
    return failure("Cannot write", c.path, errno);
  }
  if (s.replaces()) {
    const std::optional<std::string> now = readFile(s.target, kMaxBytes);
    if (!now || *now != *c.expected) return conflict;
    // Swapped in one step, then the old file, now at the temporary name, is compared
    // again: a plain rename after the comparison above would overwrite an edit landing
    // in between. Such an edit is put back at once; only a reader in that instant sees
    // the swapped-in contents.
    if (::renameat2(AT_FDCWD, s.temporary.c_str(), AT_FDCWD, s.target.c_str(), RENAME_EXCHANGE) == 0) {
      s.exchanged = true;
      const std::optional<std::string> old = readFile(s.temporary, kMaxBytes);
      if (old && *old == *c.expected) return std::nullopt;
      ::renameat2(AT_FDCWD, s.temporary.c_str(), AT_FDCWD, s.target.c_str(), RENAME_EXCHANGE);
      // A newer file that arrived meanwhile is what the name must show.
      if (inodeOf(s.temporary) != s.inode) ::rename(s.temporary.c_str(), s.target.c_str());
      s.exchanged = false;
      return conflict;
    }
    if (errno == ENOENT) return conflict;
    if (!unsupported(errno)) return failure("Cannot write", c.path, errno);
    // A file system without exchange: compared above, then renamed (a short window remains).
    if (::rename(s.temporary.c_str(), s.target.c_str()) == 0) return std::nullopt;
    return failure("Cannot write", c.path, errno);
  }
  // A removal: the file moves aside, and is put back unless it is the one expected.
  if (::rename(s.target.c_str(), s.temporary.c_str()) != 0) {
    if (errno == ENOENT) return conflict;
    return failure("Cannot remove", c.path, errno);
  }
  const std::optional<std::string> old = readFile(s.temporary, kMaxBytes);
  if (old && c.expected && *old == *c.expected) return std::nullopt;
  renameNoReplace(s.temporary, s.target);
  return conflict;
}

// Takes an applied step back (best effort: a step that cannot be undone is left).
void undo(Step& s) {
  const FileChange& c = *s.change;
  if (s.creates()) {
    if (inodeOf(s.target) == s.inode) ::unlink(s.target.c_str());
  } else if (s.replaces() && s.exchanged) {
    ::renameat2(AT_FDCWD, s.temporary.c_str(), AT_FDCWD, s.target.c_str(), RENAME_EXCHANGE);
    if (inodeOf(s.temporary) != s.inode) ::rename(s.temporary.c_str(), s.target.c_str());
  } else if (s.replaces()) {
    std::filesystem::path back;
    ino_t inode = 0;
    if (!writeTemporary(s.target.parent_path(), *c.expected, s.target, back, inode))
      ::rename(back.c_str(), s.target.c_str());
  } else {
    renameNoReplace(s.temporary, s.target);
  }
}

// One line per change: "replace <target> <temporary> <new contents' print> <old
// contents' print, or - for a new file>" or "remove <target> <stash> <old contents'
// print>", between a header and "end" (a journal cut short is not acted on).
std::string journalText(const std::vector<Step>& steps) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const Step& s : steps) {
    const FileChange& c = *s.change;
    if (c.bytes) {
      text += "replace " + encode(s.target) + " " + encode(s.temporary) + " " + fingerprint(*c.bytes) + " " +
              (c.expected ? fingerprint(*c.expected) : "-") + "\n";
    } else {
      text += "remove " + encode(s.target) + " " + encode(s.temporary) + " " + fingerprint(c.expected.value_or("")) +
              "\n";
    }
  }
  return text + "end\n";
}

// Writes the journal that makes the set committed; its path, or the error text.
std::optional<Error> writeJournal(const std::filesystem::path& dir, const std::vector<Step>& steps,
                                  std::filesystem::path& journal) {
  std::filesystem::path temporary;
  ino_t inode = 0;
  if (auto error = writeTemporary(dir, journalText(steps), dir / "journal", temporary, inode)) return error;
  std::string name = temporary.filename().string();
  name.replace(name.size() - kTempSuffix.size(), kTempSuffix.size(), kJournalSuffix);
  journal = dir / name;
  if (::rename(temporary.c_str(), journal.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure("Cannot write", journal, error);
  }
  syncDirectory(dir);
  return std::nullopt;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isTemporaryName(const std::string& name) {
  return name.size() > kPrefix.size() + kTempSuffix.size() && name.starts_with(kPrefix) && endsWith(name, kTempSuffix);
}

std::vector<std::string> namesIn(const std::filesystem::path& path, bool (*wanted)(const std::string&)) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir))
    if (wanted(entry->d_name)) out.push_back(entry->d_name);
  ::closedir(dir);
  return out;
}

bool isJournalName(const std::string& name) {
  return name.size() > kPrefix.size() + kJournalSuffix.size() && name.starts_with(kPrefix) &&
         endsWith(name, kJournalSuffix);
}

// A target and its temporary as a journal may name them: absolute, side by side, an
// .ics file and one of our temporaries. Anything else is not acted on.
bool plausible(const std::filesystem::path& target, const std::filesystem::path& temporary) {
  const std::string name = target.filename().string();
  for (const auto& part : target)
    if (part == "..") return false;
  return target.is_absolute() && target.parent_path() == temporary.parent_path() && endsWith(name, ".ics") &&
         !isHidden(name) && isTemporaryName(temporary.filename().string());
}

// Completes the change set of one journal.
void replay(const std::filesystem::path& journal) {
  const std::optional<std::string> text = readFile(journal, 1 << 20);
  if (!text || !text->starts_with(std::string(kJournalHeader) + "\n") || !endsWith(*text, "\nend\n")) return;
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);
  std::set<std::filesystem::path> dirs;
  while (std::getline(lines, line) && line != "end") {
    std::istringstream words(line);
    std::string kind, targetText, temporaryText, print, oldPrint;
    words >> kind >> targetText >> temporaryText >> print;
    if (kind == "replace") words >> oldPrint;
    const std::optional<std::string> targetName = decode(targetText), temporaryName = decode(temporaryText);
    if (!targetName || !temporaryName) continue;
    const std::filesystem::path target = *targetName, temporary = *temporaryName;
    if (!plausible(target, temporary)) continue;
    dirs.insert(target.parent_path());
    const std::optional<std::string> now = fingerprintOf(target);
    if (kind == "replace") {
      // Already in place, or still waiting beside it; a file changed by someone else
      // since the crash is left as it is.
      const bool untouched = oldPrint == "-" ? !present(target) : now == oldPrint;
      if (now != print && untouched && fingerprintOf(temporary) == print)
        ::rename(temporary.c_str(), target.c_str());
    } else if (kind == "remove") {
      if (now == print) ::unlink(target.c_str());
    }
    ::unlink(temporary.c_str());
  }
  for (const auto& dir : dirs) syncDirectory(dir);
}

}  // namespace

bool isWriteLeftover(const std::string& name) { return isTemporaryName(name) || isJournalName(name); }

std::optional<Error> commitChanges(const std::filesystem::path& journalDir, const std::vector<FileChange>& changes) {
  std::set<std::filesystem::path> folders{journalDir};
  for (const FileChange& c : changes) folders.insert(writtenPath(c).parent_path());
  // Held until the end: a folder that cannot be locked (a file system without flock)
  // is written all the same, as before there were two writers.
  std::vector<std::unique_ptr<FolderLock>> locks;
  for (const auto& folder : folders) locks.push_back(std::make_unique<FolderLock>(folder, LOCK_SH));
  std::vector<Step> steps;
  auto discard = [&] {
    for (const Step& s : steps) ::unlink(s.temporary.c_str());
  };
  for (const FileChange& c : changes) {
    Step s;
    s.change = &c;
    s.target = writtenPath(c);
    if (c.bytes) {
      if (auto error = writeTemporary(s.target.parent_path(), *c.bytes, s.target, s.temporary, s.inode)) {
        discard();
        return error;
      }
    } else {
      if (!makeTemporary(s.target.parent_path(), s.temporary)) {
        const int error = errno;
        discard();
        return failure("Cannot remove", c.path, error);
      }
    }
    steps.push_back(std::move(s));
  }
  std::filesystem::path journal;
  if (steps.size() > 1) {
    if (auto error = writeJournal(journalDir, steps, journal)) {
      discard();
      return error;
    }
  }
  std::set<std::filesystem::path> dirs;
  for (const Step& s : steps) dirs.insert(s.target.parent_path());
  auto finish = [&] {
    discard();  // old contents and unused temporaries
    for (const auto& dir : dirs) syncDirectory(dir);
    if (!journal.empty()) {
      ::unlink(journal.c_str());
      syncDirectory(journalDir);
    }
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    std::optional<Error> error = apply(steps[i]);
    if (!error) continue;
    for (size_t k = i; k-- > 0;) undo(steps[k]);
    finish();
    return error;
  }
  finish();
  return std::nullopt;
}

void recoverWrites(const std::vector<std::filesystem::path>& dirs) {
  bool passedOne = false;
  // Every journal first: one may name temporaries in any of the folders.
  for (const auto& dir : dirs) {
    const std::vector<std::string> journals = namesIn(dir, isJournalName);
    if (journals.empty()) continue;
    FolderLock alone(dir, LOCK_EX | LOCK_NB);
    if (!alone.held()) {
      passedOne = true;
      continue;
    }
    for (const std::string& name : journals) {
      replay(dir / name);
      ::unlink((dir / name).c_str());
    }
    syncDirectory(dir);
  }
  if (passedOne) return;
  for (const auto& dir : dirs) {
    const std::vector<std::string> temporaries = namesIn(dir, isTemporaryName);
    if (temporaries.empty()) continue;
    FolderLock alone(dir, LOCK_EX | LOCK_NB);
    if (!alone.held()) continue;
    // Listed again under the lock: a commit may have finished meanwhile.
    for (const std::string& name : namesIn(dir, isTemporaryName)) ::unlink((dir / name).c_str());
    syncDirectory(dir);
  }
}

}  // namespace tolve::vdir

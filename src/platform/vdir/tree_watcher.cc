#include "platform/vdir/tree_watcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace tolve {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Callback = std::function<void(const std::vector<fs::path>&)>;

constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kMaxDelay = std::chrono::milliseconds(1000);

// Sync tools create entries by link or rename, editors rewrite in place, and a chmod
// (or a `readonly` marker) changes writability: every entry change counts.
constexpr uint32_t kTreeMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                               IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR;
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isDirectory(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `path` is `dir` or lies below it.
bool isWithin(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

fs::path normalRoot(const fs::path& root) {
  std::error_code error;
  fs::path absolute = fs::absolute(root, error).lexically_normal();
  if (error) absolute = root.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

}  // namespace

// Everything the watcher thread owns; only that thread touches it.
class TreeWatcher::Loop {
 public:
  Loop(int inotifyFd, fs::path root, int depth, Callback onChange)
      : fd_(inotifyFd), root_(std::move(root)), depth_(depth), onChange_(std::move(onChange)) {}

  // Puts the watches in place, on the tree or on the nearest existing ancestor of a
  // missing root. With `report`, the root and every entry found are noted as changed.
  // False when nothing could be watched.
  bool attach(bool report) {
    dropAll();
    // Each retry follows a directory that appeared on the way down; bounded all the same.
    for (int tries = 0; tries < 64; ++tries) {
      struct stat st;
      const bool rootExists = ::stat(root_.c_str(), &st) == 0;
      if (rootExists && S_ISDIR(st.st_mode) && addWatch(root_, 0)) {
        rootDevice_ = st.st_dev;
        rootInode_ = st.st_ino;
        if (report) note(root_);
        scan(root_, 0, report);
        return true;
      }
      const fs::path dir = nearestAncestor();
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), kAncestorMask);
      if (wd < 0) return false;
      ancestorWd_ = wd;
      ancestor_ = dir;
      // A root that exists but cannot be watched is waited on through its parent
      // (a chmod or a replacement shows there).
      if (rootExists || nearestAncestor() == dir) return true;
      dropAll();
    }
    return false;
  }

  void run(int stopFd) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      int timeout = -1;
      if (!pending_.empty()) {
        const auto due = std::min(lastChange_ + kQuiet, burstStart_ + kMaxDelay);
        const auto now = Clock::now();
        if (due <= now) {
          flush();
          continue;
        }
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
      if (::poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) drain(buffer);
    }
  }

 private:
  struct Watch {
    fs::path path;
    int level;  // 0 for the root
  };

  void drain(std::vector<char>& buffer) {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) return;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof event;
        handle(event, event.len ? std::string(name, ::strnlen(name, event.len)) : "");
        at += sizeof event + event.len;
      }
    }
  }

  void handle(const inotify_event& event, const std::string& name) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost: the root stands for "everything", and watches may be missing.
      note(root_);
      attach(false);
      return;
    }
    if (event.wd == ancestorWd_) {
      onAncestorEvent(event, name);
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;  // a watch already dropped
    const Watch watch = found->second;
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      if (watch.level == 0) rootLost();
      return;
    }
    if (name.empty()) {
      note(watch.path);
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (watch.level == 0) {
          rootLost();
        } else {
          dropWithin(watch.path);
        }
      } else if (watch.level == 0 && !rootIsSame()) {
        rootLost();
      }
      return;
    }
    const fs::path path = watch.path / name;
    note(path);
    if (watch.level >= depth_) return;  // entries at the deepest level are never watched
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) dropWithin(path);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) &&
        ((event.mask & IN_ISDIR) || isDirectory(path))) {
      addTree(path, watch.level + 1, true);
    }
  }

  void onAncestorEvent(const inotify_event& event, const std::string& name) {
    if (event.mask & IN_IGNORED) ancestorWd_ = -1;
    const bool self = name.empty();
    if (!self && fs::path(name) != nextStep()) return;
    attach(true);
  }

  // The component of root_ right below the watched ancestor.
  fs::path nextStep() const {
    auto [a, r] = std::mismatch(ancestor_.begin(), ancestor_.end(), root_.begin(), root_.end());
    return r == root_.end() ? fs::path() : *r;
  }

  fs::path nearestAncestor() const {
    fs::path dir = root_.parent_path();
    while (dir != dir.parent_path() && !isDirectory(dir)) dir = dir.parent_path();
    return dir;
  }

  bool rootIsSame() const {
    struct stat st;
    return ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == rootDevice_ &&
           st.st_ino == rootInode_;
  }

  void rootLost() {
    note(root_);
    attach(true);
  }

  bool addWatch(const fs::path& dir, int level) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kTreeMask);
    if (wd < 0) return false;
    watches_[wd] = Watch{dir, level};
    return true;
  }

  void addTree(const fs::path& dir, int level, bool report) {
    if (addWatch(dir, level)) scan(dir, level, report);
  }

  // Watches the directories below `dir` (itself at `level`) and, with `report`, notes
  // every entry. Directories at the deepest level are listed only when reporting.
  void scan(const fs::path& dir, int level, bool report) {
    if (level >= depth_ && !report) return;
    DIR* stream = ::opendir(dir.c_str());
    if (!stream) return;
    std::vector<std::pair<fs::path, bool>> entries;  // listed first: addTree opens more
    while (const dirent* entry = ::readdir(stream)) {
      if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
      const fs::path path = dir / entry->d_name;
      const bool maybeDir = entry->d_type == DT_DIR || entry->d_type == DT_LNK ||
                            entry->d_type == DT_UNKNOWN;
      entries.emplace_back(path, maybeDir);
    }
    ::closedir(stream);
    for (const auto& [path, maybeDir] : entries) {
      if (report) note(path);
      if (level < depth_ && maybeDir && isDirectory(path)) addTree(path, level + 1, report);
    }
  }

  void dropWithin(const fs::path& dir) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (isWithin(it->second.path, dir)) {
        ::inotify_rm_watch(fd_, it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void dropAll() {
    for (const auto& [wd, watch] : watches_) ::inotify_rm_watch(fd_, wd);
    watches_.clear();
    if (ancestorWd_ >= 0) ::inotify_rm_watch(fd_, ancestorWd_);
    ancestorWd_ = -1;
  }

  void note(const fs::path& path) {
    const auto now = Clock::now();
    if (pending_.empty()) burstStart_ = now;
    lastChange_ = now;
    pending_.insert(path);
  }

  void flush() {
    const std::vector<fs::path> changed(pending_.begin(), pending_.end());
    pending_.clear();
    onChange_(changed);
  }

  const int fd_;
  const fs::path root_;
  const int depth_;
  const Callback onChange_;

  std::unordered_map<int, Watch> watches_;  // the tree's watches by descriptor
  dev_t rootDevice_ = 0;                    // identity of the watched root
  ino_t rootInode_ = 0;
  int ancestorWd_ = -1;  // watch on `ancestor_` while the root is missing, else -1
  fs::path ancestor_;

  std::set<fs::path> pending_;  // changed since the last callback
  Clock::time_point burstStart_;
  Clock::time_point lastChange_;
};

TreeWatcher::TreeWatcher(fs::path root, int depth, Callback onChange) {
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd_ < 0 || stopFd_ < 0) {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    inotifyFd_ = stopFd_ = -1;
    settled_ = true;
    return;
  }
  try {
    thread_ = std::thread([this, root = normalRoot(root), depth,
                           onChange = std::move(onChange)]() mutable {
      ::pthread_setname_np(::pthread_self(), "vdir-watch");
      Loop loop(inotifyFd_, std::move(root), depth, std::move(onChange));
      const bool watching = loop.attach(false);
      {
        std::lock_guard<std::mutex> hold(stateLock_);
        settled_ = true;
        watching_ = watching;
      }
      stateChanged_.notify_all();
      loop.run(stopFd_);
    });
  } catch (...) {
    ::close(inotifyFd_);
    ::close(stopFd_);
    throw;
  }
}

TreeWatcher::~TreeWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

bool TreeWatcher::waitUntilWatching(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(stateLock_);
  stateChanged_.wait_for(hold, timeout, [this] { return settled_; });
  return watching_;
}

}  // namespace tolve

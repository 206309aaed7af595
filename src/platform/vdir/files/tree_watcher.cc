#include "platform/vdir/files/tree_watcher.h"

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
#include <memory>

namespace tolve {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Callback = std::function<void(const std::vector<fs::path>&)>;

constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kMaxDelay = std::chrono::milliseconds(1000);

// Sync tools create entries by link or rename, editors rewrite in place, and a chmod
// (or a `readonly` marker) changes writability: every entry change counts. One mask
// for every watch: a directory shared by two trees (or a tree and another's missing
// root) has one descriptor, and a second mask would replace the first.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE |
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
  Loop(int inotifyFd, Callback onChange) : fd_(inotifyFd), onChange_(std::move(onChange)) {}

  // Watches exactly `wanted` from now on: trees no longer wanted are dropped, new ones
  // attached (and, with `report`, noted as a whole). False when a new tree could not
  // be watched at all.
  bool setTrees(const std::vector<WatchedTree>& wanted, bool report) {
    std::vector<WatchedTree> unique;
    for (const WatchedTree& w : wanted) {
      const WatchedTree normal{normalRoot(w.root), w.depth};
      if (std::find(unique.begin(), unique.end(), normal) == unique.end()) unique.push_back(normal);
    }
    for (auto it = trees_.begin(); it != trees_.end();) {
      const WatchedTree key{(*it)->root, (*it)->depth};
      if (std::find(unique.begin(), unique.end(), key) == unique.end()) {
        dropTree(**it);
        it = trees_.erase(it);
      } else {
        ++it;
      }
    }
    bool ok = true;
    for (const WatchedTree& w : unique) {
      const bool known = std::any_of(trees_.begin(), trees_.end(), [&](const std::unique_ptr<Tree>& t) {
        return t->root == w.root && t->depth == w.depth;
      });
      if (known) continue;
      auto tree = std::make_unique<Tree>();
      tree->root = w.root;
      tree->depth = w.depth;
      trees_.push_back(std::move(tree));
      ok = attach(*trees_.back(), report) && ok;
    }
    return ok;
  }

  void run(int stopFd, int wakeFd, const std::function<std::optional<std::vector<WatchedTree>>()>& takeTrees) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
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
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[2].revents & POLLIN) {
        uint64_t count;
        while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        if (std::optional<std::vector<WatchedTree>> trees = takeTrees()) setTrees(*trees, true);
      }
      if (fds[0].revents & POLLIN) drain(buffer);
    }
  }

 private:
  struct Tree {
    fs::path root;
    int depth = 0;
    dev_t rootDevice = 0;  // identity of the watched root
    ino_t rootInode = 0;
    fs::path ancestor;  // watched instead while the root is missing
  };

  // What one watch descriptor stands for; one directory can belong to several trees.
  struct Entry {
    Tree* tree;
    fs::path path;
    int level;      // 0 for the root
    bool ancestor;  // the watch that waits for a missing root
  };

  // Puts the tree's watches in place, on the tree or on the nearest existing ancestor
  // of a missing root. With `report`, the root and every entry found are noted as
  // changed. False when nothing could be watched.
  bool attach(Tree& t, bool report) {
    dropTree(t);
    // Each retry follows a directory that appeared on the way down; bounded all the same.
    for (int tries = 0; tries < 64; ++tries) {
      struct stat st;
      const bool rootExists = ::stat(t.root.c_str(), &st) == 0;
      if (rootExists && S_ISDIR(st.st_mode) && addWatch(t, t.root, 0, false) >= 0) {
        t.rootDevice = st.st_dev;
        t.rootInode = st.st_ino;
        if (report) note(t.root);
        scan(t, t.root, 0, report);
        return true;
      }
      const fs::path dir = nearestAncestor(t);
      const int wd = addWatch(t, dir, 0, true);
      if (wd < 0) return false;
      t.ancestor = dir;
      // A root that exists but cannot be watched is waited on through its parent
      // (a chmod or a replacement shows there).
      if (rootExists || nearestAncestor(t) == dir) return true;
      dropTree(t);
    }
    return false;
  }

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
      // Events were lost: each root stands for "everything", and watches may be missing.
      for (const auto& t : trees_) {
        note(t->root);
        attach(*t, false);
      }
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;  // a watch already dropped
    // Handling one entry may add or drop watches: work from a copy.
    const std::vector<Entry> entries = found->second;
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      for (const Entry& e : entries) {
        if (e.ancestor) {
          attach(*e.tree, true);
        } else if (e.level == 0) {
          rootLost(*e.tree);
        }
      }
      return;
    }
    for (const Entry& e : entries) {
      if (e.ancestor) onAncestorEvent(*e.tree, name);
      else onTreeEvent(*e.tree, e, event, name);
    }
  }

  void onTreeEvent(Tree& t, const Entry& watch, const inotify_event& event, const std::string& name) {
    if (name.empty()) {
      note(watch.path);
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (watch.level == 0) {
          rootLost(t);
        } else {
          dropWithin(t, watch.path);
        }
      } else if (watch.level == 0 && !rootIsSame(t)) {
        rootLost(t);
      }
      return;
    }
    const fs::path path = watch.path / name;
    note(path);
    if (watch.level >= t.depth) return;  // entries at the deepest level are never watched
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) dropWithin(t, path);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) &&
        ((event.mask & IN_ISDIR) || isDirectory(path))) {
      addTree(t, path, watch.level + 1, true);
    }
  }

  void onAncestorEvent(Tree& t, const std::string& name) {
    if (!name.empty() && fs::path(name) != nextStep(t)) return;
    attach(t, true);
  }

  // The component of the root right below the watched ancestor.
  static fs::path nextStep(const Tree& t) {
    auto [a, r] = std::mismatch(t.ancestor.begin(), t.ancestor.end(), t.root.begin(), t.root.end());
    return r == t.root.end() ? fs::path() : *r;
  }

  static fs::path nearestAncestor(const Tree& t) {
    fs::path dir = t.root.parent_path();
    while (dir != dir.parent_path() && !isDirectory(dir)) dir = dir.parent_path();
    return dir;
  }

  static bool rootIsSame(const Tree& t) {
    struct stat st;
    return ::stat(t.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == t.rootDevice &&
           st.st_ino == t.rootInode;
  }

  void rootLost(Tree& t) {
    note(t.root);
    attach(t, true);
  }

  // The descriptor, or -1.
  int addWatch(Tree& t, const fs::path& dir, int level, bool ancestor) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return -1;
    std::vector<Entry>& entries = watches_[wd];
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.tree == &t && e.ancestor == ancestor && e.path == dir;
    });
    if (!known) entries.push_back(Entry{&t, dir, level, ancestor});
    return wd;
  }

  void addTree(Tree& t, const fs::path& dir, int level, bool report) {
    if (addWatch(t, dir, level, false) >= 0) scan(t, dir, level, report);
  }

  // Watches the directories below `dir` (itself at `level`) and, with `report`, notes
  // every entry. Directories at the deepest level are listed only when reporting.
  void scan(Tree& t, const fs::path& dir, int level, bool report) {
    if (level >= t.depth && !report) return;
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
      if (level < t.depth && maybeDir && isDirectory(path)) addTree(t, path, level + 1, report);
    }
  }

  // Drops the entries matching `drop`; a descriptor left without entries is removed.
  template <class Pred>
  void dropEntries(Pred drop) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      std::vector<Entry>& entries = it->second;
      entries.erase(std::remove_if(entries.begin(), entries.end(), drop), entries.end());
      if (entries.empty()) {
        ::inotify_rm_watch(fd_, it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void dropWithin(Tree& t, const fs::path& dir) {
    dropEntries([&](const Entry& e) { return e.tree == &t && !e.ancestor && isWithin(e.path, dir); });
  }

  void dropTree(Tree& t) {
    dropEntries([&](const Entry& e) { return e.tree == &t; });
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
  const Callback onChange_;

  std::vector<std::unique_ptr<Tree>> trees_;                // each tree once; addresses stable
  std::unordered_map<int, std::vector<Entry>> watches_;  // by descriptor

  std::set<fs::path> pending_;  // changed since the last callback
  Clock::time_point burstStart_;
  Clock::time_point lastChange_;
};

TreeWatcher::TreeWatcher(fs::path root, int depth, Callback onChange)
    : TreeWatcher(std::vector<WatchedTree>{{std::move(root), depth}}, std::move(onChange)) {}

TreeWatcher::TreeWatcher(std::vector<WatchedTree> trees, Callback onChange) {
  inotifyFd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  stopFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotifyFd_ || !stopFd_ || !wakeFd_) {
    inotifyFd_.reset();
    stopFd_.reset();
    wakeFd_.reset();
    settled_ = true;
    return;
  }
  thread_ = std::thread([this, trees = std::move(trees), onChange = std::move(onChange)]() mutable {
    ::pthread_setname_np(::pthread_self(), "vdir-watch");
    Loop loop(inotifyFd_.get(), std::move(onChange));
    const bool watching = loop.setTrees(trees, false);
    {
      std::lock_guard<std::mutex> hold(stateLock_);
      settled_ = true;
      watching_ = watching;
    }
    stateChanged_.notify_all();
    loop.run(stopFd_.get(), wakeFd_.get(), [this] {
      std::lock_guard<std::mutex> hold(treesLock_);
      std::optional<std::vector<WatchedTree>> next = std::move(nextTrees_);
      nextTrees_.reset();
      return next;
    });
  });
}

void TreeWatcher::watch(std::vector<WatchedTree> trees) {
  if (!wakeFd_) return;
  {
    std::lock_guard<std::mutex> hold(treesLock_);
    nextTrees_ = std::move(trees);
  }
  const uint64_t one = 1;
  while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

TreeWatcher::~TreeWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(stopFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
}

bool TreeWatcher::waitUntilWatching(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(stateLock_);
  stateChanged_.wait_for(hold, timeout, [this] { return settled_; });
  return watching_;
}

}  // namespace tolve

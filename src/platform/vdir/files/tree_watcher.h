#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tolve {

// One directory tree to watch: `root` and every directory below it up to `depth` levels
// (0: the root's own entries only).
struct WatchedTree {
  std::filesystem::path root;
  int depth = 0;
  bool operator==(const WatchedTree&) const = default;
};

// Watches directory trees with inotify and reports which paths changed.
//
// Watches each tree's root and every directory below it up to its depth (2 for the
// store's root: accounts, calendars), hidden ones included, following symbolic links.
// Directories that appear later are watched, and their entries are reported with them,
// since files may land in them before the watch is in place. While a root does not
// exist (or is not a directory), its nearest existing ancestor is watched instead and
// the tree is picked up, reported as a whole, once the root appears; a root that is
// removed or moved away is reported and waited for again. Trees may overlap.
//
// After a burst of changes and about 100 ms of quiet (at most about 1 s after the
// burst's first change, so an endless stream still gets through) onChange runs once,
// on the watcher's own thread, with the paths that changed, each once, sorted. Paths
// are files and directories alike; a directory in the list means anything below it may
// have changed too, and a tree's root means "rescan that tree" (every root is what a
// lost inotify queue reports).
//
// Threads: the constructor returns at once; the watches are set up on the watcher's
// thread, so changes made before waitUntilWatching() returns may be missed. onChange
// must not throw and must not destroy the watcher.
class TreeWatcher {
 public:
  TreeWatcher(std::filesystem::path root, int depth,
              std::function<void(const std::vector<std::filesystem::path>&)> onChange);
  TreeWatcher(std::vector<WatchedTree> trees,
              std::function<void(const std::vector<std::filesystem::path>&)> onChange);
  ~TreeWatcher();  // stops the thread and joins it; no callback runs afterwards

  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Blocks until the initial watches are in place (on the tree, or on the nearest
  // ancestor while `root` is missing) or `timeout` passes. False on timeout and when
  // inotify is unavailable (then no change is ever reported).
  bool waitUntilWatching(std::chrono::milliseconds timeout);

  // Watches these trees from now on instead of the earlier ones. Returns at once; the
  // watcher's thread makes the change soon after. A tree kept keeps its watches; a new
  // one is reported as a whole once watched, so nothing that appeared meanwhile is
  // missed. Any thread may call, onChange included.
  void watch(std::vector<WatchedTree> trees);

 private:
  class Loop;

  // Closed after the thread is joined (the destructor's body), or when the
  // constructor fails.
  UniqueFd inotifyFd_;
  UniqueFd stopFd_;  // eventfd: written once by the destructor to end the loop
  UniqueFd wakeFd_;  // eventfd: written by watch() when nextTrees_ is set

  std::mutex treesLock_;
  std::optional<std::vector<WatchedTree>> nextTrees_;  // guarded by treesLock_

  std::mutex stateLock_;
  std::condition_variable stateChanged_;
  bool settled_ = false;   // guarded by stateLock_: initial set-up finished
  bool watching_ = false;  // guarded by stateLock_: it succeeded

  std::thread thread_;  // last: started after every member above exists
};

}  // namespace tolve

#pragma once

// Counts a store's change notices, for the watcher tests.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "calendar/store.h"

namespace vdirtest {

class Notices {
 public:
  explicit Notices(tolve::CalendarStore& store) {
    store.subscribe([this] {
      std::lock_guard<std::mutex> hold(lock_);
      ++count_;
      changed_.notify_all();
    });
  }
  // Waits for the count to reach `n`, then for stragglers.
  int await(int n, std::chrono::milliseconds settle = std::chrono::milliseconds(400)) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(5), [&] { return count_ >= n; });
    changed_.wait_for(hold, settle, [&] { return count_ > n; });
    return count_;
  }
  // The count once no notice has come for `quiet`.
  int settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::unique_lock<std::mutex> hold(lock_);
    for (int last = count_; changed_.wait_for(hold, quiet, [&] { return count_ > last; });) last = count_;
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by lock_
};

}  // namespace vdirtest

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolve {

// Threads that answer a store's access requests, each running one task; those that
// have finished are joined when the next one starts, the rest by joinAll() or when
// this goes. Both stores answer "cal.access" this way.
class AccessRequests {
 public:
  AccessRequests() = default;
  ~AccessRequests() { joinAll(); }
  AccessRequests(const AccessRequests&) = delete;
  AccessRequests& operator=(const AccessRequests&) = delete;

  // Runs `task` on a thread of its own. Any thread may call.
  void start(std::function<void()> task);

  // Waits for every task started so far. Any thread but a task's may call.
  void joinAll();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set as its last step
  };
  std::mutex lock_;  // guards running_; taken alone
  std::vector<Running> running_;
};

}  // namespace tolve

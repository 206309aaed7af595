#include "calendar/access_requests.h"

#include <utility>

namespace tolve {

void AccessRequests::joinAll() {
  std::vector<Running> running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    running.swap(running_);
  }
  for (Running& r : running) r.thread.join();
}

void AccessRequests::start(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(lock_);
  // Threads of earlier requests that have finished are joined here, so that a host
  // asking again and again does not pile up their stacks until the store goes.
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), finished] {
    task();
    finished->store(true);
  });
  running_.push_back(Running{std::move(thread), std::move(finished)});
}

}  // namespace tolve

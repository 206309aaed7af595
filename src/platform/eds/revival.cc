#include "platform/eds/revival.h"

#include <algorithm>

namespace tolve::eds {

Revival::Revival(std::function<void(const std::string& source)> revive) : revive_(std::move(revive)) {}

Revival::~Revival() { stop(); }

void Revival::died(const std::string& source) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_) return;
    pending_.insert(source);
    if (std::find(queue_.begin(), queue_.end(), source) == queue_.end()) queue_.push_back(source);
    // Most desktops never see a crash: no thread until one.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

bool Revival::pending(const std::string& source) {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.count(source) > 0;
}

bool Revival::await(const std::vector<std::string>& sources, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, wait, [&] {
    return std::none_of(sources.begin(), sources.end(), [&](const std::string& s) { return pending_.count(s) > 0; });
  });
}

void Revival::stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
    ending = std::move(thread_);
  }
  changed_.notify_all();
  if (ending.joinable()) ending.join();
}

bool Revival::stopping() {
  std::lock_guard<std::mutex> hold(lock_);
  return stop_;
}

void Revival::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    const std::string source = queue_.front();
    queue_.pop_front();
    hold.unlock();
    revive_(source);
    hold.lock();
    // Died again while it was being reopened: it stays pending for the next round.
    if (std::find(queue_.begin(), queue_.end(), source) == queue_.end()) pending_.erase(source);
    changed_.notify_all();
  }
  // Nobody waits in vain for a calendar that will not be reopened now.
  pending_.clear();
  queue_.clear();
  changed_.notify_all();
}

}  // namespace tolve::eds

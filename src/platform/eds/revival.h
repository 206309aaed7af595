#pragma once

// Calendars whose backend died (EDS's calendar factory crashed or was restarted) are
// reopened here, one at a time, on a thread of their own, so that queries go on
// answering from what the store holds meanwhile. D-Bus activation brings the
// factory back when the new client asks for it; the dead client cannot be reused
// (its calls fail: no owner, then "Object does not exist").

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolve::eds {

class Revival {
 public:
  // `revive` runs on the revival thread, once for each death of a calendar's backend,
  // with the calendar's source UID; it returns when the calendar is current again or
  // could not be reopened. It may call stopping() to give up early.
  explicit Revival(std::function<void(const std::string& source)> revive);
  ~Revival();  // stop()s
  Revival(const Revival&) = delete;
  Revival& operator=(const Revival&) = delete;

  // The backend of calendar `source` died. Any thread; a death while that calendar
  // is being reopened reopens it again afterwards. Ignored once stopping.
  void died(const std::string& source);
  // True from a death of `source` until its calendar is reopened (or not).
  bool pending(const std::string& source);
  // Waits until none of `sources` is pending, at most `wait`: false when one still is.
  // REQUIRES: not the revival thread.
  bool await(const std::vector<std::string>& sources, std::chrono::milliseconds wait);
  // Ends the revival thread, after the calendar it is reopening (if any). Idempotent.
  // REQUIRES: not the revival thread; nothing `revive` waits for is held.
  void stop();
  bool stopping();

 private:
  void run();

  std::function<void(const std::string&)> revive_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // guarded by lock_: deaths not yet taken up
  std::set<std::string> pending_;  // guarded by lock_: queued or being reopened
  bool stop_ = false;              // guarded by lock_
  std::thread thread_;             // started with the first death
};

}  // namespace tolve::eds

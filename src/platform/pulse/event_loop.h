#pragma once

#include <pulse/mainloop.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolve {

// A libpulse main loop on a thread of its own, as pa_threaded_mainloop is, with
// two things that one lacks: work to run after each dispatch, and pacing.
//
// Paced, the thread wakes at most once per period, so whatever the server sent
// in between is taken in by one wake-up instead of one per packet. A recording
// wakes its threads far less often that way (a sound server sends a packet
// every few milliseconds to 50 ms), and every wake-up costs a context switch and
// a dozen system calls before any sound is handled.
//
// Locking as with pa_threaded_mainloop: the thread holds the lock while it
// dispatches (so every callback runs with it held) and releases it while it
// waits; other threads take it around every call into libpulse.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // `name` names the thread (at most 15 characters).
  explicit EventLoop(const char* name);
  // Stops the thread if it runs. REQUIRES: the lock is not held.
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Null when libpulse could not make the loop; nothing else may then be called.
  pa_mainloop_api* api() const { return api_; }

  // Starts the thread. False when it cannot be started. REQUIRES: not started.
  bool start();
  // Ends the thread and waits for it. Harmless when not started.
  // REQUIRES: the lock is not held, not called on the loop's thread.
  void stop();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // Waits for signal() or `deadline`. REQUIRES: the lock is held, not the loop's thread.
  void waitUntil(Clock::time_point deadline);
  // Wakes every waitUntil. Any thread.
  void signal() { signaled_.notify_all(); }

  // Runs `work` on the loop's thread after each dispatch, lock held.
  // REQUIRES: the lock is held.
  void afterDispatch(std::function<void()> work) { afterDispatch_ = std::move(work); }
  // From now on wakes at most once per `period`: once it has dispatched all that
  // was waiting, the thread rests for the rest of the period before it waits
  // for more. Zero: waits for more at once. REQUIRES: the lock is held.
  void pace(std::chrono::milliseconds period) { pace_ = period; }
  // Polls (and dispatches) at once, waiving the current period's wait.
  // REQUIRES: the lock is held.
  void hurry();
  // Whether the thread runs; false once it has ended. REQUIRES: the lock is held.
  bool running() const { return running_; }

 private:
  static int poll(pollfd* fds, unsigned long count, int timeout, void* data);
  void run();

  pa_mainloop* loop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  const std::string name_;
  std::thread thread_;

  std::mutex mutex_;  // the loop's lock; guards every field below and all of libpulse
  std::unique_lock<std::mutex>* held_ = nullptr;  // the thread's own hold, for poll
  std::condition_variable signaled_;  // signal()
  std::condition_variable woken_;     // ends a pacing wait early
  std::function<void()> afterDispatch_;
  std::chrono::milliseconds pace_{0};
  Clock::time_point wokeAt_;  // when the last poll that waited returned
  bool hurried_ = false;
  bool running_ = false;
};

}  // namespace tolve

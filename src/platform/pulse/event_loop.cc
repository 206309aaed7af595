#include "platform/pulse/event_loop.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tolve {

EventLoop::EventLoop(const char* name) : name_(name) {
  loop_ = pa_mainloop_new();
  if (!loop_) return;
  api_ = pa_mainloop_get_api(loop_);
  pa_mainloop_set_poll_func(loop_, &EventLoop::poll, this);
}

EventLoop::~EventLoop() {
  stop();
  if (loop_) pa_mainloop_free(loop_);
}

bool EventLoop::start() {
  std::lock_guard<std::mutex> hold(mutex_);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  pthread_setname_np(thread_.native_handle(), name_.c_str());
  return true;
}

void EventLoop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pa_mainloop_quit(loop_, 0);  // also wakes a poll
    hurried_ = true;
    woken_.notify_all();
  }
  thread_.join();
}

void EventLoop::waitUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(mutex_, std::adopt_lock);
  signaled_.wait_until(hold, deadline);
  hold.release();  // the caller's lock stays held
}

void EventLoop::hurry() {
  hurried_ = true;
  woken_.notify_all();
  pa_mainloop_wakeup(loop_);
}

void EventLoop::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  held_ = &hold;
  while (pa_mainloop_prepare(loop_, -1) >= 0 && pa_mainloop_poll(loop_) >= 0 &&
         pa_mainloop_dispatch(loop_) >= 0) {
    if (afterDispatch_) afterDispatch_();
  }
  held_ = nullptr;
  running_ = false;
  signaled_.notify_all();
}

int EventLoop::poll(pollfd* fds, unsigned long count, int timeout, void* data) {
  auto* self = static_cast<EventLoop*>(data);
  std::unique_lock<std::mutex>& hold = *self->held_;
  const bool paced = self->pace_.count() > 0 && !self->hurried_;
  hold.unlock();
  // Paced, a wake-up takes in everything that is waiting, which can take several
  // rounds (libpulse reads one packet per round from a socket), and only then
  // does the thread rest until a period has passed since it woke.
  int ready = paced ? ::poll(fds, count, 0) : 0;
  int error = errno;
  hold.lock();
  if (ready != 0) {
    errno = error;
    return ready;
  }
  if (paced) {
    const Clock::time_point began = Clock::now();
    if (began < self->wokeAt_ + self->pace_) {
      self->woken_.wait_until(hold, self->wokeAt_ + self->pace_, [self] { return self->hurried_; });
      // Time events fall due during the rest as they would during a poll.
      if (timeout > 0) {
        const auto rested =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        timeout = static_cast<int>(std::max<long long>(0, timeout - rested));
      }
    }
  }
  hold.unlock();
  ready = ::poll(fds, count, timeout);
  error = errno;
  hold.lock();
  self->wokeAt_ = Clock::now();
  errno = error;
  return ready;
}

}  // namespace tolve

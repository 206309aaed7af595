#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

#include "error.h"
#include "platform/pulse/event_loop.h"

namespace tolve {

Error pulseError(int code);
Error timeoutError();

// Holds an event loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(EventLoop& loop) : loop_(loop) { loop_.lock(); }
  ~LoopLock() { loop_.unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  EventLoop& loop_;
};

// One connection to the server with its own event thread. After connect(),
// the context is used only with the loop's lock held.
class Connection {
 public:
  // `lost` runs on the event thread, lock held, when the context fails or ends.
  Connection(const char* threadName, const std::string& server, std::function<void()> lost = {});
  // REQUIRES: the owner has ended everything it made on this connection.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the event thread and connects. REQUIRES: the lock is not held.
  bool connect(std::chrono::milliseconds timeout, Error& error);

  // Waits on the event thread's signals until `done()` holds, `timeout` passes or
  // the thread has ended; returns done(). REQUIRES: the lock is held.
  template <class Pred>
  bool waitFor(Pred done, std::chrono::milliseconds timeout) {
    const EventLoop::Clock::time_point deadline = EventLoop::Clock::now() + timeout;
    while (!done() && loop_.running() && EventLoop::Clock::now() < deadline) {
      loop_.waitUntil(deadline);
    }
    return done();
  }

  // The context's last error. REQUIRES: the lock is held.
  Error lastError() { return pulseError(pa_context_errno(context_)); }
  // Whether the context is connected or connecting. REQUIRES: the lock is held.
  bool good() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

  EventLoop& loop() { return loop_; }
  pa_context* context() const { return context_; }

 private:
  static void onState(pa_context* context, void* data);

  const std::string server_;
  const std::function<void()> lost_;
  EventLoop loop_;
  pa_context* context_ = nullptr;  // null when the loop could not be made
};

// Runs one server query on `connection` and waits for its answer. `begin`
// starts the operation; `finished` tells when the answer is complete.
// REQUIRES: the lock is held, not on the connection's event thread.
template <class Begin, class Finished>
bool query(Connection& connection, std::chrono::milliseconds timeout, Begin begin,
           Finished finished, Error& error) {
  pa_operation* op = begin();
  if (!op) {
    error = connection.lastError();
    return false;
  }
  bool answered = connection.waitFor(
      [&] { return finished() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  // Cancelling guarantees the callback, whose data lives in our caller, never runs later.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) {
    error = timeoutError();
    return false;
  }
  if (!finished()) {
    error = connection.lastError();
    return false;
  }
  return true;
}

}  // namespace tolve

#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tolve {

// libpulse's main loop interface served on a thread of its own, as
// pa_threaded_mainloop does, with two things that one lacks: work to run after
// each dispatch, and pacing.
//
// Paced, the thread wakes at most once per period, so whatever the server sent
// in between is taken in by one wake-up instead of one per packet. A recording
// wakes its threads far less often that way (a sound server sends a packet
// every few milliseconds to 50 ms), and every wake-up costs a context switch and
// system calls before any sound is handled.
//
// Built on poll(2) rather than on pa_mainloop, which writes to a pipe whenever
// a deferred event is enabled, even from its own thread, and then needs another
// round of poll and dispatch to notice: libpulse enables one for every packet
// that arrives and every buffer it gives back. Here deferred events enabled on
// the loop's thread run in the same round, and only other threads wake the loop.
//
// Locking as with pa_threaded_mainloop: the thread holds the lock while it
// dispatches (so every callback runs with it held) and releases it while it
// waits; other threads take it around every call into libpulse.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // `name` names the thread (at most 15 characters).
  explicit EventLoop(const char* name);
  // Stops the thread if it runs, then frees what libpulse left registered
  // (calling its destroy callbacks). REQUIRES: the lock is not held.
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Null when the loop could not be made (no wake-up descriptor); nothing else
  // may then be called.
  pa_mainloop_api* api() { return wakeFd_ ? &api_ : nullptr; }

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

  // Runs `work` on the loop's thread after each round of dispatch, lock held.
  // REQUIRES: the lock is held.
  void afterDispatch(std::function<void()> work) { afterDispatch_ = std::move(work); }
  // From now on wakes at most once per `period`, at times `phase` past a whole
  // multiple of `period` on the steady clock (so loops paced alike with
  // different phases take turns): once it has dispatched all that was waiting,
  // the thread rests until the next such time at least half a period after it
  // woke, then waits for more. Zero: waits for more at once.
  // REQUIRES: the lock is held; 0 <= phase < period.
  void pace(std::chrono::milliseconds period,
            std::chrono::milliseconds phase = std::chrono::milliseconds(0)) {
    pace_ = period;
    phase_ = phase;
  }
  // Polls (and dispatches) at once, waiving the current period's rest, and
  // from then on. REQUIRES: the lock is held.
  void hurry();
  // Whether the thread runs; false once it has ended. REQUIRES: the lock is held.
  bool running() const { return running_; }

 private:
  struct IoEvent;
  struct TimeEvent;
  struct DeferEvent;

  // The pa_mainloop_api entry points; `api_.userdata` is the loop.
  static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                            pa_io_event_cb_t callback, void* userdata);
  static void ioEnable(pa_io_event* event, pa_io_event_flags_t events);
  // Marks an event freed by its owner: sweep() drops it (with its destroy callback).
  template <class Event>
  static void release(Event* e);
  static void ioFree(pa_io_event* event);
  static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t callback);
  static pa_time_event* timeNew(pa_mainloop_api* api, const struct timeval* when,
                                pa_time_event_cb_t callback, void* userdata);
  static void timeRestart(pa_time_event* event, const struct timeval* when);
  static void timeFree(pa_time_event* event);
  static void timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t callback);
  static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                  void* userdata);
  static void deferEnable(pa_defer_event* event, int enable);
  static void deferFree(pa_defer_event* event);
  static void deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t callback);
  static void quit(pa_mainloop_api* api, int retval);

  void run();
  // One round: deferred events, then a poll (with the pacing rest), then due
  // timers and ready descriptors. False once asked to quit. REQUIRES: lock held.
  bool iterate(std::unique_lock<std::mutex>& hold);
  // Runs every enabled deferred event, a few rounds while some stay enabled;
  // whether any is still enabled. REQUIRES: lock held.
  bool dispatchDeferred();
  // When the rest that follows the current wake-up ends. REQUIRES: paced.
  Clock::time_point restEnd() const;
  // Milliseconds until the next enabled timer is due (0 if one is), -1 for none.
  int timerTimeout() const;
  void dispatchTimers();
  // Polls the descriptors (and the wake-up descriptor) with the lock released.
  // Returns poll's result.
  int pollDescriptors(std::unique_lock<std::mutex>& hold, int timeout);
  // Waits on the wake-up descriptor alone, the lock released, up to `timeout` ms.
  void rest(std::unique_lock<std::mutex>& hold, int timeout);
  void dispatchDescriptors();
  // Wakes a poll in progress on the loop's thread. REQUIRES: lock held.
  void wake();
  // Frees events marked dead, calling their destroy callbacks.
  void sweep();

  pa_mainloop_api api_{};
  const std::string name_;
  std::thread thread_;
  UniqueFd wakeFd_;  // an eventfd that ends a poll early

  std::mutex mutex_;  // the loop's lock; guards every field below and all of libpulse
  std::condition_variable signaled_;  // signal()
  std::vector<std::unique_ptr<IoEvent>> ios_;
  std::vector<std::unique_ptr<TimeEvent>> timers_;
  std::vector<std::unique_ptr<DeferEvent>> defers_;
  bool someDead_ = false;     // an event awaits sweep()
  std::vector<pollfd> pollfds_;  // the last poll's set: the descriptors, then wakeFd_
  std::vector<IoEvent*> polled_;        // the io event of each pollfds_ entry
  std::function<void()> afterDispatch_;
  std::chrono::milliseconds pace_{0};
  std::chrono::milliseconds phase_{0};
  Clock::time_point wokeAt_;  // when the current or last wake-up began
  bool awake_ = false;        // paced: taking in what a wake-up found
  bool polling_ = false;      // the thread waits in poll, lock released
  bool wakePending_ = false;  // wakeFd_ was written and not read yet
  bool hurried_ = false;
  bool quit_ = false;
  bool running_ = false;
};

}  // namespace tolve

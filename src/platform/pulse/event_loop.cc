#include "platform/pulse/event_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

namespace tolve {
namespace {

// libpulse marks a time on the monotonic clock (rather than the wall clock) by
// setting this bit in tv_usec; every main loop implementation honours it
// (pulsecore/core-rtclock.h, PA_TIMEVAL_RTCLOCK).
constexpr long kMonotonicMark = 1L << 30;

int64_t monotonicNowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A libpulse time as microseconds on the monotonic clock.
int64_t monotonicUs(const timeval& when) {
  // A normal tv_usec stays below 1000000 and so never reaches bit 30; masking the bit off leaves
  // plain microseconds.
  if ((when.tv_usec & kMonotonicMark) != 0) {
    return static_cast<int64_t>(when.tv_sec) * 1000000 + (when.tv_usec & ~kMonotonicMark);
  }
  timeval wall{};
  gettimeofday(&wall, nullptr);
  // The microsecond part may be negative: from 100.9 s to 101.1 s gives 1000000 - 800000 = 200000
  // us. A time already past gives a negative offset, so the timer is due at once.
  const int64_t fromNow = (static_cast<int64_t>(when.tv_sec) - wall.tv_sec) * 1000000 +
                          (when.tv_usec - wall.tv_usec);
  return monotonicNowUs() + fromNow;
}

short pollEvents(pa_io_event_flags_t flags) {
  return static_cast<short>(((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) |
                            ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
                            ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0) |
                            ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0));
}

// Takes the dead events out of `events`, then calls `destroy` on each and frees it.
template <class Event, class Destroy>
void sweepDead(std::vector<std::unique_ptr<Event>>& events, Destroy destroy) {
  std::vector<std::unique_ptr<Event>> gone;
  for (auto& e : events) {
    // Moving leaves a null behind for the erase below. The dead events leave the list before any
    // destroy callback runs, because such a callback may itself add or free events.
    if (e->dead) gone.push_back(std::move(e));
  }
  if (gone.empty()) return;
  events.erase(std::remove(events.begin(), events.end(), nullptr), events.end());
  for (auto& e : gone) destroy(e.get());
}

pa_io_event_flags_t ioFlags(short revents) {
  return static_cast<pa_io_event_flags_t>(((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
                                          ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
                                          ((revents & POLLERR) ? PA_IO_EVENT_ERROR : 0) |
                                          ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0));
}

}  // namespace

// libpulse only ever holds these as opaque pointers (pa_io_event* and so on).
struct EventLoop::IoEvent {
  // The enable and free entry points receive only the event, so it has to lead back to its loop.
  EventLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct EventLoop::TimeEvent {
  EventLoop* loop;
  // False while no time is set and once the timer has fired; `when` and `dueUs` count only while
  // it is true.
  bool enabled;
  timeval when;       // as libpulse gave it, handed back to the callback
  int64_t dueUs;      // `when` on the monotonic clock
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct EventLoop::DeferEvent {
  EventLoop* loop;
  bool enabled;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

EventLoop::EventLoop(const char* name) : name_(name) {
  wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  api_.userdata = this;
  api_.io_new = &EventLoop::ioNew;
  api_.io_enable = &EventLoop::ioEnable;
  api_.io_free = &EventLoop::ioFree;
  api_.io_set_destroy = &EventLoop::ioSetDestroy;
  api_.time_new = &EventLoop::timeNew;
  api_.time_restart = &EventLoop::timeRestart;
  api_.time_free = &EventLoop::timeFree;
  api_.time_set_destroy = &EventLoop::timeSetDestroy;
  api_.defer_new = &EventLoop::deferNew;
  api_.defer_enable = &EventLoop::deferEnable;
  api_.defer_free = &EventLoop::deferFree;
  api_.defer_set_destroy = &EventLoop::deferSetDestroy;
  api_.quit = &EventLoop::quit;
}

EventLoop::~EventLoop() {
  stop();
  // As pa_mainloop_free does: whatever is still registered goes, with its
  // destroy callback.
  for (auto& e : ios_) e->dead = true;
  for (auto& e : timers_) e->dead = true;
  for (auto& e : defers_) e->dead = true;
  someDead_ = true;
  sweep();
}

bool EventLoop::start() {
  // The new thread blocks on this lock in run() until start() returns, so running_ is set before
  // its first round and cannot overwrite the false written at its end.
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
    // Released before the join: the thread needs the lock to get out of its poll and end.
    std::lock_guard<std::mutex> hold(mutex_);
    quit_ = true;
    hurried_ = true;
    wake();
  }
  thread_.join();
}

void EventLoop::waitUntil(Clock::time_point deadline) {
  // Borrows the lock the caller already holds, in the form the condition variable needs. The wait
  // may end spuriously, so callers recheck their condition.
  std::unique_lock<std::mutex> hold(mutex_, std::adopt_lock);
  signaled_.wait_until(hold, deadline);
  hold.release();  // the caller's lock stays held
}

void EventLoop::hurry() {
  hurried_ = true;
  wake();
}

void EventLoop::wake() {
  if (!polling_ || wakePending_ || !wakeFd_) return;
  const uint64_t one = 1;
  if (::write(wakeFd_.get(), &one, sizeof one) == sizeof one) wakePending_ = true;
}

void EventLoop::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (iterate(hold)) {
  }
  // Changed under the lock and then announced, so waiters that check running() need not sit out
  // their deadline.
  running_ = false;
  signaled_.notify_all();
}

bool EventLoop::iterate(std::unique_lock<std::mutex>& hold) {
  const bool deferred = dispatchDeferred();
  if (quit_) return false;
  // No dispatch is walking the lists here, and polled_ is rebuilt by the next poll, so freeing
  // leaves no pointer in use.
  sweep();

  int timeout = deferred ? 0 : timerTimeout();
  int ready = 0;
  // A zero timeout means deferred work or a due timer is waiting, which a rest would delay.
  if (pace_.count() > 0 && !hurried_ && timeout != 0) {
    // Paced: take in everything that is waiting (libpulse reads one packet per
    // round from a socket, so that can take several rounds), and only then rest
    // until a period has passed since the thread woke.
    ready = pollDescriptors(hold, 0);
    // Later rounds of the same wake-up keep wokeAt_, so the time spent draining counts towards the
    // period.
    if (ready > 0 && !awake_) {
      awake_ = true;  // the first round of a wake-up
      wokeAt_ = Clock::now();
    }
    if (ready == 0) {
      awake_ = false;
      const Clock::time_point until = restEnd();
      const Clock::time_point began = Clock::now();
      if (began < until) {
        // Rounded up, since poll takes whole milliseconds and a shorter wait would end before
        // `until`.
        auto restMs = std::chrono::ceil<std::chrono::milliseconds>(until - began).count();
        // A timer due earlier cuts the rest short; -1 means there is none.
        if (timeout >= 0) restMs = std::min<long long>(restMs, timeout);
        rest(hold, static_cast<int>(restMs));
        if (quit_) return false;
        // Timers fall due during the rest as during a poll; a hurry ends both.
        timeout = hurried_ ? 0 : timerTimeout();
      }
      // After the rest this may block until something arrives, so wokeAt_ is taken afterwards and
      // the next rest counts from then.
      ready = pollDescriptors(hold, timeout);
      awake_ = true;
      wokeAt_ = Clock::now();
    }
  } else {
    ready = pollDescriptors(hold, timeout);
    // A zero timeout did not sleep and starts no new wake-up. Keeping this current while unpaced
    // gives a later pace() a valid starting point for its first rest.
    if (timeout != 0) wokeAt_ = Clock::now();
  }
  if (quit_) return false;

  dispatchTimers();
  if (quit_) return false;
  if (ready > 0) dispatchDescriptors();
  if (quit_) return false;
  if (afterDispatch_) afterDispatch_();
  return !quit_;
}

// Picks the first slot at least half a period after waking. With a period of 100 ms and a phase of
// 20 ms, waking at 1030 gives 1030 + 50 - 20 = 1060, rounded up to 11 turns, so 1120. Waking at
// 1080 gives 1110, hence 12 turns and 1220, since 1120 would be only 40 ms away.
EventLoop::Clock::time_point EventLoop::restEnd() const {
  const Clock::duration earliest = (wokeAt_ + pace_ / 2).time_since_epoch() - phase_;
  const auto turns = (earliest + pace_ - Clock::duration(1)) / pace_;  // rounded up
  return Clock::time_point(turns * pace_ + phase_);
}

bool EventLoop::dispatchDeferred() {
  // A deferred event may enable others (or itself again); a few rounds take in
  // what one packet sets off without ever spinning here.
  for (int round = 0; round < 4; ++round) {
    bool any = false;
    // By index: a callback may add events (they run from the next round on).
    const size_t count = defers_.size();
    for (size_t i = 0; i < count && !quit_; ++i) {
      // The event lives on the heap, so this pointer survives a callback that grows the vector.
      DeferEvent* e = defers_[i].get();
      if (e->dead || !e->enabled) continue;
      any = true;
      e->callback(&api_, reinterpret_cast<pa_defer_event*>(e), e->userdata);
    }
    if (!any || quit_) return false;
  }
  // Events still enabled after four rounds make iterate() poll without blocking, so descriptors
  // and timers get their turn before the next pass.
  return std::any_of(defers_.begin(), defers_.end(),
                     [](const auto& e) { return !e->dead && e->enabled; });
}

int EventLoop::timerTimeout() const {
  int64_t first = -1;
  for (const auto& e : timers_) {
    if (e->dead || !e->enabled) continue;
    if (first < 0 || e->dueUs < first) first = e->dueUs;
  }
  if (first < 0) return -1;
  const int64_t wait = first - monotonicNowUs();
  if (wait <= 0) return 0;
  // Rounded up: 1500 us gives 2 ms, where 1 ms would wake the thread before the timer is due. The
  // cap keeps the result within an int; a longer wait simply takes another round.
  return static_cast<int>(std::min<int64_t>((wait + 999) / 1000, 1 << 30));
}

void EventLoop::dispatchTimers() {
  if (timers_.empty()) return;
  // One clock reading and a fixed count bound the pass: timers added by a callback wait for the
  // next round.
  const int64_t now = monotonicNowUs();
  const size_t count = timers_.size();
  for (size_t i = 0; i < count && !quit_; ++i) {
    TimeEvent* e = timers_[i].get();
    if (e->dead || !e->enabled || e->dueUs > now) continue;
    // Cleared before the callback, so a timeRestart() made inside it is not undone.
    e->enabled = false;  // a timer fires once, until restarted
    e->callback(&api_, reinterpret_cast<pa_time_event*>(e), &e->when, e->userdata);
  }
}

int EventLoop::pollDescriptors(std::unique_lock<std::mutex>& hold, int timeout) {
  pollfds_.clear();
  polled_.clear();
  for (const auto& e : ios_) {
    if (e->dead) continue;
    pollfds_.push_back({e->fd, pollEvents(e->events), 0});
    polled_.push_back(e.get());
  }
  pollfds_.push_back({wakeFd_.get(), POLLIN, 0});
  polling_ = true;
  hold.unlock();
  int ready = ::poll(pollfds_.data(), pollfds_.size(), timeout);
  hold.lock();
  polling_ = false;
  if (ready < 0) return 0;  // EINTR and the like: the next round polls again
  if (pollfds_.back().revents != 0) {
    uint64_t count;
    while (::read(wakeFd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    wakePending_ = false;
    --ready;
  }
  return ready;
}

void EventLoop::rest(std::unique_lock<std::mutex>& hold, int timeout) {
  pollfd wakeUp{wakeFd_.get(), POLLIN, 0};
  polling_ = true;
  hold.unlock();
  int ready = ::poll(&wakeUp, 1, timeout);
  hold.lock();
  polling_ = false;
  if (ready > 0) {
    uint64_t count;
    while (::read(wakeFd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    wakePending_ = false;
  }
}

void EventLoop::dispatchDescriptors() {
  for (size_t i = 0; i + 1 < pollfds_.size() && !quit_; ++i) {
    IoEvent* e = polled_[i];
    // An event freed, or changed to want other things, by an earlier callback
    // of this round waits for the next poll.
    const short wanted = static_cast<short>(pollEvents(e->events) | POLLERR | POLLHUP | POLLNVAL);
    // Filtered by what the event wants now: if a callback has since dropped output, a ready
    // POLLOUT is ignored. Errors and hang-ups pass regardless, as poll reports them unasked.
    const short revents = static_cast<short>(pollfds_[i].revents & wanted);
    if (e->dead || revents == 0) continue;
    e->callback(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, ioFlags(revents), e->userdata);
  }
}

void EventLoop::sweep() {
  // A destroy callback may free other events: until none is left dead.
  while (someDead_) {
    // Cleared before the passes, so a free made by a destroy callback sets it again and brings
    // another round.
    someDead_ = false;
    sweepDead(ios_, [this](IoEvent* e) {
      if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_io_event*>(e), e->userdata);
    });
    sweepDead(timers_, [this](TimeEvent* e) {
      if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_time_event*>(e), e->userdata);
    });
    sweepDead(defers_, [this](DeferEvent* e) {
      if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_defer_event*>(e), e->userdata);
    });
  }
}

pa_io_event* EventLoop::ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                              pa_io_event_cb_t callback, void* userdata) {
  auto* loop = static_cast<EventLoop*>(api->userdata);
  // Held by unique_ptr, so the address handed out as the handle stays valid when the vector grows.
  loop->ios_.push_back(std::make_unique<IoEvent>(IoEvent{loop, fd, events, callback, userdata}));
  // A poll in progress does not include the new descriptor; waking makes the loop rebuild its set.
  loop->wake();
  return reinterpret_cast<pa_io_event*>(loop->ios_.back().get());
}

void EventLoop::ioEnable(pa_io_event* event, pa_io_event_flags_t events) {
  auto* e = reinterpret_cast<IoEvent*>(event);
  // An unchanged mask needs no wake-up.
  if (e->events == events) return;
  e->events = events;
  e->loop->wake();
}

template <class Event>
void EventLoop::release(Event* e) {
  e->dead = true;
  e->loop->someDead_ = true;
  e->loop->wake();
}

void EventLoop::ioFree(pa_io_event* event) { release(reinterpret_cast<IoEvent*>(event)); }

void EventLoop::ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t callback) {
  reinterpret_cast<IoEvent*>(event)->destroy = callback;
}

pa_time_event* EventLoop::timeNew(pa_mainloop_api* api, const struct timeval* when,
                                  pa_time_event_cb_t callback, void* userdata) {
  auto* loop = static_cast<EventLoop*>(api->userdata);
  // A null time registers a disabled timer that waits for timeRestart().
  TimeEvent e{loop, when != nullptr, {}, 0, callback, userdata};
  if (when) {
    e.when = *when;
    e.dueUs = monotonicUs(*when);
  }
  loop->timers_.push_back(std::make_unique<TimeEvent>(e));
  loop->wake();
  return reinterpret_cast<pa_time_event*>(loop->timers_.back().get());
}

void EventLoop::timeRestart(pa_time_event* event, const struct timeval* when) {
  auto* e = reinterpret_cast<TimeEvent*>(event);
  // A null time disarms the timer; its old due time is then ignored.
  e->enabled = when != nullptr;
  if (when) {
    e->when = *when;
    e->dueUs = monotonicUs(*when);
  }
  // Makes a poll in progress return, so that its timeout is computed anew.
  e->loop->wake();
}

void EventLoop::timeFree(pa_time_event* event) { release(reinterpret_cast<TimeEvent*>(event)); }

void EventLoop::timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t callback) {
  reinterpret_cast<TimeEvent*>(event)->destroy = callback;
}

pa_defer_event* EventLoop::deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                    void* userdata) {
  auto* loop = static_cast<EventLoop*>(api->userdata);
  // Starts enabled, so it runs without a call to deferEnable().
  loop->defers_.push_back(std::make_unique<DeferEvent>(DeferEvent{loop, true, callback, userdata}));
  loop->wake();
  return reinterpret_cast<pa_defer_event*>(loop->defers_.back().get());
}

void EventLoop::deferEnable(pa_defer_event* event, int enable) {
  auto* e = reinterpret_cast<DeferEvent*>(event);
  e->enabled = enable != 0;
  if (e->enabled) e->loop->wake();  // from the loop's own thread: runs this round, no wake-up
}

void EventLoop::deferFree(pa_defer_event* event) { release(reinterpret_cast<DeferEvent*>(event)); }

void EventLoop::deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t callback) {
  reinterpret_cast<DeferEvent*>(event)->destroy = callback;
}

void EventLoop::quit(pa_mainloop_api* api, int) {
  auto* loop = static_cast<EventLoop*>(api->userdata);
  // Nothing resets this flag, so a loop that has quit stays ended. The return value libpulse
  // passes is ignored.
  loop->quit_ = true;
  loop->wake();
}

}  // namespace tolve

// The main loop that serves libpulse on the capture sources' threads, driven
// through libpulse's own main loop interface as libpulse drives it.

#include "platform/pulse/event_loop.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace tolve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the callbacks saw; touched only on the loop's thread or under its lock.
struct Seen {
  std::vector<std::string> calls;
  std::vector<std::string> threads;
  int reads = 0;
};

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int in() const { return fds_[0]; }
  void put() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  // Reads everything waiting; how many bytes.
  int take() {
    char buffer[256];
    const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    return n > 0 ? static_cast<int>(n) : 0;
  }

 private:
  int fds_[2];
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(loop.api(), nullptr); }

  // Waits (lock released) until `done()` holds or a second passed.
  template <class Pred>
  bool await(Pred done) {
    const auto deadline = Clock::now() + 1s;
    loop.lock();
    while (!done() && Clock::now() < deadline) loop.waitUntil(Clock::now() + 5ms);
    const bool ok = done();
    loop.unlock();
    return ok;
  }

  // What the loop's callbacks touch is declared first, so it outlives the loop,
  // whose destructor stops the thread.
  Seen seen;
  EventLoop loop{"test-loop"};
};

void onReadable(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t flags, void* data) {
  auto* seen = static_cast<Seen*>(data);
  char buffer[256];
  if ((flags & PA_IO_EVENT_INPUT) && ::read(fd, buffer, sizeof buffer) > 0) ++seen->reads;
  seen->calls.push_back("io");
  seen->threads.push_back(threadName());
}

TEST_F(EventLoopTest, AReadyDescriptorRunsItsCallbackOnTheLoopsThread) {
  Pipe pipe;
  ASSERT_TRUE(loop.start());
  loop.lock();
  loop.api()->io_new(loop.api(), pipe.in(), PA_IO_EVENT_INPUT, &onReadable, &seen);
  loop.unlock();  // the loop waits in poll: the new descriptor must wake it
  pipe.put();
  EXPECT_TRUE(await([&] { return seen.reads == 1; }));
  loop.lock();
  EXPECT_EQ(seen.threads, std::vector<std::string>{"test-loop"});
  loop.unlock();
  loop.stop();  // before the pipe closes under the loop's poll
}

TEST_F(EventLoopTest, TimersOnEitherClockFireOnceWhenDue) {
  struct Timer {
    Seen* seen;
    const char* name;
    Clock::time_point due;
    Clock::time_point fired;
  };
  auto fire = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* timer = static_cast<Timer*>(data);
    timer->fired = Clock::now();
    timer->seen->calls.push_back(timer->name);
  };
  const auto began = Clock::now();
  Timer monotonic{&seen, "monotonic", began + 60ms, {}};
  Timer wall{&seen, "wall", began + 30ms, {}};
  // libpulse marks a monotonic time with bit 30 of tv_usec.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long at = now.tv_sec * 1000000LL + now.tv_nsec / 1000 + 60000;
  struct timeval monotonicAt = {static_cast<time_t>(at / 1000000),
                                static_cast<suseconds_t>((at % 1000000) | (1L << 30))};
  struct timeval wallAt {};
  gettimeofday(&wallAt, nullptr);
  wallAt.tv_usec += 30000;
  if (wallAt.tv_usec >= 1000000) {
    wallAt.tv_sec += 1;
    wallAt.tv_usec -= 1000000;
  }
  ASSERT_TRUE(loop.start());
  loop.lock();
  loop.api()->time_new(loop.api(), &monotonicAt, fire, &monotonic);
  loop.api()->time_new(loop.api(), &wallAt, fire, &wall);
  loop.unlock();
  EXPECT_TRUE(await([&] { return seen.calls.size() == 2; }));
  std::this_thread::sleep_for(50ms);
  loop.lock();
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"wall", "monotonic"}));
  EXPECT_GE(wall.fired, wall.due - 1ms);
  EXPECT_GE(monotonic.fired, monotonic.due - 1ms);
  loop.unlock();
}

TEST_F(EventLoopTest, DeferredEventsRunUntilDisabledAndFreedEventsAreDestroyedOnce) {
  struct Counter {
    int runs = 0;
    int destroyed = 0;
  } counter;
  auto run = [](pa_mainloop_api* api, pa_defer_event* e, void* data) {
    auto* c = static_cast<Counter*>(data);
    if (++c->runs % 3 == 0) api->defer_enable(e, 0);
  };
  auto destroy = [](pa_mainloop_api*, pa_defer_event*, void* data) {
    ++static_cast<Counter*>(data)->destroyed;
  };
  ASSERT_TRUE(loop.start());
  loop.lock();
  pa_defer_event* e = loop.api()->defer_new(loop.api(), run, &counter);  // enabled when made
  loop.api()->defer_set_destroy(e, destroy);
  loop.unlock();
  EXPECT_TRUE(await([&] { return counter.runs == 3; }));
  std::this_thread::sleep_for(30ms);
  loop.lock();
  EXPECT_EQ(counter.runs, 3);
  loop.api()->defer_enable(e, 1);  // from another thread: wakes the loop
  loop.unlock();
  EXPECT_TRUE(await([&] { return counter.runs == 6; }));
  loop.lock();
  loop.api()->defer_free(e);
  loop.unlock();
  EXPECT_TRUE(await([&] { return counter.destroyed == 1; }));
  loop.stop();
  EXPECT_EQ(counter.runs, 6);
  EXPECT_EQ(counter.destroyed, 1);
}

// A source that sends a byte every 5 ms: unpaced, the loop wakes for nearly every
// one; paced at 100 ms, a wake-up takes in all that came since the last.
TEST_F(EventLoopTest, PacedTheLoopWakesAtMostOncePerPeriod) {
  Pipe pipe;
  int wakes = 0;
  loop.lock();
  loop.api()->io_new(loop.api(), pipe.in(), PA_IO_EVENT_INPUT, &onReadable, &seen);
  loop.afterDispatch([&] {
    if (seen.reads > 0) ++wakes;
    seen.reads = 0;
  });
  loop.pace(100ms);
  loop.unlock();
  ASSERT_TRUE(loop.start());
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      pipe.put();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(520ms);
  loop.lock();
  const int pacedWakes = wakes;
  loop.pace(0ms);
  wakes = 0;
  loop.unlock();
  std::this_thread::sleep_for(500ms);
  loop.lock();
  const int unpacedWakes = wakes;
  loop.unlock();
  sending = false;
  sender.join();
  loop.stop();  // before the pipe and `wakes` go
  EXPECT_GE(pacedWakes, 2);
  EXPECT_LE(pacedWakes, 7);
  EXPECT_GT(unpacedWakes, 20);
}

// Two loops paced alike with phases half a period apart take turns: between
// two wake-ups of one comes one of the other.
TEST(EventLoopTurns, LoopsWithDifferentPhasesTakeTurns) {
  struct Side {
    explicit Side(const char* name) : loop(name) {}
    EventLoop loop;
    Pipe pipe;
    Seen seen;
  };
  // Before the loops, which are stopped before these go, however the test ends.
  std::mutex wakesLock;
  std::vector<std::pair<Clock::time_point, char>> wakes;
  Side a("turn-a");
  Side b("turn-b");
  for (auto [each, eachName, phase] : {std::tuple{&a, 'a', 0ms}, std::tuple{&b, 'b', 100ms}}) {
    Side* side = each;  // clang 14 cannot capture structured bindings
    const char name = eachName;
    side->loop.lock();
    side->loop.api()->io_new(side->loop.api(), side->pipe.in(), PA_IO_EVENT_INPUT, &onReadable,
                             &side->seen);
    side->loop.afterDispatch([&, side, name] {
      if (side->seen.reads == 0) return;
      side->seen.reads = 0;
      std::lock_guard<std::mutex> hold(wakesLock);
      wakes.emplace_back(Clock::now(), name);
    });
    side->loop.pace(200ms, phase);
    side->loop.unlock();
    ASSERT_TRUE(side->loop.start());
  }
  std::atomic<bool> sending{true};
  std::vector<Clock::time_point> stalls;  // the sender's, each when it went on
  std::thread sender([&] {
    Clock::time_point last = Clock::now();
    while (sending) {
      a.pipe.put();
      b.pipe.put();
      std::this_thread::sleep_for(5ms);
      const Clock::time_point now = Clock::now();
      if (now - last > 50ms) stalls.push_back(now);
      last = now;
    }
  });
  std::this_thread::sleep_for(1300ms);
  sending = false;
  sender.join();
  a.loop.stop();
  b.loop.stop();

  std::lock_guard<std::mutex> hold(wakesLock);
  // A wake-up takes in all that is waiting, which can take more than one round
  // when the thread is held up while the sender goes on: rounds of one loop
  // closer than a quarter period are the same wake-up.
  std::vector<std::pair<Clock::time_point, char>> wakeUps;
  for (const auto& w : wakes) {
    if (!wakeUps.empty() && wakeUps.back().second == w.second &&
        w.first - wakeUps.back().first < 50ms) {
      continue;
    }
    wakeUps.push_back(w);
  }
  ASSERT_GE(wakeUps.size(), 8u);
  std::string order;
  std::string times;
  for (size_t i = 2; i < wakeUps.size(); ++i) {  // after each one's first
    order += wakeUps[i].second;
    times += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      wakeUps[i].first - wakeUps[0].first)
                                      .count());
  }
  // A sender held up on a busy machine leaves both loops waiting for data, and
  // then they wake at the same moment in either order: no turns to check there.
  const auto stalledBetween = [&](Clock::time_point from, Clock::time_point to) {
    for (Clock::time_point at : stalls) {
      if (at >= from && at <= to) return true;
    }
    return false;
  };
  for (size_t i = 1; i < order.size(); ++i) {
    if (stalledBetween(wakeUps[i].first, wakeUps[i + 2].first)) continue;  // order starts at 2
    EXPECT_NE(order[i], order[i - 1]) << "wake-ups in the order " << order << ", at (ms)" << times;
  }
}

TEST_F(EventLoopTest, HurryEndsTheRestAndStopEndsTheThread) {
  Pipe pipe;
  loop.lock();
  loop.api()->io_new(loop.api(), pipe.in(), PA_IO_EVENT_INPUT, &onReadable, &seen);
  loop.pace(10s);
  loop.unlock();
  ASSERT_TRUE(loop.start());
  pipe.put();
  EXPECT_TRUE(await([&] { return seen.reads == 1; }));  // the first wake-up
  pipe.put();
  std::this_thread::sleep_for(50ms);
  loop.lock();
  EXPECT_EQ(seen.reads, 1);  // resting
  loop.hurry();
  loop.unlock();
  EXPECT_TRUE(await([&] { return seen.reads == 2; }));
  const auto began = Clock::now();
  loop.stop();
  EXPECT_LT(Clock::now() - began, 1s);
  loop.lock();
  EXPECT_FALSE(loop.running());
  loop.unlock();
}

}  // namespace
}  // namespace tolve

// The queue of calendars whose backend died: each reopened on the revival thread, a
// write's wait bounded, a second death while reopening not lost.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/eds/revival.h"

namespace tolve::eds {
namespace {

using namespace std::chrono_literals;

// A revive step that logs the calendars it is given and holds each open until let go.
class HeldRevive {
 public:
  void operator()(const std::string& source) {
    std::unique_lock<std::mutex> hold(lock_);
    log_.push_back(source);
    changed_.notify_all();
    changed_.wait(hold, [&] { return released_ > 0; });
    --released_;
  }
  // Lets one revive step (running or to come) return.
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    ++released_;
    changed_.notify_all();
  }
  // Waits until `count` steps have started; their calendars in order.
  std::vector<std::string> started(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, 5s, [&] { return log_.size() >= count; });
    return log_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  int released_ = 0;
};

struct RevivalTest : ::testing::Test {
  HeldRevive revive;
  Revival revival{[this](const std::string& source) { revive(source); }};
  void TearDown() override {
    for (int i = 0; i < 4; ++i) revive.release();  // whatever is held, so stop() can end
  }
};

TEST_F(RevivalTest, ADeadCalendarIsPendingUntilItsReviveReturns) {
  EXPECT_FALSE(revival.pending("a"));
  revival.died("a");
  EXPECT_TRUE(revival.pending("a"));
  EXPECT_EQ(revive.started(1), std::vector<std::string>{"a"});
  EXPECT_FALSE(revival.await({"a"}, 50ms));
  EXPECT_TRUE(revival.await({"b", ""}, 0ms)) << "another calendar's write does not wait";
  revive.release();
  EXPECT_TRUE(revival.await({"a"}, 5s));
  EXPECT_FALSE(revival.pending("a"));
}

TEST_F(RevivalTest, DeathsAreReopenedOneAfterAnotherAndOnceWhileQueued) {
  revival.died("a");
  EXPECT_EQ(revive.started(1), std::vector<std::string>{"a"});
  revival.died("b");
  revival.died("b");
  revive.release();
  EXPECT_EQ(revive.started(2), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(revival.await({"a"}, 5s));
  EXPECT_TRUE(revival.pending("b"));
  revive.release();
  EXPECT_TRUE(revival.await({"a", "b"}, 5s));
  EXPECT_EQ(revive.started(3).size(), 2u) << "a death already queued is not reopened twice";
}

// The new client can die too (the factory crashed again while it started): the
// calendar is reopened once more, and stays pending until then.
TEST_F(RevivalTest, ADeathWhileReopeningReopensAgain) {
  revival.died("a");
  EXPECT_EQ(revive.started(1), std::vector<std::string>{"a"});
  revival.died("a");
  revive.release();
  EXPECT_EQ(revive.started(2), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(revival.pending("a"));
  revive.release();
  EXPECT_TRUE(revival.await({"a"}, 5s));
}

TEST_F(RevivalTest, StopEndsAfterTheCalendarBeingReopenedAndIgnoresTheRest) {
  revival.died("a");
  revival.died("b");
  EXPECT_EQ(revive.started(1), std::vector<std::string>{"a"});
  std::thread stopper([&] { revival.stop(); });
  while (!revival.stopping()) std::this_thread::sleep_for(1ms);
  revive.release();
  stopper.join();
  EXPECT_EQ(revive.started(1), std::vector<std::string>{"a"});
  EXPECT_TRUE(revival.await({"a", "b"}, 0ms)) << "nobody waits for a calendar that will not be reopened";
  revival.died("c");
  EXPECT_FALSE(revival.pending("c"));
}

}  // namespace
}  // namespace tolve::eds

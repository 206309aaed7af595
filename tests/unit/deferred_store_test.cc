// A store that arrives after start-up: the access word from the cheap check until
// then, every other call waiting for it, and an empty store that says why when it
// cannot be had.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "calendar/deferred_store.h"
#include "fakes/fake_calendar_store.h"

namespace tolve {
namespace {

using namespace std::chrono_literals;

// The cheap check and the real store give different answers on purpose, so each result shows which
// one was asked. The count staying at 1 proves the check is not run again after arrival.
TEST(DeferredStore, AnswersTheAccessWordFromTheCheapCheckUntilTheStoreArrives) {
  FakeCalendarStore real;
  real.status = AccessStatus::denied;
  int checks = 0;
  DeferredStore store([&] {
    ++checks;
    return AccessStatus::fullAccess;
  });
  EXPECT_EQ(store.authorizationStatus(), AccessStatus::fullAccess);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(real.calls(), std::vector<std::string>{});
  store.arrive(&real, "");
  EXPECT_EQ(store.authorizationStatus(), AccessStatus::denied);
  EXPECT_EQ(checks, 1);
}

TEST(DeferredStore, CallsWaitForTheStoreAndSubscriptionsAreHandedOn) {
  FakeCalendarStore real;
  Calendar a;
  a.identifier = "a";
  a.title = "A";
  real.calendarList = {a};
  DeferredStore store([] { return AccessStatus::fullAccess; });
  int notices = 0;
  store.subscribe([&] { ++notices; });
  // The async policy forces a real thread. A deferred task would not start until get(), and
  // wait_for would report deferred instead of timeout.
  std::future<std::vector<Calendar>> listed = std::async(std::launch::async, [&] { return store.calendars(); });
  EXPECT_EQ(listed.wait_for(100ms), std::future_status::timeout);
  store.arrive(&real, "");
  ASSERT_EQ(listed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(listed.get().size(), 1u);
  real.notifyChange();
  EXPECT_EQ(notices, 1);
  // This one subscribes after arrival and adds 10, so the total tells the callbacks apart: 1 from
  // the first notice, then 1 + 10 from the second makes 12. Losing the early subscription would
  // leave 10.
  store.subscribe([&] { notices += 10; });
  real.notifyChange();
  EXPECT_EQ(notices, 12);
}

TEST(DeferredStore, AStoreThatCannotBeHadIsEmptyAndSaysWhy) {
  // The check grants full access, yet once a null store has arrived the status is notDetermined:
  // the check's word no longer counts.
  DeferredStore store([] { return AccessStatus::fullAccess; });
  store.arrive(nullptr, "cannot load tolve-eds.so");
  EXPECT_EQ(store.authorizationStatus(), AccessStatus::notDetermined);
  EXPECT_EQ(store.calendars().size(), 0u);
  EXPECT_EQ(store.events(0, 1e9, std::nullopt).size(), 0u);
  EXPECT_EQ(store.eventWithIdentifier("a/b"), std::nullopt);
  Event event;
  EXPECT_EQ(store.saveEvent(event, Span::thisEvent), "cannot load tolve-eds.so");
  EXPECT_EQ(store.removeEvent(event, Span::futureEvents), "cannot load tolve-eds.so");
  std::promise<std::pair<bool, std::optional<tolve::Error>>> answered;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  store.requestFullAccess([&](bool granted, std::optional<tolve::Error> error) {
    // Set before the promise is fulfilled, so the test thread, which reads it only after get()
    // returns, sees the final value.
    elsewhere = std::this_thread::get_id() != caller;
    answered.set_value({granted, error});
  });
  // Waits for the callback, which holds references to this test's locals and runs on another
  // thread.
  auto [granted, error] = answered.get_future().get();
  EXPECT_FALSE(granted);
  EXPECT_EQ(error, "cannot load tolve-eds.so");
  EXPECT_TRUE(elsewhere);
}

}  // namespace
}  // namespace tolve

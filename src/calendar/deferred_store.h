#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/store.h"

namespace tolve {

// A calendar store whose real implementation arrives after start-up (a module loaded
// after "ready"). Until it arrives, the access word comes from a cheap check and
// every other call waits for it; subscriptions are handed on when it comes. When it
// cannot be had, the store is empty: reads give nothing, writes and access requests
// are refused with the reason.
class DeferredStore : public CalendarStore {
 public:
  // `earlyStatus` answers authorizationStatus() until the store arrives; it is called
  // on the calling thread and must be cheap.
  explicit DeferredStore(std::function<AccessStatus()> earlyStatus);
  ~DeferredStore() override;

  // Hands over the real store (alive until the process ends), or null and the reason
  // there is none. Called once, on any thread.
  void arrive(CalendarStore* real, std::string error);

  AccessStatus authorizationStatus() override;
  void requestFullAccess(
      std::function<void(bool granted, std::optional<std::string> error)> done) override;
  void reset() override;
  std::vector<Calendar> calendars() override;
  std::optional<Calendar> calendarWithIdentifier(const std::string& identifier) override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::vector<Event> events(Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) override;
  std::optional<std::string> eachOccurrence(Instant start, Instant end,
                                            const std::optional<std::vector<std::string>>& calendars, int rounds,
                                            const std::function<bool(int round, const Occurrence&)>& visit) override;
  std::optional<Event> eventWithIdentifier(const std::string& identifier) override;
  bool settleFor(const std::string& identifier, std::optional<std::string>& refusal) override;
  std::vector<Event> detachedOccurrences(const std::string& identifier) override;
  std::optional<std::string> saveEvent(Event& event, Span span) override;
  std::optional<std::string> removeEvent(const Event& event, Span span) override;
  void subscribe(std::function<void()> onChange) override;

 private:
  // The real store once it has arrived (null when it could not be had); waits for it.
  CalendarStore* awaitReal();

  const std::function<AccessStatus()> earlyStatus_;

  std::mutex lock_;
  std::condition_variable arrived_;
  bool settled_ = false;                             // guarded by lock_
  CalendarStore* real_ = nullptr;                    // guarded by lock_; set once
  std::string error_;                                // guarded by lock_: why real_ is null
  std::vector<std::function<void()>> subscribers_;   // guarded by lock_: until arrival
  std::vector<std::thread> refusals_;                // guarded by lock_: access replies
};

}  // namespace tolve

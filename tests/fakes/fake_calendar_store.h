#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/store.h"

namespace tolve {

// An in-memory calendar store that logs every call, so tests can assert on the order
// of a command's steps. Configure the public fields before use; any step can be made
// to fail. Thread-safe.
class FakeCalendarStore : public CalendarStore {
 public:
  ~FakeCalendarStore() override;  // joins the access completions

  AccessStatus status = AccessStatus::notDetermined;
  // The access request's answer; `status` becomes `statusAfterAccess` before `done`.
  bool grant = true;
  std::optional<std::string> accessError;
  AccessStatus statusAfterAccess = AccessStatus::fullAccess;

  std::vector<Calendar> calendarList;          // calendars(), in this order
  std::optional<std::string> defaultCalendar;  // identifier of an entry of calendarList
  // events() returns those that overlap the range and are in the named calendars,
  // in this order; eventWithIdentifier() answers from `byIdentifier`.
  std::vector<Event> entries;
  std::map<std::string, Event> byIdentifier;
  std::map<std::string, std::vector<Event>> detached;  // detachedOccurrences(), by identifier
  std::optional<std::string> queryRefusal;  // eachOccurrence refuses with this text (after logging as events)
  std::optional<std::string> saveError;    // saveEvent refuses with this text
  std::optional<std::string> removeError;  // removeEvent refuses with this text
  // settleFor() refuses with this text, or moves the event from `settled` to
  // `byIdentifier` (found once the store has read its file anew).
  std::optional<std::string> settleRefusal;
  std::map<std::string, Event> settled;

  AccessStatus authorizationStatus() override;
  void requestFullAccess(std::function<void(bool, std::optional<std::string>)> done) override;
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
  std::vector<Event> detachedOccurrences(const std::string& identifier) override;
  bool settleFor(const std::string& identifier, std::optional<std::string>& refusal) override;
  // Records the event as handed over; a new event (empty identifier) is named "new-<n>".
  std::optional<std::string> saveEvent(Event& event, Span span) override;
  std::optional<std::string> removeEvent(const Event& event, Span span) override;
  void subscribe(std::function<void()> onChange) override;

  // Every call so far, oldest first, as text: "calendars", "events 1 2 [a,b]" (the
  // list is "all" when absent), "eventWithIdentifier x", "detachedOccurrences x", "settleFor x", "calendarWithIdentifier x",
  // "defaultCalendarForNewEvents", "saveEvent <span>", "removeEvent <span>", "reset",
  // "authorizationStatus", "requestFullAccess", "subscribe".
  std::vector<std::string> calls() const;
  std::vector<std::pair<Event, Span>> saved() const;
  std::vector<std::pair<Event, Span>> removed() const;
  // Runs every subscriber, as a change of the store's data would.
  void notifyChange();
  // Waits for every access completion started so far.
  void join();

 private:
  void log(std::string call);

  mutable std::mutex lock_;  // guards everything below and the configuration fields
  std::vector<std::string> calls_;
  std::vector<std::pair<Event, Span>> saved_;
  std::vector<std::pair<Event, Span>> removed_;
  std::vector<std::function<void()>> subscribers_;
  std::vector<std::thread> completions_;
  int created_ = 0;
};

}  // namespace tolve

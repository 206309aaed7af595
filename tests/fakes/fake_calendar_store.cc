/*
 * Answers calendar calls from fields a test fills in and keeps a text log of them. One mutex
 * guards the configuration, the log and the records; it is not recursive, so code that holds it
 * must not call another method that locks. Saves and removals are recorded but leave `entries` as
 * they were. Access requests are answered on threads of their own, held until join(), and
 * callbacks to the test run with the mutex released so that they can call the store again.
 */
#include "fakes/fake_calendar_store.h"

#include <algorithm>
#include <sstream>

namespace tolve {

// The completion threads use this object, and destroying a std::thread that was not joined ends
// the program.
FakeCalendarStore::~FakeCalendarStore() { join(); }

// The caller must hold lock_.
void FakeCalendarStore::log(std::string call) { calls_.push_back(std::move(call)); }

AccessStatus FakeCalendarStore::authorizationStatus() {
  std::lock_guard<std::mutex> hold(lock_);
  log("authorizationStatus");
  return status;
}

void FakeCalendarStore::requestFullAccess(std::function<void(bool, std::optional<std::string>)> done) {
  std::lock_guard<std::mutex> hold(lock_);
  log("requestFullAccess");
  // The new thread first needs lock_, which this method holds until it returns, so `done` cannot
  // run before the request is logged and its thread stored.
  completions_.emplace_back([this, done = std::move(done)] {
    bool granted;
    std::optional<std::string> error;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The answer is read when the request completes, not when it is made, and copied so that
      // `done` can run without the lock. `done` must not call join(), which would have this thread
      // wait for itself.
      status = statusAfterAccess;
      granted = grant;
      error = accessError;
    }
    done(granted, error);
  });
}

void FakeCalendarStore::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  log("reset");
}

std::vector<Calendar> FakeCalendarStore::calendars() {
  std::lock_guard<std::mutex> hold(lock_);
  log("calendars");
  return calendarList;
}

std::optional<Calendar> FakeCalendarStore::calendarWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  log("calendarWithIdentifier " + identifier);
  for (const Calendar& c : calendarList)
    if (c.identifier == identifier) return c;
  return std::nullopt;
}

// Gives nothing when no default is set or when it names no calendar in the list.
std::optional<Calendar> FakeCalendarStore::defaultCalendarForNewEvents() {
  std::lock_guard<std::mutex> hold(lock_);
  log("defaultCalendarForNewEvents");
  for (const Calendar& c : calendarList)
    if (defaultCalendar && c.identifier == *defaultCalendar) return c;
  return std::nullopt;
}

std::optional<std::string> FakeCalendarStore::eachOccurrence(Instant start, Instant end,
                                                        const std::optional<std::vector<std::string>>& calendars,
                                                        int rounds,
                                                        const std::function<bool(int round, const Occurrence&)>& visit) {
  std::optional<std::string> refusal;
  {
    // The lock is held just for this copy, because events() below takes it again.
    std::lock_guard<std::mutex> hold(lock_);
    refusal = queryRefusal;
  }
  if (!refusal) return CalendarStore::eachOccurrence(start, end, calendars, rounds, visit);
  // Called only for its log line. The events are dropped and `visit` is not called.
  events(start, end, calendars);
  return refusal;
}

std::vector<Event> FakeCalendarStore::events(Instant start, Instant end,
                                             const std::optional<std::vector<std::string>>& calendars) {
  std::lock_guard<std::mutex> hold(lock_);
  std::ostringstream call;
  // Enough digits for a double to be told from its neighbours. With the default of six, 1740996000
  // would be logged as 1.741e+09.
  call.precision(17);
  call << "events " << start << " " << end << " ";
  // An absent list means every calendar, while an empty one is logged as "[]" and matches no
  // event.
  if (!calendars) {
    call << "all";
  } else {
    call << "[";
    for (size_t i = 0; i < calendars->size(); ++i) call << (i ? "," : "") << (*calendars)[i];
    call << "]";
  }
  log(call.str());
  std::vector<Event> out;
  for (const Event& e : entries) {
    if (calendars && std::find(calendars->begin(), calendars->end(), e.calendarIdentifier) == calendars->end())
      continue;
    const Instant s = e.start.value_or(0), f = e.end.value_or(s);
    // The range includes its start but not its end, and an event without length counts as a point.
    // For 10 to 20, an event from 5 to 10 is out, one at 10 is in and one at 20 is out.
    const bool overlaps = s == f ? start <= s && s < end : s < end && f > start;
    if (overlaps) out.push_back(e);
  }
  return out;
}

std::optional<Event> FakeCalendarStore::eventWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  log("eventWithIdentifier " + identifier);
  auto found = byIdentifier.find(identifier);
  if (found == byIdentifier.end()) return std::nullopt;
  return found->second;
}

bool FakeCalendarStore::settleFor(const std::string& identifier, std::optional<std::string>& refusal) {
  std::lock_guard<std::mutex> hold(lock_);
  log("settleFor " + identifier);
  if (settleRefusal) {
    refusal = settleRefusal;
    return false;
  }
  auto found = settled.find(identifier);
  // False with `refusal` untouched means there was nothing to settle, as opposed to a refusal. As
  // the entry is erased below, a second call for the same identifier also ends here.
  if (found == settled.end()) return false;
  byIdentifier[identifier] = found->second;
  settled.erase(found);
  return true;
}

std::vector<Event> FakeCalendarStore::detachedOccurrences(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  log("detachedOccurrences " + identifier);
  auto found = detached.find(identifier);
  return found == detached.end() ? std::vector<Event>{} : found->second;
}

std::optional<std::string> FakeCalendarStore::saveEvent(Event& event, Span span) {
  std::lock_guard<std::mutex> hold(lock_);
  log("saveEvent " + std::to_string(static_cast<int>(span)));
  // Recorded before the error check and before naming, so saved() also shows refused saves, and a
  // new event appears there with its empty identifier. The first name given out is "new-1".
  saved_.emplace_back(event, span);
  if (saveError) return saveError;
  if (event.identifier.empty()) event.identifier = "new-" + std::to_string(++created_);
  return std::nullopt;
}

std::optional<std::string> FakeCalendarStore::removeEvent(const Event& event, Span span) {
  std::lock_guard<std::mutex> hold(lock_);
  log("removeEvent " + std::to_string(static_cast<int>(span)));
  // Recorded even when `removeError` refuses the removal.
  removed_.emplace_back(event, span);
  return removeError;
}

void FakeCalendarStore::subscribe(std::function<void()> onChange) {
  std::lock_guard<std::mutex> hold(lock_);
  log("subscribe");
  subscribers_.push_back(std::move(onChange));
}

std::vector<std::string> FakeCalendarStore::calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::vector<std::pair<Event, Span>> FakeCalendarStore::saved() const {
  std::lock_guard<std::mutex> hold(lock_);
  return saved_;
}

std::vector<std::pair<Event, Span>> FakeCalendarStore::removed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return removed_;
}

void FakeCalendarStore::notifyChange() {
  std::vector<std::function<void()>> subscribers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Subscribers are called from a copy without the lock, so one may call the store or subscribe
    // another, which is then first notified by the next change.
    subscribers = subscribers_;
  }
  for (const auto& notify : subscribers) notify();
}

void FakeCalendarStore::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The threads are taken out under the lock but joined without it: a completion needs lock_ to
    // finish, so joining while holding it would never end.
    threads.swap(completions_);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace tolve

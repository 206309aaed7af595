/*
 * Forwards store calls to an object handed over later through arrive, with awaitReal as the gate
 * where callers block until then. One mutex guards the settled flag, the pointer, the reason for a
 * missing store and two lists: early subscriptions and the threads that deliver refused access
 * requests. Once arrive has flipped the flag, pointer and reason stay fixed. awaitReal drops the
 * mutex before its caller uses the pointer, so forwarded calls can run side by side.
 */
#include "calendar/deferred_store.h"

#include <utility>

namespace tolve {

DeferredStore::DeferredStore(std::function<AccessStatus()> earlyStatus) : earlyStatus_(std::move(earlyStatus)) {}

// Destroying a joinable std::thread ends the process, so the refusal threads are joined. This
// happens outside the lock, because a completion still running may call back into this object and
// need lock_.
DeferredStore::~DeferredStore() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    threads.swap(refusals_);
  }
  for (std::thread& t : threads) t.join();
}

void DeferredStore::arrive(CalendarStore* real, std::string error) {
  std::vector<std::function<void()>> subscribers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A second arrival is ignored, so real_ and error_ cannot change under callers that have read
    // them.
    if (settled_) return;
    real_ = real;
    error_ = error.empty() && !real ? "The calendar store cannot be loaded." : std::move(error);
    subscribers.swap(subscribers_);
    // Subscriptions made before arrival go on first: no notice from the real store
    // can come before they are in place, since nothing calls it yet.
    if (real_)
      for (auto& notify : subscribers) real_->subscribe(std::move(notify));
    settled_ = true;
  }
  arrived_.notify_all();
}

CalendarStore* DeferredStore::awaitReal() {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate lets a call after arrival through at once and covers spurious wake-ups.
  arrived_.wait(hold, [this] { return settled_; });
  return real_;
}

AccessStatus DeferredStore::authorizationStatus() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Runs with lock_ held, so earlyStatus_ must not call back into this object: the mutex is not
    // recursive.
    if (!settled_) return earlyStatus_();
  }
  CalendarStore* real = awaitReal();
  return real ? real->authorizationStatus() : AccessStatus::notDetermined;
}

void DeferredStore::requestFullAccess(std::function<void(bool, std::optional<std::string>)> done) {
  // `done` is moved from only when there is a real store, so the refusal below still has it whole.
  if (CalendarStore* real = awaitReal()) return real->requestFullAccess(std::move(done));
  std::lock_guard<std::mutex> hold(lock_);
  // The completion runs on another thread, as the real store's would.
  refusals_.emplace_back([done = std::move(done), error = error_] { done(false, error); });
}

void DeferredStore::reset() {
  if (CalendarStore* real = awaitReal()) real->reset();
}

std::vector<Calendar> DeferredStore::calendars() {
  if (CalendarStore* real = awaitReal()) return real->calendars();
  return {};
}

std::optional<Calendar> DeferredStore::calendarWithIdentifier(const std::string& identifier) {
  if (CalendarStore* real = awaitReal()) return real->calendarWithIdentifier(identifier);
  return std::nullopt;
}

std::optional<Calendar> DeferredStore::defaultCalendarForNewEvents() {
  if (CalendarStore* real = awaitReal()) return real->defaultCalendarForNewEvents();
  return std::nullopt;
}

std::vector<Event> DeferredStore::events(Instant start, Instant end,
                                         const std::optional<std::vector<std::string>>& calendars) {
  if (CalendarStore* real = awaitReal()) return real->events(start, end, calendars);
  return {};
}

std::optional<std::string> DeferredStore::eachOccurrence(Instant start, Instant end,
                                                        const std::optional<std::vector<std::string>>& calendars,
                                                        int rounds,
                                                        const std::function<bool(int round, const Occurrence&)>& visit) {
  if (CalendarStore* real = awaitReal()) return real->eachOccurrence(start, end, calendars, rounds, visit);
  return std::nullopt;
}

std::optional<Event> DeferredStore::eventWithIdentifier(const std::string& identifier) {
  if (CalendarStore* real = awaitReal()) return real->eventWithIdentifier(identifier);
  return std::nullopt;
}

bool DeferredStore::settleFor(const std::string& identifier, std::optional<std::string>& refusal) {
  if (CalendarStore* real = awaitReal()) return real->settleFor(identifier, refusal);
  return false;
}

std::vector<Event> DeferredStore::detachedOccurrences(const std::string& identifier) {
  if (CalendarStore* real = awaitReal()) return real->detachedOccurrences(identifier);
  return {};
}

std::optional<std::string> DeferredStore::saveEvent(Event& event, Span span) {
  if (CalendarStore* real = awaitReal()) return real->saveEvent(event, span);
  std::lock_guard<std::mutex> hold(lock_);
  // An empty optional would read as a successful save; arrive has made sure that the reason has
  // text.
  return error_;
}

std::optional<std::string> DeferredStore::removeEvent(const Event& event, Span span) {
  if (CalendarStore* real = awaitReal()) return real->removeEvent(event, span);
  std::lock_guard<std::mutex> hold(lock_);
  return error_;
}

void DeferredStore::subscribe(std::function<void()> onChange) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Check and push share one hold of the lock, so a subscription either joins the list before
    // arrive takes it or sees settled_ and goes on directly. Without a real store it is dropped.
    if (!settled_) {
      subscribers_.push_back(std::move(onChange));
      return;
    }
  }
  if (CalendarStore* real = awaitReal()) real->subscribe(std::move(onChange));
}

}  // namespace tolve

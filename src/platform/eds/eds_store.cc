#include "platform/eds/eds_store.h"

#include "platform/eds/connect.h"
#include "platform/eds/edits.h"
#include "platform/eds/query.h"

namespace tolve {

namespace {

// How long a write waits for its calendar to be reopened after its backend died.
constexpr auto kReopenWait = std::chrono::seconds(5);
constexpr const char* kNotBackYet =
    "The calendar store (Evolution Data Server) restarted and has not reopened the calendar yet.";

// The calendar part of an event identifier; "" when it has none.
std::string calendarOf(const std::string& identifier) {
  const size_t slash = identifier.find('/');
  return slash == std::string::npos ? std::string() : identifier.substr(0, slash);
}

}  // namespace

EdsStore::EdsStore() : link_(loop_, notice_, revival_), books_(loop_, link_) {
  link_.start();
  // Calendars are connected and read in the background, as soon as the registry
  // answers: their views report other clients' changes from then on, and the first
  // query finds them ready.
  warm_ = std::thread([this] {
    std::lock_guard<std::mutex> hold(lock_);
    books_.prepare();
  });
}

EdsStore::~EdsStore() {
  revival_.stop();
  warm_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    books_.drop();
  }
  accessRequests_.joinAll();
  loop_.run([this] {
    notice_.cancel();
    link_.close();
  });
}

void EdsStore::subscribe(std::function<void()> onChange) { notice_.subscribe(std::move(onChange)); }

AccessStatus EdsStore::authorizationStatus() {
  if (std::optional<AccessStatus> word = link_.word()) return *word;
  // Tries to link again, unless an operation is under way: that one does.
  std::unique_lock<std::mutex> store(lock_, std::try_to_lock);
  if (store) books_.relinkIfLost();
  return AccessStatus::notDetermined;
}

void EdsStore::requestFullAccess(std::function<void(bool, std::optional<Error>)> done) {
  accessRequests_.start([this, done = std::move(done)] {
    // Reaching the registry starts EDS by D-Bus activation when it is not running.
    link_.start();
    const std::optional<Error> error = link_.awaitConnected();
    done(!error, error);
  });
}

void EdsStore::reset() {
  // The components are kept current by the calendars' live views; what a reset must
  // catch is the list of calendars and their settings.
  link_.sourcesChanged();
}

std::vector<Calendar> EdsStore::calendars() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return {};
  return books_.calendars();
}

std::optional<Calendar> EdsStore::calendarWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return std::nullopt;
  return books_.calendarWithIdentifier(identifier);
}

std::optional<Calendar> EdsStore::defaultCalendarForNewEvents() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return std::nullopt;
  return books_.defaultCalendar();
}

std::vector<Event> EdsStore::events(Instant start, Instant end,
                                    const std::optional<std::vector<std::string>>& calendars) {
  books_.expect(start, end);
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return {};
  return eds::eventsIn(books_.all(), start, end, calendars);
}

std::optional<Error> EdsStore::eachOccurrence(Instant start, Instant end,
                                              const std::optional<std::vector<std::string>>& calendars, int rounds,
                                              const std::function<bool(int round, const Occurrence&)>& visit) {
  books_.expect(start, end);
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return std::nullopt;
  eds::eachIn(books_.all(), start, end, calendars, rounds, visit);
  return std::nullopt;
}

std::optional<Event> EdsStore::eventWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return std::nullopt;
  std::string uid;
  eds::Book* book = books_.split(identifier, uid);
  if (!book) return std::nullopt;
  return eds::firstOccurrence(*book, uid, book->series[uid]);
}

std::vector<Event> EdsStore::detachedOccurrences(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return {};
  std::string uid;
  eds::Book* book = books_.split(identifier, uid);
  if (!book) return {};
  return eds::detachedOf(*book, uid, book->series[uid]);
}

std::optional<Error> EdsStore::saveEvent(Event& event, Span span) {
  // Without the store's lock, which the reopening needs.
  if (!revival_.await({calendarOf(event.identifier), event.calendarIdentifier}, kReopenWait)) return kNotBackYet;
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return eds::kUnreachable;
  return eds::saveEvent(books_, event, span);
}

std::optional<Error> EdsStore::removeEvent(const Event& event, Span span) {
  if (!revival_.await({calendarOf(event.identifier)}, kReopenWait)) return kNotBackYet;
  std::lock_guard<std::mutex> hold(lock_);
  if (!books_.prepare()) return eds::kUnreachable;
  return eds::removeEvent(books_, event, span);
}

void EdsStore::revive(const std::string& source) {
  std::unique_ptr<eds::Book> fresh;
  {
    std::lock_guard<std::mutex> hold(lock_);
    fresh = books_.toReopen(source);
  }
  if (!fresh) return;
  // D-Bus activation starts the factory again for this connect.
  std::shared_ptr<eds::Opening> opening = eds::openBook(fresh->source, loop_, link_);
  const bool opened = eds::awaitOpened(*opening, [this] { return revival_.stopping(); });
  {
    std::lock_guard<std::mutex> hold(opening->lock);
    fresh->client = std::move(opening->client);
    fresh->view = std::move(opening->view);
    fresh->failure = opened ? opening->failure : Error("The calendar did not open in time.");
  }
  // Read without the store's lock: queries answer from the old components meanwhile.
  if (fresh->client && !revival_.stopping()) eds::Books::load(*fresh);
  bool current;
  {
    std::lock_guard<std::mutex> hold(lock_);
    current = books_.reopened(std::move(fresh));
  }
  if (current) loop_.post([this] { notice_.note(); });
}

}  // namespace tolve

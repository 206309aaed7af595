#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/access_requests.h"
#include "calendar/store.h"
#include "platform/eds/books.h"
#include "platform/eds/change_notice.h"
#include "platform/eds/link.h"
#include "platform/eds/main_loop.h"
#include "platform/eds/revival.h"
#include "error.h"

namespace tolve {

// The desktop's calendars in Evolution Data Server: every enabled calendar source of
// its registry (identifier = source UID, account = the parent source), events
// "<source UID>/<UID>". Each calendar's components are kept in memory, loaded on
// first use and refreshed by UID from its live view (a change by any client) and
// after every write of ours; queries expand them here, never through EDS's
// time-range index, which misses moved occurrences.
//
// This class wires the pieces of platform/eds/ together (README.md there): the link
// to the bus and the registry (link.h) and the change notice it gives (change_notice.h);
// the calendars and their components (books.h), which queries read (query.h) and
// edits change (edits.h); calendars whose backend died, reopened (revival.h).
//
// Threads: the caller's thread does the D-Bus calls of queries and writes (GDBus
// calls are safe from any thread); the "eds" main loop owns the session bus, the
// registry and every client and view, and delivers their signals.
class EdsStore : public CalendarStore {
 public:
  // Returns at once: the bus and the registry are reached in the background.
  EdsStore();
  ~EdsStore() override;

  AccessStatus authorizationStatus() override;
  void requestFullAccess(
      std::function<void(bool granted, std::optional<Error> error)> done) override;
  void reset() override;
  std::vector<Calendar> calendars() override;
  std::optional<Calendar> calendarWithIdentifier(const std::string& identifier) override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::vector<Event> events(Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) override;
  std::optional<Error> eachOccurrence(Instant start, Instant end,
                                      const std::optional<std::vector<std::string>>& calendars, int rounds,
                                      const std::function<bool(int round, const Occurrence&)>& visit) override;
  std::optional<Event> eventWithIdentifier(const std::string& identifier) override;
  std::vector<Event> detachedOccurrences(const std::string& identifier) override;
  std::optional<Error> saveEvent(Event& event, Span span) override;
  std::optional<Error> removeEvent(const Event& event, Span span) override;
  void subscribe(std::function<void()> onChange) override;

  // How long a burst of change signals must be quiet before its one notice.
  static constexpr unsigned kQuietMs = eds::ChangeNotice::kQuietMs;

 private:
  // Reopens and reads again the calendar `source` whose backend died, on the
  // revival's thread, then gives one notice; queries answer from the old components
  // meanwhile.
  void revive(const std::string& source);

  // Before the loop, so that it outlives the loop's thread, whose signals feed it;
  // its own thread is stopped first thing on destruction.
  eds::Revival revival_{[this](const std::string& source) { revive(source); }};
  eds::MainLoop loop_;
  eds::ChangeNotice notice_;
  eds::Link link_;

  // The store lock: every operation holds it, then maybe the link's lock or a
  // calendar's opening lock. The loop's thread never takes it.
  std::mutex lock_;
  eds::Books books_;  // guarded by lock_

  AccessRequests accessRequests_;

  std::thread warm_;  // connects and reads the calendars once, at start
};

}  // namespace tolve

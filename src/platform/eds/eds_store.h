#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "calendar/access_requests.h"
#include "calendar/store.h"
#include "platform/eds/glib_ptr.h"
#include "platform/eds/main_loop.h"
#include "platform/eds/revival.h"
#include "error.h"

typedef struct _ESource ESource;
typedef struct _ESourceRegistry ESourceRegistry;
typedef struct _ECalClientView ECalClientView;
typedef struct _EClient EClient;

namespace tolve {

namespace eds {
struct Book;
struct Opening;
struct Series;
struct Stored;
struct BookHit;
}  // namespace eds

// The desktop's calendars in Evolution Data Server: every enabled calendar source of
// its registry (identifier = source UID, account = the parent source), events
// "<source UID>/<UID>". Each calendar's components are kept in memory, loaded on
// first use and refreshed by UID from its live view (a change by any client) and
// after every write of ours; queries expand them here, never through EDS's
// time-range index, which misses moved occurrences.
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
  std::optional<Event> eventWithIdentifier(const std::string& identifier) override;
  std::vector<Event> detachedOccurrences(const std::string& identifier) override;
  std::optional<Error> saveEvent(Event& event, Span span) override;
  std::optional<Error> removeEvent(const Event& event, Span span) override;
  void subscribe(std::function<void()> onChange) override;

  // How long a burst of change signals must be quiet before its one notice.
  static constexpr unsigned kQuietMs = 100;

 private:
  enum class Link { connecting, connected, lost };

  // Bus and registry, all on the loop's thread.
  void startLink();
  void linkFailed(Error reason);
  static void onBus(GObject* source, GAsyncResult* result, gpointer self);
  static void onRegistry(GObject* source, GAsyncResult* result, gpointer self);
  static void onBusClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error, gpointer self);
  static void onSourcesChanged(ESourceRegistry* registry, gpointer source, gpointer self);
  // A change of the store's data seen: one notice after kQuietMs of quiet.
  void noteChange();

  // Every operation starts here (lock_ held): the registry reached, the calendars
  // connected and their components current. False when EDS cannot be reached.
  bool prepare();
  // A lost link tried again (lock_ held): the old calendars dropped, then the bus.
  void prepareLinkAgain();
  ESourceRegistry* awaitRegistry();
  void refreshBooks(ESourceRegistry* registry);
  void connectBooks();
  // Opens a calendar and its live view, on the loop's thread.
  void open(eds::Ref<ESource> source, std::shared_ptr<eds::Opening> opening);
  static void onObjectsChanged(ECalClientView* view, const GSList* objects, gpointer self);
  static void onObjectsRemoved(ECalClientView* view, const GSList* ids, gpointer self);
  static void onBackendDied(EClient* client, gpointer self);
  // Reopens and reloads the calendar `source` whose backend died, on the revival's
  // thread, then posts one notice; queries answer from the old components meanwhile.
  void revive(const std::string& source);
  void loadBook(eds::Book& book);
  void refetch(eds::Book& book, const std::string& uid);
  void dropBooks();

  eds::Book* bookOf(const std::string& calendar);
  // The book and UID an event identifier names; null when none.
  eds::Book* split(const std::string& identifier, std::string& uid);
  std::optional<Calendar> defaultCalendarLocked();

  void collect(eds::Book& book, eds::Series& series, const std::string& uid, Instant from, Instant to,
               std::vector<eds::BookHit>& out);
  Event eventOf(const eds::Book& book, const std::string& uid, const eds::Series& series, const eds::Stored& stored,
                Instant start,
                Instant end, std::optional<Instant> occurrence);
  std::optional<Event> firstOccurrence(eds::Book& book, const std::string& uid, eds::Series& series);
  std::optional<Event> occurrenceOf(eds::Book& book, const std::string& uid, eds::Series& series,
                                    std::optional<Instant> occurrence);
  // The first slot of a repeating master at or after `from`, by EDS's own expansion.
  std::optional<Instant> firstSlot(eds::Book& book, const eds::Stored& master, Instant from);

  std::optional<Error> refuseUnlessWritable(eds::Book& book);
  std::optional<Error> saveNew(Event& event);
  // Reads the series `uid` of `book` afresh from EDS into `fresh`; false when gone,
  // or when EDS could not be asked (then `*unreadable` is set, when given).
  bool readFresh(eds::Book& book, const std::string& uid, eds::Series& fresh, bool* unreadable = nullptr);

  // Before the loop, so that it outlives the loop's thread, whose signals feed it;
  // its own thread is stopped first thing on destruction.
  eds::Revival revival_{[this](const std::string& source) { revive(source); }};
  eds::MainLoop loop_;

  // Guards the link state below; the loop's thread takes it only briefly and never
  // while it waits, so that waiting for the loop with it held cannot deadlock.
  std::mutex linkLock_;
  std::condition_variable linkChanged_;
  Link link_ = Link::connecting;
  std::optional<Error> linkFailure_;    // why the link is lost
  ESourceRegistry* registry_ = nullptr;  // a reference; set and dropped on the loop's thread
  GDBusConnection* bus_ = nullptr;       // a reference; the loop's thread only
  unsigned generation_ = 0;              // counts registries reached
  bool sourcesChanged_ = true;
  std::map<std::string, std::set<std::string>> dirty_;  // by source UID: UIDs changed outside
  std::chrono::steady_clock::time_point lastAttempt_;

  GSource* quiet_ = nullptr;  // the loop's thread only: the pending notice's timer

  // The store lock: every operation holds it. The loop's thread never takes it.
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<eds::Book>> books_;  // guarded by lock_, by source UID
  unsigned booksGeneration_ = 0;                             // guarded by lock_

  std::mutex subscribersLock_;
  std::vector<std::function<void()>> subscribers_;  // guarded by subscribersLock_

  AccessRequests accessRequests_;

  std::thread warm_;  // connects and reads the calendars once, at start
};

}  // namespace tolve

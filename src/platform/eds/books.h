#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "platform/eds/book.h"
#include "platform/eds/link.h"
#include "platform/eds/main_loop.h"

namespace tolve::eds {

// The calendars ("books") as the store keeps them: each calendar source of the
// registry, connected, its components read once and then refreshed by UID from what
// its live view reports (Link::takeNews) and after every write of the store's own.
// The books of a registry that is gone (the bus closed) are dropped, never reused.
//
// Threads: every member but expect() runs under the store's lock, on an operation's
// thread, never on the loop's.
class Books {
 public:
  Books(MainLoop& loop, Link& link);
  Books(const Books&) = delete;
  Books& operator=(const Books&) = delete;

  // Every operation starts here: the registry reached, the calendars connected and
  // their components current. False when EDS cannot be reached.
  bool prepare();
  // A lost link tried again: the old calendars dropped, then the bus.
  void relinkIfLost();
  // Closes and forgets every calendar.
  void drop();

  // A query about to wait for the store's lock names its range: a calendar read
  // meanwhile is expanded for it at once, while the others are still coming. Any
  // thread; the store's lock not needed.
  void expect(Instant start, Instant end);

  BookMap& all() { return books_; }
  Book* bookOf(const std::string& calendar);
  // The book and UID an event identifier names; null when none.
  Book* split(const std::string& identifier, std::string& uid);

  // The calendars, each with whether it is writable now (as it was, while it is
  // being reopened).
  std::vector<Calendar> calendars();
  std::optional<Calendar> calendarWithIdentifier(const std::string& identifier);
  // The registry's default calendar when it is writable, else the first writable one.
  std::optional<Calendar> defaultCalendar();

  // The series `uid` of `book` read afresh from EDS into the book; gone from it when
  // EDS no longer has it; as it was, and read again by the next prepare(), when EDS
  // did not answer.
  void refetch(Book& book, const std::string& uid);
  // Reads the series `uid` of `book` afresh from EDS into `fresh`; false when gone,
  // or when EDS did not answer (its backend died, say): then `*unanswered` says why,
  // when given.
  bool readFresh(Book& book, const std::string& uid, Series& fresh, std::optional<Error>* unanswered = nullptr);

  // Reads every component of `book` from EDS through its client. Needs no lock for a
  // book that is not (yet) one of these.
  static void load(Book& book);

  // A calendar whose backend died: a book of its source and fields, with no client
  // yet; none when it is gone.
  std::unique_ptr<Book> toReopen(const std::string& uid);
  // Takes the book (from toReopen(), opened and loaded by then) in place of the
  // calendar's old client, view and components, and closes the old ones; true when
  // it is current again. When it did not open or load, the old components stay
  // and a later prepare() connects and reads it as any calendar that would not open.
  bool reopened(std::unique_ptr<Book> reopening);

 private:
  // Every book being connected awaited, and every connected book not read yet read,
  // each on a thread of its own (a book's members are its thread's alone meanwhile).
  void connectAndLoad();
  // Each book loaded once, then its series that `dirty` names (by source UID) read again.
  void bringUpToDate(std::map<std::string, std::set<std::string>> dirty);

  std::optional<std::pair<Instant, Instant>> expected();

  std::mutex expectedLock_;
  std::optional<std::pair<Instant, Instant>> expected_;  // guarded by expectedLock_: the latest query's range

  MainLoop& loop_;
  Link& link_;
  BookMap books_;
  unsigned generation_ = 0;  // of the registry whose clients the books hold
  std::map<std::string, std::set<std::string>> unanswered_;  // by source UID: UIDs to read again
};

}  // namespace tolve::eds

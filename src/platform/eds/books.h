#pragma once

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

  // The calendars, each with whether it is writable now.
  std::vector<Calendar> calendars();
  std::optional<Calendar> calendarWithIdentifier(const std::string& identifier);
  // The registry's default calendar when it is writable, else the first writable one.
  std::optional<Calendar> defaultCalendar();

  // The series `uid` of `book` read afresh from EDS into the book; gone from it when
  // EDS no longer has it.
  void refetch(Book& book, const std::string& uid);
  // Reads the series `uid` of `book` afresh from EDS into `fresh`; false when gone.
  bool readFresh(Book& book, const std::string& uid, Series& fresh);

 private:
  // Every book being connected awaited, and every connected book not read yet read,
  // each on a thread of its own (a book's members are its thread's alone meanwhile).
  void connectAndLoad();
  void load(Book& book);
  // Each book loaded once, then its series that `dirty` names (by source UID) read again.
  void bringUpToDate(const std::map<std::string, std::set<std::string>>& dirty);

  std::optional<std::pair<Instant, Instant>> expected();

  std::mutex expectedLock_;
  std::optional<std::pair<Instant, Instant>> expected_;  // guarded by expectedLock_: the latest query's range

  MainLoop& loop_;
  Link& link_;
  BookMap books_;
  unsigned generation_ = 0;  // of the registry whose clients the books hold
};

}  // namespace tolve::eds

// Change notices from the watcher, and the store under several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>
#include <future>
#include <thread>

#include "records/event_record.h"
#include "unit/vdir_fixture.h"
#include "unit/vdir_notices.h"

using namespace vdirtest;
using namespace std::chrono_literals;
using tolve::Event;
using tolve::Span;
using tolve::VdirStore;

namespace {


std::vector<std::string> titles(VdirStore& store) {
  std::vector<std::string> out;
  for (const Event& e : store.events(utc("20250301T000000"), utc("20250302T000000"), std::nullopt))
    out.push_back(e.title.value_or(""));
  return out;
}

}  // namespace

TEST(VdirWatch, AnOutsideWriteIsOneNoticeAndRereadsOnlyThatFile) {
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "a.ics", vevent("a", {"DTSTART:20250301T100000Z", "SUMMARY:A"}));
  tree.ics("a/c", "b.ics", vevent("b", {"DTSTART:20250301T110000Z", "SUMMARY:B"}));
  VdirStore store(tree.root());
  ASSERT_TRUE(store.waitUntilWatching(5s));
  Notices notices(store);
  ASSERT_EQ(titles(store), (std::vector<std::string>{"A", "B"}));

  // b.ics changes behind the watcher's back with its size and time kept: a store that
  // re-read it would show "Y".
  const auto b = tree.dir("a/c") / "b.ics";
  struct stat before;
  ::stat(b.c_str(), &before);
  std::string text = tree.read("a/c/b.ics");
  text.replace(text.find("SUMMARY:B"), 9, "SUMMARY:Y");
  {
    const int fd = ::open(b.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::futimens(fd, times);
    ::close(fd);
  }
  notices.await(1, 300ms);  // that write is a change too; let it pass
  const int seen = notices.await(0, 0ms);

  tree.ics("a/c", "a.ics", vevent("a", {"DTSTART:20250301T100000Z", "SUMMARY:A2"}));
  tree.ics("a/c", "c.ics", vevent("c", {"DTSTART:20250301T120000Z", "SUMMARY:C"}));
  EXPECT_EQ(notices.await(seen + 1), seen + 1);
  EXPECT_EQ(titles(store), (std::vector<std::string>{"A2", "B", "C"}));

  std::filesystem::remove(tree.dir("a/c") / "c.ics");
  EXPECT_EQ(notices.await(seen + 2), seen + 2);
  EXPECT_EQ(titles(store), (std::vector<std::string>{"A2", "B"}));
}

// The store keeps each event's reply text from one query to the next; when the user's
// addresses change, the "isMe" in it must follow. Each query's text is held against
// the JSON of the events the store gives for the same range.
TEST(VdirWatch, KeptReplyTextsFollowTheUsersAddresses) {
  Tree tree;
  tree.calendar("a/c");
  tree.write("a/email", "someone@else.example\n");
  tree.ics("a/c", "s.ics",
           vevent("s", {"DTSTART:20250301T100000Z", "DTEND:20250301T103000Z", "SUMMARY:Weekly",
                        "RRULE:FREQ=WEEKLY;COUNT=3", "ORGANIZER;CN=Ann:mailto:ann@x.example",
                        "ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@x.example"}));
  tree.ics("a/c", "o.ics", vevent("o", {"DTSTART:20250302T100000Z", "SUMMARY:Once", "ORGANIZER:mailto:ME@x.example"}));
  VdirStore store(tree.root());
  ASSERT_TRUE(store.waitUntilWatching(5s));
  Notices notices(store);
  const double from = utc("20250301T000000"), to = utc("20250401T000000");
  // The reply's objects, as the command layer writes them, and how many say isMe.
  auto replied = [&] {
    std::vector<std::string> texts;
    tolve::EventWriter writer;
    store.eachOccurrence(from, to, std::nullopt, 1, [&](int, const tolve::Occurrence& o) {
      tolve::JsonText text;
      writer.write(text, o);
      texts.emplace_back(text.view());
      return true;
    });
    std::vector<std::string> reference;
    for (const Event& e : store.events(from, to, std::nullopt)) reference.push_back(tolve::serialize(tolve::eventJSON(e)));
    EXPECT_EQ(texts, reference);
    int mine = 0;
    for (const std::string& t : texts) mine += t.find(R"("isMe":true)") != std::string::npos;
    return mine;
  };
  EXPECT_EQ(replied(), 0);
  EXPECT_EQ(replied(), 0);  // from the kept texts

  tree.write("a/email", "me@x.example\n");
  EXPECT_GE(notices.await(1), 1);
  EXPECT_EQ(replied(), 4);  // the series' three occurrences and the single event
  EXPECT_EQ(replied(), 4);
}

TEST(VdirWatch, TheStoresOwnSaveIsOneNoticeAndNewCalendarsAreSeen) {
  Tree tree;
  tree.calendar("a/c");
  VdirStore store(tree.root());
  ASSERT_TRUE(store.waitUntilWatching(5s));
  Notices notices(store);
  EXPECT_TRUE(titles(store).empty());
  Event e;
  e.calendarIdentifier = "a/c";
  e.title = "mine";
  e.start = utc("20250301T100000");
  e.end = utc("20250301T110000");
  ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
  EXPECT_EQ(notices.await(1), 1);

  // A calendar that appears later, with an event written into it at once.
  tree.calendar("b/new", "Fresh");
  tree.ics("b/new", "n.ics", vevent("n", {"DTSTART:20250301T120000Z", "SUMMARY:new"}));
  notices.await(2);
  ASSERT_EQ(store.calendars().size(), 2u);
  EXPECT_EQ(store.calendarWithIdentifier("b/new")->title, "Fresh");
  EXPECT_EQ(titles(store), (std::vector<std::string>{"mine", "new"}));
}

TEST(VdirWatch, AStoreCreatedByTheAccessRequestIsWatched) {
  Tree tree;
  std::filesystem::remove_all(tree.root());
  VdirStore store(tree.root());
  ASSERT_TRUE(store.waitUntilWatching(5s));
  Notices notices(store);
  std::promise<bool> granted;
  store.requestFullAccess([&](bool ok, std::optional<tolve::Error>) { granted.set_value(ok); });
  ASSERT_TRUE(granted.get_future().get());
  notices.await(1);
  tree.ics("local/calendar", "x.ics", vevent("x", {"DTSTART:20250301T100000Z", "SUMMARY:x"}));
  const int before = notices.await(0, 0ms);
  notices.await(before + 1);
  EXPECT_EQ(titles(store), std::vector<std::string>{"x"});
}

// A host asks for access as soon as the helper is ready, before the watcher's thread
// may have set up its watches: the store it creates still brings its notice.
TEST(VdirWatch, AnAccessRequestRightAfterStartStillBringsItsNotice) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Tree tree;
    std::filesystem::remove_all(tree.root());
    VdirStore store(tree.root());
    Notices notices(store);
    std::promise<bool> granted;
    store.requestFullAccess([&](bool ok, std::optional<tolve::Error>) { granted.set_value(ok); });
    ASSERT_TRUE(granted.get_future().get());
    EXPECT_GE(notices.await(1, 0ms), 1);
  }
}

TEST(VdirThreads, QueriesRunWhileAnotherThreadEditsAndTheWatcherRevalidates) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "s.ics", vevent("s", {"DTSTART:20250301T100000Z", "DTEND:20250301T103000Z", "SUMMARY:v0",
                                        "RRULE:FREQ=HOURLY;COUNT=6"}));
  VdirStore store(tree.root());
  ASSERT_TRUE(store.waitUntilWatching(5s));
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread editor([&] {
    for (int i = 1; i <= 40; ++i) {
      Event e = *store.eventWithIdentifier("a/c/s");
      e.title = "v" + std::to_string(i);
      if (store.saveEvent(e, Span::futureEvents)) ++badReads;
      Event n;
      n.calendarIdentifier = "a/c";
      n.start = utc("20250301T200000");
      n.end = n.start;
      if (store.saveEvent(n, Span::thisEvent) || store.removeEvent(n, Span::thisEvent)) ++badReads;
    }
    done = true;
  });
  std::thread outsider([&] {
    for (int i = 0; !done; ++i) {
      tree.ics("a/c", "o.ics", vevent("o", {"DTSTART:20250302T100000Z", "SUMMARY:o" + std::to_string(i)}));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread access([&] {
    while (!done) {
      store.reset();
      store.calendars();
      store.defaultCalendarForNewEvents();
      std::this_thread::sleep_for(3ms);
    }
  });
  while (!done) {
    const auto events = store.events(utc("20250301T000000"), utc("20250301T160000"), std::nullopt);
    // Every read sees the whole series, under one title.
    if (events.size() != 6) ++badReads;
    for (const Event& e : events)
      if (e.title != events[0].title) ++badReads;
  }
  editor.join();
  outsider.join();
  access.join();
  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(store.eventWithIdentifier("a/c/s")->title, "v40");
  EXPECT_EQ(tree.entries("a/c"), (std::vector<std::string>{"o.ics", "s.ics"}));
}

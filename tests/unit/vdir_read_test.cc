// Calendars, metadata and event fields read from real vdir trees.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "records/color.h"
#include "unit/vdir_fixture.h"

using namespace vdirtest;
using tolve::CalendarType;
using tolve::VdirStore;

namespace {

// Reads calendars and events back from real directory trees and checks how files become fields:
// metadata files give titles, colours and access, and .ics files give events. The trees are built
// through the fixture, mostly before the store is opened; where a test changes metadata
// afterwards, it calls reset() before it asks again. Two tests cover access requests, whose
// callbacks arrive on another thread and are collected under a mutex, and one covers a request
// that fails. The rest feed odd names, unusable files and large calendars to the store and check
// that the good events still come through.
std::vector<std::string> ids(const std::vector<tolve::Calendar>& calendars) {
  std::vector<std::string> out;
  for (const auto& c : calendars) out.push_back(c.identifier);
  return out;
}

}  // namespace

// Covers the metadata files and the entries that must not be listed: a hidden account, a hidden
// calendar and plain files where a directory is expected. Titles fall back to the directory name
// when there is no displayname, and surrounding blanks and line ends are cut from the text.
TEST(VdirCalendars, ListsCalendarsWithTheirMetadataInIdentifierOrder) {
  Tree tree;
  tree.calendar("work/team", "Team");
  tree.write("work/displayname", "  Work Account \n");
  tree.write("work/team/color", "#1A2B3C\n");
  tree.calendar("Home/b");
  tree.write("Home/b/color", "#ff8000cc");
  tree.calendar("Home/a");
  // The file is empty, so its presence alone makes the calendar read-only.
  tree.write("Home/a/readonly", "");
  tree.write("Home/a/type", "birthdays");
  tree.calendar("Home/sub");
  tree.write("Home/sub/type", "subscription\n");
  tree.calendar(".hidden/cal");
  tree.calendar("Home/.trash");
  tree.write("Home/notadir", "x");
  tree.write("stray", "x");

  VdirStore store(tree.root());
  const auto calendars = store.calendars();
  ASSERT_EQ(ids(calendars), (std::vector<std::string>{"Home/a", "Home/b", "Home/sub", "work/team"}));

  EXPECT_EQ(calendars[0].title, "a");
  EXPECT_EQ(calendars[0].sourceTitle, "Home");
  EXPECT_FALSE(calendars[0].allowsContentModifications);
  EXPECT_TRUE(calendars[0].isSubscribed);
  EXPECT_EQ(calendars[0].type, CalendarType::birthday);
  // Eight digits are accepted, but the last two, the alpha part, do not appear in the result:
  // #ff8000cc gives #FF8000.
  EXPECT_EQ(tolve::hex(calendars[1].color), "#FF8000");
  EXPECT_TRUE(calendars[1].allowsContentModifications);
  EXPECT_FALSE(calendars[1].isSubscribed);
  EXPECT_EQ(calendars[2].type, CalendarType::subscription);
  EXPECT_TRUE(calendars[2].isSubscribed);
  EXPECT_EQ(calendars[3].title, "Team");
  EXPECT_EQ(calendars[3].sourceTitle, "Work Account");
  EXPECT_EQ(tolve::hex(calendars[3].color), "#1A2B3C");

  ASSERT_TRUE(store.calendarWithIdentifier("work/team"));
  // An account directory is not a calendar, although its name is a prefix of one.
  EXPECT_FALSE(store.calendarWithIdentifier("work"));
  // On disk this path leads to the very directory that work/team names, since the root is called
  // calendars. It must still be refused, because identifiers are compared with the known ones and
  // not resolved as paths.
  EXPECT_FALSE(store.calendarWithIdentifier("../calendars/work/team"));
}

TEST(VdirCalendars, ColourTextsOtherThanSixOrEightHexDigitsAreNoColour) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // #59C3D9 is what a calendar without a usable colour gets. The rows that expect it each miss the
  // form in one way: too few digits, a word, no hash sign, a letter beyond F, seven digits, or no
  // text.
  const Case cases[] = {
      {"#000000", "#000000"}, {"#FFFFFF", "#FFFFFF"}, {"#7f7F7f", "#7F7F7F"}, {"#0A0B0C80", "#0A0B0C"},
      {"#FFF", "#59C3D9"},    {"red", "#59C3D9"},     {"1A2B3C", "#59C3D9"},  {"#1A2B3G", "#59C3D9"},
      {"#1A2B3C8", "#59C3D9"}, {"", "#59C3D9"},
  };
  Tree tree;
  tree.calendar("a/c");
  VdirStore store(tree.root());
  for (const Case& c : cases) {
    tree.write("a/c/color", c.text);
    // The store has already answered for this calendar, so it is reset before the lookup;
    // otherwise the colour of the previous row could come back.
    store.reset();
    EXPECT_EQ(tolve::hex(store.calendarWithIdentifier("a/c")->color), c.hex) << c.text;
  }
  // Every byte value survives the trip through the colour.
  for (int v = 0; v < 256; ++v) {
    // Eight bytes are exactly enough for the hash sign, six digits and the terminator. Red and
    // green run through all 256 values in opposite directions, and blue through the lower half:
    // v=200 gives #C83764.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", v, 255 - v, v / 2);
    EXPECT_EQ(tolve::hex(tolve::colorFromHex(text, {.alpha = true})), text);
  }
}

TEST(VdirCalendars, DefaultCalendarIsTheNamedWritableOneElseTheFirstWritable) {
  Tree tree;
  tree.calendar("a/one");
  tree.calendar("b/two");
  tree.calendar("a/ro");
  tree.write("a/ro/readonly", "");
  VdirStore store(tree.root());
  // No default file exists yet, so the first writable calendar in identifier order is taken.
  EXPECT_EQ(store.defaultCalendarForNewEvents()->identifier, "a/one");

  tree.write("default", "b/two\n");
  store.reset();
  EXPECT_EQ(store.defaultCalendarForNewEvents()->identifier, "b/two");

  tree.write("default", "a/ro");
  store.reset();
  // The named calendar exists but is read-only, so the name is passed over and the choice falls
  // back to the first writable one instead of failing.
  EXPECT_EQ(store.defaultCalendarForNewEvents()->identifier, "a/one");

  tree.write("a/one/readonly", "");
  tree.write("b/two/readonly", "");
  store.reset();
  // With all three calendars read-only there is no default, and callers have to handle the empty
  // result.
  EXPECT_FALSE(store.defaultCalendarForNewEvents());
}

TEST(VdirCalendars, AccessRequestCreatesTheStoreOnItsOwnThread) {
  Tree tree;
  // The fixture creates the root, so it is removed again to give the store something to create.
  // The temporary directory above it stays.
  std::filesystem::remove_all(tree.root());
  VdirStore store(tree.root());
  EXPECT_EQ(store.authorizationStatus(), tolve::AccessStatus::notDetermined);

  std::mutex m;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::optional<tolve::Error>>> result;
  std::thread::id thread;
  // The callback runs on another thread, so the result and the thread id are both written under
  // the mutex, before the notification. The waiting test then sees either both or neither.
  store.requestFullAccess([&](bool granted, std::optional<tolve::Error> error) {
    std::lock_guard<std::mutex> hold(m);
    result.emplace(granted, error);
    thread = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock<std::mutex> hold(m);
  // The predicate covers a callback that finishes before the wait begins, when its notification
  // would otherwise be missed. The five seconds turn a lost callback into a failure rather than a
  // hang.
  ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(5), [&] { return result.has_value(); }));
  EXPECT_TRUE(result->first);
  EXPECT_FALSE(result->second);
  EXPECT_NE(thread, std::this_thread::get_id());
  hold.unlock();

  EXPECT_EQ(store.authorizationStatus(), tolve::AccessStatus::fullAccess);
  // The new store names its one calendar as the default, so the lookup at the end of this test
  // follows the file and not merely the first-writable rule.
  EXPECT_EQ(tree.read("default"), "local/calendar\n");
  EXPECT_EQ(tree.read("local/displayname"), "Local\n");
  EXPECT_EQ(tree.read("local/calendar/displayname"), "Calendar\n");
  const auto calendars = store.calendars();
  ASSERT_EQ(ids(calendars), std::vector<std::string>{"local/calendar"});
  EXPECT_EQ(calendars[0].title, "Calendar");
  EXPECT_EQ(calendars[0].sourceTitle, "Local");
  EXPECT_EQ(store.defaultCalendarForNewEvents()->identifier, "local/calendar");
}

TEST(VdirCalendars, AccessRequestReportsTheSystemErrorWhenCreationFails) {
  Tree tree;
  const auto parent = tree.root().parent_path() / "locked";
  std::filesystem::create_directories(parent);
  ::chmod(parent.c_str(), 0500);
  // A process with root rights can write despite mode 0500, so the creation would succeed and the
  // test would prove nothing.
  if (::access(parent.c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore modes";
  VdirStore store(parent / "calendars");
  std::promise<std::pair<bool, std::optional<tolve::Error>>> promise;
  store.requestFullAccess([&](bool granted, std::optional<tolve::Error> error) { promise.set_value({granted, error}); });
  // This waits until the callback has set the promise. The order does not matter: a value set
  // before get_future() is called is kept in the shared state.
  auto result = promise.get_future().get();
  EXPECT_FALSE(result.first);
  // The message is the system's own text for EACCES, passed on unchanged rather than replaced by a
  // general one.
  EXPECT_EQ(result.second.value_or(""), "Permission denied");
  EXPECT_EQ(store.authorizationStatus(), tolve::AccessStatus::notDetermined);
  ::chmod(parent.c_str(), 0700);
}

namespace {

// Reads the address space of this process from Linux's status file. The number starts after the
// seven characters of the label, and atol skips the blanks and stops at the unit. Without that
// file both readings are -1, their difference is 0 and the check that uses them passes.
long vmSizeKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  return -1;
}

}  // namespace

TEST(VdirCalendars, AccessRequestsAtOnceOrOverAndOverEachCompleteCleanly) {
  Tree tree;
  std::filesystem::remove_all(tree.root());
  VdirStore store(tree.root());
  std::mutex m;
  std::condition_variable cv;
  int completed = 0;
  std::vector<std::pair<bool, std::optional<tolve::Error>>> results;
  auto request = [&] {
    store.requestFullAccess([&](bool granted, std::optional<tolve::Error> error) {
      std::lock_guard<std::mutex> hold(m);
      results.emplace_back(granted, error);
      ++completed;
      cv.notify_all();
    });
  };
  // Waits for a total since the start of the test and not for a number of new completions, so
  // callers add up what came before.
  auto awaitCompleted = [&](int n) {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, std::chrono::seconds(10), [&] { return completed >= n; });
  };
  // Several at once while the store is missing: one creates it, none trips over that.
  for (int i = 0; i < 8; ++i) request();
  ASSERT_TRUE(awaitCompleted(8));
  // Read without the lock, which works because all eight callbacks have finished and no further
  // request is made until after the loop.
  for (const auto& [granted, error] : results) {
    EXPECT_TRUE(granted);
    EXPECT_EQ(error, std::nullopt);
  }
  EXPECT_EQ(tree.read("default"), "local/calendar\n");

  // Over and over: finished requests' threads do not pile up, each keeping its 8 MB
  // stack (60 of them: 480 MB of address space). A new malloc arena may add 64 MB.
  const long before = vmSizeKb();
  for (int i = 0; i < 60; ++i) {
    request();
    // Eight requests are already complete, so request i brings the total to 9 + i. Waiting each
    // time keeps the requests one after another, which means that growth comes from finished
    // threads and not from many running together.
    ASSERT_TRUE(awaitCompleted(9 + i));
  }
  // The limit of 240 MB sits between the two cases: a few new arenas of 64 MB pass, while 60
  // retained stacks of 8 MB would reach 480 MB.
  EXPECT_LT(vmSizeKb() - before, 240 * 1024) << "kB of address space kept by 60 finished requests";
}

TEST(VdirEvents, ReadsTheFieldsOfAnEvent) {
  Tree tree;
  tree.calendar("acc/cal");
  // The account's own addresses, one per line, with a blank line and padding that must be ignored.
  // They decide which attendee counts as the current user.
  tree.write("acc/email", "Me@Example.org\n\n  other@example.org  \n");
  tree.ics("acc/cal", "e.ics",
           vevent("uid-1", {"DTSTART:20250301T100000Z", "DTEND:20250301T110000Z", "SUMMARY:Plan\\, review",
                            "LOCATION:Room 1", "DESCRIPTION:Line one\\nLine two", "URL:https://x.org/a?b=c",
                            "STATUS:TENTATIVE", "ORGANIZER;CN=Boss:MAILTO:boss@example.org",
                            "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@x.org",
                            "ATTENDEE;PARTSTAT=DECLINED:MAILTO:ME@EXAMPLE.ORG",
                            "ATTENDEE;PARTSTAT=X-ODD:urn:uuid:123",
                            "ATTENDEE:mailto:Other@Example.org"}));
  VdirStore store(tree.root());
  const auto events = store.events(utc("20250301T000000"), utc("20250302T000000"), std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  const tolve::Event& e = events[0];
  EXPECT_EQ(e.identifier, "acc/cal/uid-1");
  EXPECT_EQ(e.externalIdentifier, "uid-1");
  EXPECT_EQ(e.calendarIdentifier, "acc/cal");
  // The backslash before the comma is iCalendar escaping and must not reach the title; the \n in
  // the description becomes a real line break in the same way.
  EXPECT_EQ(e.title, "Plan, review");
  EXPECT_EQ(e.location, "Room 1");
  EXPECT_EQ(e.notes, "Line one\nLine two");
  EXPECT_EQ(e.url, "https://x.org/a?b=c");
  EXPECT_EQ(*e.start, utc("20250301T100000"));
  EXPECT_EQ(*e.end, utc("20250301T110000"));
  // A single event has no slot in a series, so there is no occurrence date to give.
  EXPECT_FALSE(e.occurrenceDate);
  EXPECT_FALSE(e.allDay);
  EXPECT_EQ(e.status, tolve::EventStatus::tentative);
  EXPECT_FALSE(e.hasRecurrenceRules());
  ASSERT_TRUE(e.organizer);
  EXPECT_EQ(e.organizer->name, "Boss");
  EXPECT_EQ(e.organizer->url, "mailto:boss@example.org");
  EXPECT_FALSE(e.organizer->isCurrentUser);
  ASSERT_TRUE(e.attendees);
  ASSERT_EQ(e.attendees->size(), 4u);
  EXPECT_EQ((*e.attendees)[0].name, "Ann");
  EXPECT_EQ((*e.attendees)[0].status, 2);
  EXPECT_FALSE((*e.attendees)[0].isCurrentUser);
  EXPECT_EQ((*e.attendees)[1].url, "mailto:ME@EXAMPLE.ORG");
  EXPECT_FALSE((*e.attendees)[1].name);
  EXPECT_EQ((*e.attendees)[1].status, 3);
  // The address differs from the email file in case alone, so the match has to ignore case. The
  // fourth attendee matches the second address in that file, which shows that more than the first
  // line is used.
  EXPECT_TRUE((*e.attendees)[1].isCurrentUser);
  EXPECT_EQ((*e.attendees)[2].url, "urn:uuid:123");
  // An unknown PARTSTAT gives 0, the same code as a missing one.
  EXPECT_EQ((*e.attendees)[2].status, 0);
  EXPECT_FALSE((*e.attendees)[2].isCurrentUser);
  EXPECT_TRUE((*e.attendees)[3].isCurrentUser);
}

TEST(VdirEvents, StatusAndParticipationCodes) {
  const std::pair<const char*, tolve::EventStatus> statuses[] = {{"TENTATIVE", tolve::EventStatus::tentative},
                                                          {"CONFIRMED", tolve::EventStatus::confirmed},
                                                          {"CANCELLED", tolve::EventStatus::cancelled},
                                                          {nullptr, tolve::EventStatus::none}};
  const std::pair<const char*, int> partstats[] = {
      {"NEEDS-ACTION", 1}, {"ACCEPTED", 2}, {"DECLINED", 3}, {"TENTATIVE", 4},
      {"DELEGATED", 5},    {"COMPLETED", 6}, {"IN-PROCESS", 7}, {nullptr, 0}};
  Tree tree;
  tree.calendar("a/c");
  for (size_t i = 0; i < std::size(statuses); ++i) {
    // The index becomes the seconds of the start, so events sorted by time come back in the order
    // of the table and can be checked by position. The event with the attendees starts at noon and
    // is therefore last.
    std::vector<std::string> lines = {"DTSTART:20250301T10000" + std::to_string(i) + "Z"};
    if (statuses[i].first) lines.push_back(std::string("STATUS:") + statuses[i].first);
    tree.ics("a/c", "s" + std::to_string(i) + ".ics", vevent("s" + std::to_string(i), lines));
  }
  std::vector<std::string> lines = {"DTSTART:20250301T120000Z"};
  // The attendees share one address on purpose: they are told apart by position, so the store must
  // neither merge duplicates nor reorder them.
  for (const auto& [word, code] : partstats)
    lines.push_back(std::string("ATTENDEE") + (word ? std::string(";PARTSTAT=") + word : "") + ":mailto:p@x.org");
  tree.ics("a/c", "p.ics", vevent("p", lines));

  VdirStore store(tree.root());
  const auto events = store.events(utc("20250301T000000"), utc("20250302T000000"), std::nullopt);
  ASSERT_EQ(events.size(), std::size(statuses) + 1);
  for (size_t i = 0; i < std::size(statuses); ++i) EXPECT_EQ(events[i].status, statuses[i].second) << i;
  const auto& attendees = *events.back().attendees;
  ASSERT_EQ(attendees.size(), std::size(partstats));
  for (size_t i = 0; i < attendees.size(); ++i) EXPECT_EQ(attendees[i].status, partstats[i].second) << i;
}

TEST(VdirEvents, SkipsWhatIsNotCalendarDataAndUnusableFiles) {
  Tree tree;
  tree.calendar("a/c");
  const std::string good = vevent("good", {"DTSTART:20250301T100000Z", "DURATION:PT30M"});
  tree.ics("a/c", "good.ics", good);
  // A name that merely contains .ics, like the temporary files of some sync tools, is not an event
  // file. If it were read, "temp" would appear in the list below.
  tree.ics("a/c", "ev1.icspo7csa5g", vevent("temp", {"DTSTART:20250301T100000Z"}));
  tree.ics("a/c", ".hidden.ics", vevent("hidden", {"DTSTART:20250301T100000Z"}));
  tree.write("a/c/broken.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:garbage\r\n\x01\x02\xff");
  // The explicit length is needed because the text starts with a zero byte; built from the literal
  // alone, the string would be empty.
  tree.write("a/c/binary.ics", std::string("\0\0\0\xff\xfe", 5));
  tree.write("a/c/empty.ics", "");
  tree.ics("a/c", "nouid.ics", "BEGIN:VEVENT\r\nDTSTART:20250301T100000Z\r\nEND:VEVENT\r\n");
  tree.ics("a/c", "nodtstart.ics", vevent("nodtstart", {"SUMMARY:x"}));
  tree.ics("a/c", "noevent.ics", "BEGIN:VTODO\r\nUID:todo\r\nEND:VTODO\r\n");
  // No February has 31 days, so the rule yields nothing and the event shows once, at its DTSTART.
  // The next file has a rule that cannot be parsed and must likewise leave one plain event.
  tree.ics("a/c", "never.ics", vevent("never", {"DTSTART:20250301T100000Z", "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=31"}));
  tree.ics("a/c", "badrule.ics", vevent("badrule", {"DTSTART:20250301T110000Z", "RRULE:FREQ=SOMETIMES;COUNT=x"}));
  std::string big(10 * 1024 * 1024, 'x');
  tree.ics("a/c", "big.ics", vevent("big", {"DTSTART:20250301T120000Z", "DESCRIPTION:" + big}));
  // A directory may carry the suffix too and has to be passed over.
  std::filesystem::create_directories(tree.dir("a/c") / "sub.ics");
  // FIFOs in the place of files: opening one for reading must not wait for a writer.
  ASSERT_EQ(::mkfifo((tree.dir("a/c") / "fifo.ics").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tree.dir("a/c") / "color").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tree.root() / "a" / "displayname").c_str(), 0600), 0);

  VdirStore store(tree.root());
  // The account's displayname is a FIFO and gives no text, so the title falls back to the
  // directory name.
  EXPECT_EQ(store.calendars()[0].sourceTitle, "a");
  const auto events = store.events(utc("20250301T000000"), utc("20250310T000000"), std::nullopt);
  std::vector<std::string> uids;
  // The first three events start at the same time and follow each other by identifier, which puts
  // the empty UID first. The other two start one and two hours later.
  for (const auto& e : events) uids.push_back(e.externalIdentifier);
  // The event without a UID shows too, with none.
  EXPECT_EQ(uids, (std::vector<std::string>{"", "good", "never", "badrule", "big"}));
  EXPECT_EQ(events[1].end, utc("20250301T103000"));
  EXPECT_EQ(events.back().notes->size(), big.size());
}

TEST(VdirEvents, FileWithOverridesButNoMasterShowsThemAsSingleOccurrences) {
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "o.ics",
           vevent("o", {"RECURRENCE-ID:20250303T100000Z", "DTSTART:20250303T120000Z", "SUMMARY:moved"}) +
               vevent("o", {"RECURRENCE-ID:20250310T100000Z", "DTSTART:20250310T100000Z"}));
  VdirStore store(tree.root());
  const auto events = store.events(utc("20250301T000000"), utc("20250401T000000"), std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "moved");
  // RECURRENCE-ID still gives the slot, 10:00, although the event was moved to noon and no master
  // is there to expand.
  EXPECT_EQ(events[0].occurrenceDate, utc("20250303T100000"));
  EXPECT_FALSE(events[0].hasRecurrenceRules());
  const auto first = store.eventWithIdentifier("a/c/o");
  ASSERT_TRUE(first);
  // Without a master the lookup returns the earliest override at its actual start.
  EXPECT_EQ(first->start, utc("20250303T120000"));
}

TEST(VdirEvents, IdentifiersAreLookedUpNeverTurnedIntoPaths) {
  Tree tree;
  tree.calendar("a/c");
  // A UID may contain slashes and dots. The lookup must match it as plain text, because tidying
  // the path would turn it into a different identifier.
  tree.ics("a/c", "e.ics", vevent("a/b/../c", {"DTSTART:20250301T100000Z"}));
  tree.write("x.ics", Tree::wrap(vevent("x", {"DTSTART:20250301T100000Z"})));
  VdirStore store(tree.root());
  EXPECT_TRUE(store.eventWithIdentifier("a/c/a/b/../c"));
  // These name real files by path, a file by its stem instead of its UID, or nothing at all. None
  // equals a calendar identifier followed by a UID, so none may find an event.
  for (const char* id : {"../../x", "a/c/../../x.ics", "a/c/e.ics", "a/c/e", "/etc/passwd", "", "a/c/"})
    EXPECT_FALSE(store.eventWithIdentifier(id)) << id;
}

TEST(VdirEvents, ACalendarOfManyFilesIsIndexedWhole) {
  // The first scan reads files in batches on a second thread while it parses.
  Tree tree;
  tree.calendar("a/c");
  tree.write("a/c/.hidden.ics", "");
  for (int i = 0; i < 300; ++i) {
    char start[32];
    // One event per minute gives distinct starts, so sorting by time restores the numeric order:
    // number 150 starts at 02:30. Sorting by name would put e10 before e2.
    std::snprintf(start, sizeof start, "DTSTART:20250301T%02d%02d00Z", i / 60, i % 60);
    tree.ics("a/c", "e" + std::to_string(i) + ".ics", vevent("e" + std::to_string(i), {start}));
  }
  // Placed among the file names, so an entry that cannot be read as a file must not cut short the
  // batch around it.
  std::filesystem::create_directories(tree.dir("a/c") / "dir150.ics");
  VdirStore store(tree.root());
  const auto events = store.events(utc("20250301T000000"), utc("20250302T000000"), std::nullopt);
  ASSERT_EQ(events.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(events[i].externalIdentifier, "e" + std::to_string(i));
}

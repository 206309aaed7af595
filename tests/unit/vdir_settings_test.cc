// Where the store finds calendars: both layouts under the root, khal's calendars and
// vdirsyncer's subscriptions, and the change notices for all of them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "records/color.h"
#include "unit/vdir_notices.h"
#include "unit/vdir_settings_fixture.h"

using namespace vdirtest;
using namespace std::chrono_literals;
using tolve::AccessStatus;
using tolve::Calendar;
using tolve::CalendarType;
using tolve::Event;
using tolve::Span;
using tolve::VdirStore;

namespace {

// "id|title|source|colour|w(ritable) or r|s(ubscribed) or -|type" of each calendar.
std::vector<std::string> describe(const std::vector<Calendar>& calendars) {
  std::vector<std::string> out;
  for (const Calendar& c : calendars) {
    // The type is printed as the enum's number. In the expected texts 0 stands for ordinary
    // calendars, 3 for subscriptions and 4 for khal's birthdays entry.
    out.push_back(c.identifier + "|" + c.title + "|" + c.sourceTitle + "|" + tolve::hex(c.color) + "|" +
                  (c.allowsContentModifications ? "w" : "r") + "|" + (c.isSubscribed ? "s" : "-") + "|" +
                  std::to_string(static_cast<int>(c.type)));
  }
  return out;
}

std::vector<std::string> ids(const std::vector<Calendar>& calendars) {
  std::vector<std::string> out;
  for (const Calendar& c : calendars) out.push_back(c.identifier);
  return out;
}

std::vector<std::string> titles(VdirStore& store) {
  std::vector<std::string> out;
  // The window is the single day on which event() places its events, and the order is the store's
  // own, so a wrong order fails a test as well as a missing event.
  for (const Event& e : store.events(utc("20250301T000000"), utc("20250302T000000"), std::nullopt))
    out.push_back(e.calendarIdentifier + ":" + e.title.value_or(""));
  return out;
}

std::string event(const std::string& uid, const std::string& title) {
  // Events built here all run from 10:00 to 11:00 on the same day, so in the lists the tests
  // compare it is their identifiers that decide the order.
  return vevent(uid, {"DTSTART:20250301T100000Z", "DTEND:20250301T110000Z", "SUMMARY:" + title});
}


using Texts = std::vector<std::string>;

// Polls `done` for a few seconds.
bool eventually(const std::function<bool()>& done) {
  // 250 tries with 20 ms between them give about 5 seconds, and one last look follows the final
  // sleep.
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Some khal files in the tests carry this section and others leave it out; the calendars are read
// either way.
const char* const kLocale =
    "[locale]\n"
    "timeformat = %H:%M\n";

}  // namespace

TEST(VdirLayout, CalendarsSitDirectlyUnderTheRootOrBelowAnAccountInOneRoot) {
  Home home;
  home.write(".local/share/calendars/displayname", "My calendars\n");
  home.write(".local/share/calendars/email", "me@example.org\n");
  home.ics(".local/share/calendars/work", "a.ics", event("a", "Direct"));
  home.write(".local/share/calendars/work/displayname", "Work\n");
  home.folder(".local/share/calendars/empty");
  home.ics(".local/share/calendars/acc/cal", "b.ics", event("b", "Below"));
  home.write(".local/share/calendars/acc/displayname", "Account\n");
  home.folder(".local/share/calendars/.hidden/cal");
  VdirStore store(home.root());

  // A folder that holds a folder is an account, so "acc" is not listed itself, while "empty"
  // counts as a calendar without any event file. The source is the displayname of the folder
  // above: the root's for "work", the account's for "acc/cal". A calendar without a displayname is
  // titled by its folder, and the dot folder is passed over.
  EXPECT_EQ(describe(store.calendars()), (Texts{"acc/cal|cal|Account|#59C3D9|w|-|0",
                                                "empty|empty|My calendars|#59C3D9|w|-|0",
                                                "work|Work|My calendars|#59C3D9|w|-|0"}));
  EXPECT_EQ(titles(store), (Texts{"acc/cal:Below", "work:Direct"}));
  ASSERT_TRUE(store.eventWithIdentifier("work/a"));
  ASSERT_TRUE(store.eventWithIdentifier("acc/cal/b"));

  // A new event goes into the calendar right under the root, and is found there.
  Event fresh;
  fresh.calendarIdentifier = "work";
  fresh.title = "New";
  fresh.start = utc("20250301T120000");
  fresh.end = utc("20250301T130000");
  // A save answers with an error text, or nullopt when it worked. It also fills in the new event's
  // identifiers on the object passed in, which the next two checks rely on: the calendar's
  // identifier starts one, and the other names the file.
  ASSERT_EQ(store.saveEvent(fresh, Span::thisEvent), std::nullopt);
  EXPECT_EQ(fresh.identifier.rfind("work/", 0), 0u);
  EXPECT_TRUE(fs::exists(home.root() / "work" / (fresh.externalIdentifier + ".ics")));
  // "New" comes last because it starts at 12:00, two hours after the others.
  EXPECT_EQ(titles(store), (Texts{"acc/cal:Below", "work:Direct", "work:New"}));
}

TEST(VdirLayout, ChangesOfCalendarsDirectlyUnderTheRootAreNoticed) {
  Home home;
  home.ics(".local/share/calendars/work", "a.ics", event("a", "A"));
  VdirStore store(home.root());
  // The watch must be up before the test writes files, or a change made too early could pass
  // without a notice.
  ASSERT_TRUE(store.waitUntilWatching(5s));
  Notices notices(store);
  ASSERT_EQ(titles(store), Texts{"work:A"});

  home.ics(".local/share/calendars/work", "b.ics", event("b", "B"));
  EXPECT_EQ(notices.await(1), 1);
  EXPECT_EQ(titles(store), (Texts{"work:A", "work:B"}));

  // A calendar that gains a folder becomes an account.
  home.ics(".local/share/calendars/work/team", "c.ics", event("c", "C"));
  // Here a new folder arrives together with its file, so more than one notice is allowed. "work"
  // stops being a calendar once "team" lies in it, and its own events a and b leave the list with
  // it.
  EXPECT_GE(notices.await(2), 2);
  EXPECT_EQ(ids(store.calendars()), Texts{"work/team"});
  EXPECT_EQ(titles(store), Texts{"work/team:C"});

  // A new calendar right under the root.
  const int before = notices.settle();
  // The count to beat is read again first, since the step above may have posted more notices than
  // it waited for.
  home.ics(".local/share/calendars/later", "d.ics", event("d", "D"));
  EXPECT_GE(notices.await(before + 1), before + 1);
  EXPECT_EQ(ids(store.calendars()), (Texts{"later", "work/team"}));
  EXPECT_EQ(titles(store), (Texts{"later:D", "work/team:C"}));
}

TEST(VdirAccess, ARootThatCannotExistIsUnknownLikeAMissingOne) {
  Home home;
  home.write("file", "not a folder");
  struct Case {
    const char* name;
    fs::path root;
    AccessStatus expected;
  };
  // The difference lies in where the file stands. A file in the middle of the path means the root
  // cannot exist, which counts as missing; a file at the root's own place is there but cannot be
  // opened as a folder, which counts as denied.
  const std::vector<Case> cases = {
      {"missing", home.home() / "nothing/calendars", AccessStatus::notDetermined},
      {"a file on the way", home.home() / "file/calendars", AccessStatus::notDetermined},
      {"a file itself", home.home() / "file", AccessStatus::denied},
      {"a folder", home.root(), AccessStatus::fullAccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VdirStore store(c.root);
    EXPECT_EQ(store.authorizationStatus(), c.expected);
  }
}

TEST(VdirKhal, KhalsCalendarsAreTheStoresWithKhalsNamesAndFlags) {
  Home home;
  // This calendar lies in the store's root and must not show up below: once khal's settings name
  // calendars, they replace the root's instead of joining them.
  home.ics(".local/share/calendars/acc/cal", "x.ics", event("x", "Not khal's"));
  home.ics("w", "a.ics", event("a", "Work"));
  home.folder("ro");
  home.folder("bd");
  home.write("cals/displayname", "Synced\n");
  home.write("cals/work/displayname", "Werk\n");
  home.ics("cals/work", "b.ics", event("b", "Found"));
  home.folder("cals/home");
  home.folder("cals/.hidden");
  home.write("cals/afile", "");
  home.khal(std::string("[calendars]\n") +
            "[[home]]\n"
            "path = ~/w\n"
            "[[ro]]\n"
            "path = $HOME/ro\n"
            "readonly = True\n"
            "[[bd]]\n"
            "path = ~/bd/\n"
            "type = birthdays\n"
            "[[all]]\n"
            "path = ~/cals/*\n"
            "type = discover\n"
            "readonly = True\n" +
            kLocale);
  // The old value is copied before setenv, which may invalidate the pointer getenv gave.
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.home().c_str(), 1);  // khal expands $HOME too
  // "$HOME/ro" is expanded from the environment while the store is built, and HOME is put back
  // before the calendars are asked for. "~" does not need this: it follows the home passed in
  // files(), as the tests that leave HOME alone show.
  VdirStore store(home.root(), home.files());
  ::setenv("HOME", oldHome.c_str(), 1);

  // Discovered folders take their displayname, else their folder name, with "1"
  // added while the name is taken; khal ignores readonly on a discover entry.
  EXPECT_EQ(describe(store.calendars()), (Texts{"Werk|Werk|Synced|#59C3D9|w|-|0",
                                                "bd|bd|home|#59C3D9|r|s|4",
                                                "home|home|home|#59C3D9|w|-|0",
                                                "home1|home1|Synced|#59C3D9|w|-|0",
                                                "ro|ro|home|#59C3D9|r|-|0"}));
  // Upper case sorts before lower case, so "Werk" leads both lists.
  EXPECT_EQ(titles(store), (Texts{"Werk:Found", "home:Work"}));
  // The file sets no default_calendar, so the first writable calendar in identifier order is
  // taken. That is "Werk", whose entry says readonly but is a discover entry.
  EXPECT_EQ(store.defaultCalendarForNewEvents()->identifier, "Werk");
  EXPECT_EQ(store.authorizationStatus(), AccessStatus::fullAccess);
}

// khal's names may hold a "/": then one calendar's identifier and a "/" can start
// another's, and events that start together are still ordered by their identifiers.
TEST(VdirKhal, EventsThatStartTogetherFollowTheirIdentifiersAcrossNestedNames) {
  Home home;
  home.ics("a", "1.ics", event("z1", "in x"));
  home.ics("b", "2.ics", event("u", "in x/y"));
  home.ics("c", "3.ics", event("m", "in w"));
  home.khal(std::string("[calendars]\n[[x]]\npath = ~/a\n[[x/y]]\npath = ~/b\n[[w]]\npath = ~/c\n") + kLocale);
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.home().c_str(), 1);
  VdirStore store(home.root(), home.files());
  ::setenv("HOME", oldHome.c_str(), 1);
  Texts ids;
  // The bounds are wide enough to take in every event. Going calendar by calendar, w, x, x/y,
  // would put "x/z1" before "x/y/u". Compared as whole identifiers, "x/y/u" comes first because
  // "y" is less than "z", so the store has to merge the events of nested names.
  for (const tolve::Event& e : store.events(-1e300, 1e300, std::nullopt)) ids.push_back(e.identifier);
  EXPECT_EQ(ids, (Texts{"w/m", "x/y/u", "x/z1"}));
}

TEST(VdirKhal, ColoursAsKhalChoosesThem) {
  Home home;
  struct Case {
    const char* folder;
    const char* own;    // the folder's `color` file, "" for none
    const char* entry;  // the entry's colour line, "" for none
    bool discover;
    const char* expected;
  };
  // An empty entry leaves the colour line out, which means auto, while "''" writes a line with an
  // empty value, which does not fall back to the folder's file. That is why rows b and c differ
  // with the same file. In row g, 196 is a palette number: 196 - 16 = 180 = 5 * 36, full red with
  // no green or blue.
  const std::vector<Case> cases = {
      {"a", "#00ff00", "'#123456'", false, "#123456"},  // the setting wins over the file
      {"b", "#00ff00", "", false, "#00FF00"},           // auto: the file
      {"c", "#00ff00", "''", false, "#59C3D9"},         // '': khal's default colour
      {"d", "#0000ff", "dark red", true, "#0000FF"},    // a discovered folder's own file wins
      {"e", "", "dark red", true, "#CD0000"},           // else the entry's, xterm's palette
      {"f", "#abc", "", false, "#AABBCC"},              // short forms are khal colours
      {"g", "", "196", false, "#FF0000"},
      {"h", "", "light blue", false, "#5C5CFF"},
      {"i", "red", "", false, "#59C3D9"},               // not a khal colour name
  };
  std::string config = "[calendars]\n";
  for (const Case& c : cases) {
    home.folder(std::string("d/") + c.folder + "/" + c.folder);
    if (*c.own) home.write(std::string("d/") + c.folder + "/" + c.folder + "/color", std::string(c.own) + "\n");
    config += std::string("[[") + c.folder + "]]\n";
    config += std::string("path = ~/d/") + c.folder + (c.discover ? "/*\ntype = discover\n" : "/" + std::string(c.folder) + "\n");
    if (*c.entry) config += std::string("color = ") + c.entry + "\n";
  }
  home.khal(config);
  VdirStore store(home.root(), home.files());
  const auto calendars = store.calendars();
  ASSERT_EQ(calendars.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].folder);
    EXPECT_EQ(calendars[i].identifier, cases[i].folder);
    EXPECT_EQ(tolve::hex(calendars[i].color), cases[i].expected);
  }
}

TEST(VdirKhal, DefaultIsKhalsDefaultWhenWritableElseTheFirstWritable) {
  struct Case {
    const char* defaultLine;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"default_calendar = b\n", "b"},
      {"default_calendar = ro\n", "a"},  // khal refuses that; the store falls back
      {"default_calendar = nothing\n", "a"},
      {"", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultLine);
    Home home;
    for (const char* name : {"a", "b", "ro"}) home.folder(name);
    // A default in the root's own file does not count once khal names the calendars.
    home.write(".local/share/calendars/default", "b\n");
    // The root's file names "b", so the three rows that expect "a" would fail if it were still
    // used. The second row also shows that "yes" counts as true for readonly.
    home.khal(std::string("[calendars]\n[[a]]\npath = ~/a\n[[b]]\npath = ~/b\n[[ro]]\npath = ~/ro\nreadonly = yes\n") +
              "[default]\n" + c.defaultLine);
    VdirStore store(home.root(), home.files());
    ASSERT_TRUE(store.defaultCalendarForNewEvents());
    EXPECT_EQ(store.defaultCalendarForNewEvents()->identifier, c.expected);
  }
}

TEST(VdirKhal, EventsInKhalsCalendarsOutsideTheRootAreSavedFoundAndRemoved) {
  Home home;
  home.ics("elsewhere/work", "a.ics", event("a", "A"));
  home.folder("ro");
  home.write("elsewhere/displayname", "Elsewhere\n");
  home.khal("[calendars]\n[[Work life]]\npath = ~/elsewhere/work\n[[ro]]\npath = ~/ro\nreadonly = True\n");
  VdirStore store(home.root(), home.files());
  // The identifier and title come from khal's section name, blank included, and the source from
  // the folder above. The folder's own name, "work", appears in neither.
  EXPECT_EQ(describe(store.calendars()), (Texts{"Work life|Work life|Elsewhere|#59C3D9|w|-|0",
                                                "ro|ro|home|#59C3D9|r|-|0"}));
  std::optional<Event> a = store.eventWithIdentifier("Work life/a");
  ASSERT_TRUE(a);
  a->title = "Changed";
  ASSERT_EQ(store.saveEvent(*a, Span::thisEvent), std::nullopt);
  // The changed event is read back through the store, which shows that the save reached the file
  // outside the root.
  EXPECT_EQ(titles(store), Texts{"Work life:Changed"});

  Event fresh;
  fresh.calendarIdentifier = "Work life";
  fresh.title = "New";
  fresh.start = utc("20250301T120000");
  fresh.end = utc("20250301T130000");
  ASSERT_EQ(store.saveEvent(fresh, Span::thisEvent), std::nullopt);
  // The file goes into the folder the entry's path names; no folder called "Work life" is
  // involved.
  EXPECT_TRUE(fs::exists(home.home() / "elsewhere/work" / (fresh.externalIdentifier + ".ics")));
  ASSERT_EQ(store.removeEvent(*store.eventWithIdentifier("Work life/a"), Span::thisEvent), std::nullopt);
  EXPECT_FALSE(fs::exists(home.home() / "elsewhere/work/a.ics"));

  // The copy's identifier is cleared so that the save is a new event for "ro" and not a move of
  // the one just saved.
  Event refused = fresh;
  refused.identifier.clear();
  refused.calendarIdentifier = "ro";
  EXPECT_EQ(store.saveEvent(refused, Span::thisEvent), "The calendar \"ro\" is read-only.");
}

TEST(VdirKhal, AMoveBetweenKhalsCalendarsNeedsNoStoreRoot) {
  Home home;
  // The fixture makes the root, so it is taken away here to see that a move neither needs it nor
  // creates it.
  fs::remove_all(home.root());
  home.ics("cal/work", "a.ics", event("a", "A"));
  home.folder("cal/home");
  home.khal("[calendars]\n[[work]]\npath = ~/cal/work\n[[home]]\npath = ~/cal/home\n");
  VdirStore store(home.root(), home.files());
  std::optional<Event> a = store.eventWithIdentifier("work/a");
  ASSERT_TRUE(a);
  // Changing the calendar's identifier and saving is how an event is moved. The single title
  // expected below shows that it was not left behind in "work" as a copy.
  a->calendarIdentifier = "home";
  ASSERT_EQ(store.saveEvent(*a, Span::thisEvent), std::nullopt);
  EXPECT_EQ(titles(store), Texts{"home:A"});
  EXPECT_FALSE(fs::exists(home.root()));
  // A move may not leave helper files with this prefix in the source folder or the target folder.
  for (const char* dir : {"cal/work", "cal/home"})
    for (const auto& entry : fs::directory_iterator(home.home() / dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tolve-")) << entry.path();
}

TEST(VdirKhal, AccessWordFollowsKhalsCalendarFolders) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> prepare;
    AccessStatus expected;
  };
  // One readable folder is enough: in the first row "a" is missing and access is still full. The
  // root exists in every row, yet "none there" is undetermined, so only khal's own folders count.
  const std::vector<Case> cases = {
      {"one readable folder", [](const Home& h) { h.folder("b"); }, AccessStatus::fullAccess},
      {"none there", [](const Home&) {}, AccessStatus::notDetermined},
      {"a file where a folder should be", [](const Home& h) { h.write("a", ""); }, AccessStatus::denied},
      {"an unreadable folder", [](const Home& h) { ::chmod(h.folder("a").c_str(), 0); }, AccessStatus::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // Permission bits do not stop root from reading, so the row could not give denied there.
    if (::geteuid() == 0 && std::string(c.name) == "an unreadable folder") continue;  // root reads anything
    c.prepare(home);
    home.khal("[calendars]\n[[a]]\npath = ~/a\n[[b]]\npath = ~/b\n");
    VdirStore store(home.root(), home.files());
    EXPECT_EQ(store.authorizationStatus(), c.expected);
  }
}

TEST(VdirKhal, AMalformedSettingsFileStillGivesWhatCanBeRead) {
  Home home;
  home.folder("a");
  home.folder("b");
  home.khal(
      "[calendars]\n"
      "[[a]]\n"
      "path = ~/a\n"
      "color = '#ff0000\n"     // unclosed: skipped, the colour falls back to the folder's
      "nonsense\n"
      "[[b]\n"                 // a broken section and its lines are dropped
      "path = ~/b\n"
      "[[c]]\n"
      "path = ~/b\n"
      "readonly = perhaps\n"   // not a boolean: skipped
      "\x01\xff garbage \x7f\n");
  home.vdirsyncer(
      "[storage x\n"
      "[pair p]\n"
      "a = \"local\"\n"
      "b = \"feed\"\n"
      "collections = null\n"
      "this is not ini\n"
      "[storage local]\n"
      "type = \"filesystem\"\n"
      "path = \"~/b\"\n"
      "fileext = \".ics\"\n"
      "[storage feed]\n"
      "type = \"http\"\n"
      "url = not json\n");
  VdirStore store(home.root(), home.files());
  // "c" is a subscription although the vdirsyncer file does not mention that name: its folder is
  // "~/b", the path of the filesystem storage. The pair needs only the other side's type, http, so
  // the unreadable url does no harm, and neither do the broken lines around it.
  EXPECT_EQ(describe(store.calendars()), (Texts{"a|a|home|#59C3D9|w|-|0", "c|c|home|#59C3D9|r|s|3"}));
}

TEST(VdirSubscriptions, CollectionsVdirsyncerFillsFromReadOnlySourcesAreSubscriptions) {
  struct Case {
    const char* name;
    const char* other;        // the other storage's options
    const char* collections;  // the pair's
    const char* path;         // the filesystem storage's, below the home
    std::vector<std::string> subscribed;
  };
  const char* const http = "type = \"http\"\nurl = \"http://127.0.0.1/x.ics\"";
  const char* const readOnly = "type = \"caldav\"\nurl = \"http://127.0.0.1/\"\nread_only = true";
  // With null the storage's path is itself the calendar; with names, each is a folder below the
  // path; "from a" or "from b" takes the folders found there. A triple gives the pair's own name
  // for the collection, then the name on side a, then on side b. The local storage is side b, so
  // the first triple marks "f2", and the second marks nothing because its side b is null, even
  // though "f1" exists.
  const std::vector<Case> cases = {
      {"http, null", http, "null", "~/.local/share/calendars/feeds/f1", {"feeds/f1"}},
      {"http, a name", http, "[\"f1\"]", "~/.local/share/calendars/feeds", {"feeds/f1"}},
      {"read-only caldav, discovered", readOnly, "[\"from a\", \"from b\"]", "~/.local/share/calendars/feeds/",
       {"feeds/f1", "feeds/f2"}},
      {"through a link", readOnly, "[\"from b\"]", "~/link/", {"feeds/f1", "feeds/f2"}},
      {"triples name each side", readOnly, "[[\"mine\", \"remote\", \"f2\"], [\"other\", \"f1\", null]]",
       "~/.local/share/calendars/feeds", {"feeds/f2"}},
      {"writable caldav", "type = \"caldav\"\nurl = \"http://127.0.0.1/\"", "[\"from a\", \"from b\"]",
       "~/.local/share/calendars/feeds", {}},
      {"read_only as text is no flag", "type = \"caldav\"\nread_only = \"true\"", "null",
       "~/.local/share/calendars/feeds/f1", {}},
      {"a relative path names no folder", http, "null", ".local/share/calendars/feeds/f1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.folder(".local/share/calendars/feeds/f1");
    home.folder(".local/share/calendars/feeds/f2");
    home.folder(".local/share/calendars/feeds/.f3");
    home.folder(".local/share/calendars/acc/mine");
    // The link leads to the same folders under another path, so a match must compare where paths
    // end up and not their spelling.
    fs::create_directory_symlink(home.root() / "feeds", home.home() / "link");
    // The pair stands before the storages it names, so the names can be looked up only after the
    // whole file is read.
    home.vdirsyncer(std::string("[general]\nstatus_path = \"~/.vdirsyncer/status/\"\n") +
                    "[pair p]\na = \"remote\"\nb = \"local\"\ncollections = " + c.collections + "\n" +
                    "[storage remote]\n" + c.other + "\n" + "[storage local]\ntype = \"filesystem\"\npath = \"" +
                    c.path + "\"\nfileext = \".ics\"\n");
    VdirStore store(home.root(), home.files());
    std::vector<std::string> subscribed;
    for (const Calendar& cal : store.calendars()) {
      // In these rows nothing else makes a calendar read-only, so the two flags have to be
      // opposites for each calendar, the unsubscribed "acc/mine" included.
      EXPECT_EQ(cal.isSubscribed, !cal.allowsContentModifications) << cal.identifier;
      if (!cal.isSubscribed) continue;
      EXPECT_EQ(cal.type, CalendarType::subscription);
      subscribed.push_back(cal.identifier);
    }
    EXPECT_EQ(subscribed, c.subscribed);
  }
}

TEST(VdirSubscriptions, ASubscriptionIsNeverTheDefaultAndRefusesSaves) {
  Home home;
  home.ics(".local/share/calendars/holidays", "h.ics", event("h", "Holiday"));
  home.folder(".local/share/calendars/zwork");
  home.write(".local/share/calendars/default", "holidays\n");
  home.vdirsyncer(
      "[pair holidays]\na = \"holidays_remote\"\nb = \"holidays_local\"\ncollections = null\n"
      "[storage holidays_remote]\ntype = \"http\"\nurl = \"http://127.0.0.1:1/h.ics\"\n"
      "[storage holidays_local]\ntype = \"filesystem\"\npath = \"~/.local/share/calendars/holidays\"\n"
      "fileext = \".ics\"\n");
  VdirStore store(home.root(), home.files());
  EXPECT_EQ(describe(store.calendars()), (Texts{"holidays|holidays|calendars|#59C3D9|r|s|3",
                                                "zwork|zwork|calendars|#59C3D9|w|-|0"}));
  // The root's default file names "holidays", but a default must be writable, so the choice falls
  // to the next calendar that is.
  EXPECT_EQ(store.defaultCalendarForNewEvents()->identifier, "zwork");
  std::optional<Event> h = store.eventWithIdentifier("holidays/h");
  ASSERT_TRUE(h);
  h->title = "Mine now";
  // The refusal holds for changing an event that is already there, and not only for adding one.
  // The answer is a text that names the calendar.
  EXPECT_EQ(store.saveEvent(*h, Span::thisEvent), "The calendar \"holidays\" is read-only.");
}

TEST(VdirSubscriptions, NothingInTheSettingsRunsACommand) {
  Home home;
  home.folder(".local/share/calendars/feed");
  // Each command in the settings below would create this file, so its absence shows that none of
  // them ran.
  const fs::path ran = home.home() / "ran";
  home.vdirsyncer(
      "[pair p]\na = \"remote\"\nb = \"local\"\ncollections = null\n"
      "[storage remote]\ntype = \"http\"\nurl.fetch = [\"command\", \"touch\", \"" + ran.string() + "\"]\n"
      "[storage local]\ntype = \"filesystem\"\npath.fetch = [\"command\", \"touch\", \"" + ran.string() + "\"]\n");
  home.khal("[calendars]\n[[x]]\npath = `touch " + ran.string() + "`\n[[y]]\npath = $(touch " + ran.string() + ")\n");
  VdirStore store(home.root(), home.files());
  // Neither path comes out absolute: khal's calendars are none.
  EXPECT_TRUE(store.calendars().empty());
  EXPECT_EQ(store.authorizationStatus(), AccessStatus::notDetermined);
  // This is checked last, after building the store, listing the calendars and asking for access
  // have each had the chance to start a command.
  EXPECT_FALSE(fs::exists(ran));
}

TEST(VdirKhal, ChangesToSettingsAndToKhalsFoldersAreNoticed) {
  Home home;
  home.ics("cals/a", "a.ics", event("a", "A"));
  home.write("unrelated/file", "x");
  home.khal("[calendars]\n[[found]]\npath = ~/cals/*\ntype = discover\n");
  VdirStore store(home.root(), home.files());
  ASSERT_TRUE(store.waitUntilWatching(5s));
  Notices notices(store);
  ASSERT_EQ(titles(store), Texts{"a:A"});

  // An event file in a calendar outside the root: one notice.
  home.ics("cals/a", "b.ics", event("b", "B"));
  EXPECT_EQ(notices.await(1), 1);
  EXPECT_EQ(titles(store), (Texts{"a:A", "a:B"}));

  // Each step below is noticed (the store may post twice when it starts to watch
  // new folders) and shows in the store.
  auto step = [&](const std::function<void()>& change, const std::function<bool()>& done) {
    // The count is taken once the notices of the previous step have come in, so a late one cannot
    // pass for this step's. The notice and the new content are checked apart: the content is
    // polled, since it may take more than one notice to arrive.
    const int before = notices.settle();
    change();
    EXPECT_GT(notices.await(before + 1), before);
    EXPECT_TRUE(eventually(done));
  };
  // A folder the discover entry finds, and its displayname that renames it.
  step([&] { home.ics("cals/c", "c.ics", event("c", "C")); },
       [&] { return titles(store) == Texts{"a:A", "a:B", "c:C"}; });
  // A displayname changes a discovered calendar's identifier too, and "Sea" then sorts before "a".
  step([&] { home.write("cals/c/displayname", "Sea\n"); },
       [&] { return ids(store.calendars()) == Texts{"Sea", "a"}; });

  // Files elsewhere in the home are nobody's calendar data.
  const int quiet = notices.settle();
  // The last of these writes is the telling one: it lands in the folder of khal's settings file,
  // beside it, so a watch on that folder has to look at names.
  home.write("unrelated/file", "y");
  home.write("other", "y");
  home.write(".config/khal/.config.swp", "x");
  EXPECT_EQ(notices.settle(500ms), quiet);

  // The settings file changes: an editor writes a new one and renames it into place.
  step([&] {
         // The rename puts a different file under the old name, so a watch tied to the old file
         // itself would miss this and later changes. The new settings also drop the discover
         // entry, which is why only "cals/a" remains.
         home.write(".config/khal/config.new", "[calendars]\n[[only]]\npath = ~/cals/a\ncolor = '#102030'\n");
         fs::rename(home.khalConfig().string() + ".new", home.khalConfig());
       },
       [&] { return describe(store.calendars()) == Texts{"only|only|cals|#102030|w|-|0"}; });
  // And the new calendars are watched.
  step([&] { home.ics("cals/a", "d.ics", event("d", "D")); },
       [&] { return titles(store) == Texts{"only:A", "only:B", "only:D"}; });
  // A vdirsyncer file that appears later marks a subscription.
  step([&] {
         // The folder of this settings file does not exist until now, so the store has to notice
         // the folder appearing as well as the file in it.
         home.vdirsyncer(
             "[pair p]\na = \"r\"\nb = \"l\"\ncollections = null\n[storage r]\ntype = \"http\"\nurl = \"x\"\n"
             "[storage l]\ntype = \"filesystem\"\npath = \"~/cals/a\"\nfileext = \".ics\"\n");
       },
       [&] { return describe(store.calendars()) == Texts{"only|only|cals|#102030|r|s|3"}; });
  // Without khal's file the root's calendars come back, and are watched.
  step([&] { fs::remove(home.khalConfig()); }, [&] { return store.calendars().empty(); });
  // The root was empty until this step, which is why removing khal's file first gave an empty
  // list. The vdirsyncer file is still there, but its folder lies outside the root and adds no
  // calendar.
  step([&] { home.ics(".local/share/calendars/mine", "m.ics", event("m", "M")); },
       [&] { return titles(store) == Texts{"mine:M"}; });
}

TEST(VdirKhal, ResetReadsTheSettingsAgain) {
  Home home;
  home.folder("a");
  home.folder("b");
  home.khal("[calendars]\n[[a]]\npath = ~/a\n");
  VdirStore store(home.root(), home.files());
  EXPECT_EQ(ids(store.calendars()), Texts{"a"});
  home.khal("[calendars]\n[[b]]\npath = ~/b\n");
  // The test does not wait for the watch: after reset() the next question to the store must
  // already be answered from the new file.
  store.reset();
  EXPECT_EQ(ids(store.calendars()), Texts{"b"});
}

TEST(VdirSettingsFiles, StoreChoiceSeesTheRootOrKhalsSettings) {
  Home home;
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  std::vector<Env> saved;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    // The old value is copied, and an unset variable is kept as nullopt, so that it can be unset
    // again instead of being left empty.
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("HOME", home.home().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home.root());
  EXPECT_FALSE(tolve::vdir::vdirRootOrKhalSettingsExist());
  // A settings file with an empty calendars section is enough; it need not name a calendar.
  home.khal("[calendars]\n");
  EXPECT_TRUE(tolve::vdir::vdirRootOrKhalSettingsExist());
  ::setenv("XDG_CONFIG_HOME", (home.home() / "elsewhere").c_str(), 1);
  // With XDG_CONFIG_HOME set to an absolute path, the file under "~/.config" no longer counts,
  // although it is still there.
  EXPECT_FALSE(tolve::vdir::vdirRootOrKhalSettingsExist());
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_TRUE(tolve::vdir::vdirRootOrKhalSettingsExist());
  ::setenv("XDG_DATA_HOME", (home.home() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.home() / "elsewhere").c_str(), 1);
  // The settings are pointed at a folder without any khal file, so only the root under
  // XDG_DATA_HOME can make the next answer true.
  home.folder("data/calendars");
  EXPECT_TRUE(tolve::vdir::vdirRootOrKhalSettingsExist());
  // The checks above are EXPECT ones, which do not leave the test when they fail, so the
  // environment is restored for the tests that run after this one in the same process.
  for (const Env& e : saved) {
    if (e.old) ::setenv(e.name, e.old->c_str(), 1);
    else ::unsetenv(e.name);
  }
}

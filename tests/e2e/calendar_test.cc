// The "cal." commands end to end: the built helper over a real vdir tree.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr double kHour = 3'600'000;
constexpr double kDay = 24 * kHour;
constexpr double kWeek = 7 * kDay;
constexpr double kMonday = 1'740'996'000'000;  // 2025-03-03T10:00:00Z, a Monday

std::string vevent(const std::string& uid, const std::vector<std::string>& lines) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                    "\r\nDTSTAMP:20250101T000000Z\r\n";
  for (const std::string& line : lines) out += line + "\r\n";
  return out + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A store of two accounts built before the helper starts:
//   acc/work  "Work", the default, holding a weekly "Standup" of five Mondays from kMonday
//   acc/home  "Home", holding one "Dentist" on the Tuesday
//   feeds/holidays  read-only subscription, holding one "Holiday" on the Wednesday
class CalendarCommands : public ::testing::Test {
 protected:
  CalendarCommands() { fresh(); }

  // A new store with a helper not yet started on it.
  void fresh() {
    helper_.reset();
    home_ = std::make_unique<TempDir>();
    writeFile(root() / "default", "acc/work\n");
    writeFile(root() / "acc/displayname", "Mine\n");
    writeFile(root() / "acc/work/displayname", "Work\n");
    writeFile(root() / "acc/work/color", "#1a2B3cff\n");
    writeFile(root() / "acc/work/weekly.ics",
              vevent("weekly", {"DTSTART:20250303T100000Z", "DTEND:20250303T103000Z", "RRULE:FREQ=WEEKLY;COUNT=5",
                                "SUMMARY:Standup", "URL:https://meet.example.org/standup"}));
    writeFile(root() / "acc/home/displayname", "Home\n");
    writeFile(root() / "acc/home/dentist.ics",
              vevent("dentist", {"DTSTART:20250304T090000Z", "DTEND:20250304T100000Z", "SUMMARY:Dentist"}));
    writeFile(root() / "feeds/holidays/displayname", "Holidays\n");
    writeFile(root() / "feeds/holidays/type", "subscription\n");
    writeFile(root() / "feeds/holidays/readonly", "");
    writeFile(root() / "feeds/holidays/holiday.ics",
              vevent("holiday", {"DTSTART;VALUE=DATE:20250305", "SUMMARY:Holiday"}));
  }

  fs::path root() const { return home_->path() / "data" / "calendars"; }

  Helper& helper() {
    if (!helper_) {
      Helper::Options options;
      options.home = home_->path();
      options.env["TZ"] = "UTC";
      helper_ = std::make_unique<Helper>(options);
    }
    return *helper_;
  }

  // The result of a successful call; fails the test on an error reply.
  Json result(const Json& request) {
    Json answer = helper().call(request);
    EXPECT_EQ(answer["ok"], true) << request.dump() << " -> " << answer.dump();
    return answer["result"];
  }

  Json events(double from, double to, const Json& calendars = nullptr) {
    Json request = {{"id", "q"}, {"cmd", "cal.events"}, {"from", from}, {"to", to}};
    if (!calendars.is_null()) request["calendars"] = calendars;
    return result(request);
  }

  // "title@day" of every event in acc/work over six weeks, the day counted from kMonday.
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const Json& e : events(kMonday - kDay, kMonday + 6 * kWeek, {"acc/work"})) {
      const double day = (e["start"].get<double>() - kMonday) / kDay;
      std::ostringstream item;
      item << e["title"].get<std::string>() << "@" << day;
      out.push_back(item.str());
    }
    return out;
  }

  std::unique_ptr<TempDir> home_;
  std::unique_ptr<Helper> helper_;  // after home_: stops before its store goes
};

using Titles = std::vector<std::string>;

TEST_F(CalendarCommands, StatusAndCalendars) {
  EXPECT_EQ(result({{"id", 1}, {"cmd", "cal.status"}, {"extra", true}}), Json({{"status", "full"}}));
  const Json calendars = result({{"id", 2}, {"cmd", "cal.calendars"}});
  EXPECT_EQ(calendars.dump(),
            R"([{"id":"acc/home","title":"Home","color":"#59C3D9","source":"Mine","writable":true,"subscribed":false,"isDefault":false},)"
            R"({"id":"acc/work","title":"Work","color":"#1A2B3C","source":"Mine","writable":true,"subscribed":false,"isDefault":true},)"
            R"({"id":"feeds/holidays","title":"Holidays","color":"#59C3D9","source":"feeds","writable":false,"subscribed":true,"isDefault":false}])");
}

TEST_F(CalendarCommands, AccessCreatesAMissingStoreAndReportsIt) {
  fs::remove_all(root());
  EXPECT_EQ(result({{"id", 1}, {"cmd", "cal.status"}}), Json({{"status", "unknown"}}));
  EXPECT_EQ(result({{"id", "a"}, {"cmd", "cal.access"}}),
            Json({{"granted", true}, {"status", "full"}, {"error", ""}}));
  const Json calendars = result({{"id", 2}, {"cmd", "cal.calendars"}});
  EXPECT_EQ(calendars.dump(),
            R"([{"id":"local/calendar","title":"Calendar","color":"#59C3D9","source":"Local","writable":true,"subscribed":false,"isDefault":true}])");
  // An existing store is left as it is.
  EXPECT_EQ(result({{"id", "b"}, {"cmd", "cal.access"}}),
            Json({{"granted", true}, {"status", "full"}, {"error", ""}}));
}

TEST_F(CalendarCommands, EventsNeedBothEndsOfTheRange) {
  for (const Json& request : {
           Json{{"id", 1}, {"cmd", "cal.events"}, {"to", kMonday}},
           Json{{"id", 1}, {"cmd", "cal.events"}, {"from", "1740996000000"}, {"to", kMonday}},
           Json{{"id", 1}, {"cmd", "cal.events"}, {"from", kMonday}},
           Json{{"id", 1}, {"cmd", "cal.events"}, {"from", kMonday}, {"to", nullptr}},
       }) {
    EXPECT_EQ(helper().call(request), Json({{"id", 1}, {"ok", false}, {"error", "from/to required"}}))
        << request.dump();
  }
}

TEST_F(CalendarCommands, ThreeOccurrencesOfASeriesShareTheirIdentifier) {
  const Json found = events(kMonday - kHour, kMonday + 2 * kWeek + kHour);
  std::vector<double> occurrences;
  for (const Json& e : found) {
    if (e["id"] != "acc/work/weekly") continue;
    EXPECT_EQ(e["externalId"], "weekly");
    EXPECT_EQ(e["calendar"], "acc/work");
    EXPECT_EQ(e["recurring"], true);
    EXPECT_EQ(e["url"], "https://meet.example.org/standup");
    EXPECT_EQ(e["end"].get<double>() - e["start"].get<double>(), 30 * 60000);
    EXPECT_EQ(e["occurrence"], e["start"]);
    occurrences.push_back(e["occurrence"].get<double>());
  }
  EXPECT_EQ(occurrences, (std::vector<double>{kMonday, kMonday + kWeek, kMonday + 2 * kWeek}));
  // Written as whole numbers, without a fraction.
  bool whole = false;
  for (const std::string& line : helper().rawLines())
    whole = whole || line.find("\"start\":1740996000000,") != std::string::npos;
  EXPECT_TRUE(whole);
}

TEST_F(CalendarCommands, CalendarFilters) {
  const double from = kMonday - kDay, to = kMonday + kWeek - kDay;
  auto ids = [&](const Json& calendars) {
    std::vector<std::string> out;
    for (const Json& e : result({{"id", 3}, {"cmd", "cal.events"}, {"from", from}, {"to", to}, {"calendars", calendars}}))
      out.push_back(e["id"]);
    return out;
  };
  const std::vector<std::string> all = {"acc/work/weekly", "acc/home/dentist", "feeds/holidays/holiday"};
  EXPECT_EQ(ids(nullptr), all);
  EXPECT_EQ(ids(Json::array()), std::vector<std::string>{});
  EXPECT_EQ(ids({"nope", "acc"}), std::vector<std::string>{});
  EXPECT_EQ(ids({"acc/home", "acc/home"}), std::vector<std::string>{"acc/home/dentist"});
  EXPECT_EQ(ids({"feeds/holidays", "nope", "acc/work"}),
            (std::vector<std::string>{"acc/work/weekly", "feeds/holidays/holiday"}));
  EXPECT_EQ(ids({"acc/home", 1}), all);
  EXPECT_EQ(ids("acc/home"), all);
}

TEST_F(CalendarCommands, SaveCreatesInTheDefaultCalendarAndUpdatesById) {
  const Json created = helper().call({{"id", 41}, {"cmd", "cal.save"}, {"title", "Review"}, {"calendarId", "nope"},
                                      {"start", kMonday + kDay}, {"end", kMonday + kDay + kHour},
                                      {"location", "Room 1"}, {"url", "https://x.example/r"}});
  ASSERT_EQ(created["id"], 41);
  const std::string id = created["result"]["id"];
  ASSERT_EQ(id.rfind("acc/work/", 0), 0u) << id;
  const std::string uid = id.substr(9);
  EXPECT_TRUE(fs::exists(root() / "acc/work" / (uid + ".ics")));

  // Request ids that name events come back as they were sent.
  const Json updated = helper().call({{"id", id}, {"cmd", "cal.save"}, {"title", "Review 2"}, {"url", ""},
                                      {"allDay", "yes"}, {"start", kMonday + kDay + kHour},
                                      {"end", kMonday + kDay + 2 * kHour}});
  EXPECT_EQ(updated, Json({{"id", id}, {"ok", true}, {"result", {{"id", id}}}}));
  const Json found = events(kMonday + kDay, kMonday + 2 * kDay);
  Json review;
  for (const Json& e : found)
    if (e["id"] == id) review = e;
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["title"], "Review 2");
  EXPECT_EQ(review["location"], "Room 1");
  EXPECT_EQ(review["url"], "https://x.example/r");
  EXPECT_EQ(review["allDay"], false);
  EXPECT_EQ(review["start"], kMonday + kDay + kHour);
  EXPECT_EQ(review["recurring"], false);

  // A link that does not parse removes it.
  result({{"id", id}, {"cmd", "cal.save"}, {"url", "not a link"}});
  for (const Json& e : events(kMonday + kDay, kMonday + 2 * kDay))
    if (e["id"] == id) {
      EXPECT_EQ(e["url"], "");
    }

  EXPECT_EQ(helper().call({{"id", id}, {"cmd", "cal.delete"}}),
            Json({{"id", id}, {"ok", true}, {"result", {{"deleted", true}}}}));
  EXPECT_FALSE(fs::exists(root() / "acc/work" / (uid + ".ics")));
}

TEST_F(CalendarCommands, SaveWithAnUnknownTextIdCreatesAnEventOfItsOwn) {
  const Json answer = helper().call({{"id", "acc/home/nothing"}, {"cmd", "cal.save"}, {"calendarId", "acc/home"},
                                     {"title", "Fresh"}, {"start", kMonday}, {"end", kMonday + kHour}});
  EXPECT_EQ(answer["id"], "acc/home/nothing");
  const std::string id = answer["result"]["id"];
  EXPECT_EQ(id.rfind("acc/home/", 0), 0u);
  EXPECT_NE(id, "acc/home/nothing");
}

TEST_F(CalendarCommands, RruleIsClearedByAnyValueAndReplacedByText) {
  const std::string id = "acc/work/weekly";
  // Without "rrule" the rule stays.
  result({{"id", id}, {"cmd", "cal.save"}, {"span", "future"}, {"title", "Sync"}});
  EXPECT_EQ(summary(), (Titles{"Sync@0", "Sync@7", "Sync@14", "Sync@21", "Sync@28"}));

  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", "FREQ=DAILY;INTERVAL=2;COUNT=3"}});
  EXPECT_EQ(summary(), (Titles{"Sync@0", "Sync@2", "Sync@4"}));

  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", nullptr}});
  EXPECT_EQ(summary(), (Titles{"Sync@0"}));
  const Json plain = events(kMonday, kMonday + kHour)[0];
  EXPECT_EQ(plain["recurring"], false);
  EXPECT_EQ(plain["occurrence"], plain["start"]);

  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", "FREQ=WEEKLY;COUNT=2"}});
  EXPECT_EQ(summary(), (Titles{"Sync@0", "Sync@7"}));
  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", ""}});
  EXPECT_EQ(summary(), (Titles{"Sync@0"}));
  EXPECT_EQ(readFile(root() / "acc/work/weekly.ics").find("RRULE"), std::string::npos);
}

TEST_F(CalendarCommands, OccurrenceLookupTolerance) {
  const std::string id = "acc/work/weekly";
  // Half a second off still names the second Monday.
  result({{"id", id}, {"cmd", "cal.save"}, {"occurrence", kMonday + kWeek + 500}, {"title", "Second"}});
  // A whole second off names nothing: the series as a whole, at its first occurrence.
  result({{"id", id}, {"cmd", "cal.save"}, {"occurrence", kMonday + 2 * kWeek + 1000}, {"title", "First"}});
  EXPECT_EQ(summary(), (Titles{"First@0", "Second@7", "Standup@14", "Standup@21", "Standup@28"}));
  // As does an occurrence given as text.
  result({{"id", id}, {"cmd", "cal.delete"}, {"occurrence", std::to_string(kMonday + 3 * kWeek)}, {"span", "this"}});
  EXPECT_EQ(summary(), (Titles{"Second@7", "Standup@14", "Standup@21", "Standup@28"}));
}

TEST_F(CalendarCommands, AnOccurrenceMovedToAnotherDayIsStillTheOneNamed) {
  // The third Monday moved to the Thursday, the fourth to the Monday's early morning.
  std::string text = readFile(root() / "acc/work/weekly.ics");
  const std::string moves =
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:20250317T100000Z\r\n"
      "DTSTART:20250320T100000Z\r\nDTEND:20250320T103000Z\r\nSUMMARY:Thursday\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:20250324T100000Z\r\n"
      "DTSTART:20250324T060000Z\r\nDTEND:20250324T063000Z\r\nSUMMARY:Early\r\nEND:VEVENT\r\n";
  text.insert(text.find("END:VCALENDAR"), moves);
  writeFile(root() / "acc/work/weekly.ics", text);
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Thursday@17", "Early@20.8333", "Standup@28"}));

  Json thursday, early;
  for (const Json& e : events(kMonday, kMonday + 4 * kWeek, {"acc/work"})) {
    if (e["title"] == "Thursday") thursday = e;
    if (e["title"] == "Early") early = e;
  }
  ASSERT_EQ(thursday["occurrence"], kMonday + 2 * kWeek);
  result({{"id", "acc/work/weekly"}, {"cmd", "cal.save"}, {"occurrence", thursday["occurrence"]}, {"title", "Thu"}});
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Thu@17", "Early@20.8333", "Standup@28"}));
  result({{"id", "acc/work/weekly"}, {"cmd", "cal.delete"}, {"occurrence", early["occurrence"]}, {"span", "future"}});
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Thu@17"}));
}

TEST_F(CalendarCommands, SpansOnTheThirdOfAWeeklySeries) {
  const std::string id = "acc/work/weekly";
  const double third = kMonday + 2 * kWeek;
  struct Case {
    const char* name;
    Json request;
    Titles after;
  };
  const Case cases[] = {
      {"save this",
       {{"cmd", "cal.save"}, {"span", "this"}, {"title", "Moved"}, {"start", third + kHour}, {"end", third + 2 * kHour}},
       {"Standup@0", "Standup@7", "Moved@14.0417", "Standup@21", "Standup@28"}},
      {"save with span in the wrong case",
       {{"cmd", "cal.save"}, {"span", "Future"}, {"title", "Only"}},
       {"Standup@0", "Standup@7", "Only@14", "Standup@21", "Standup@28"}},
      {"save future",
       {{"cmd", "cal.save"}, {"span", "future"}, {"title", "Later"}},
       {"Standup@0", "Standup@7", "Later@14", "Later@21", "Later@28"}},
      {"delete this", {{"cmd", "cal.delete"}}, {"Standup@0", "Standup@7", "Standup@21", "Standup@28"}},
      {"delete future", {{"cmd", "cal.delete"}, {"span", "future"}}, {"Standup@0", "Standup@7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Json request = c.request;
    request["id"] = id;
    request["occurrence"] = third;
    const Json answer = helper().call(request);
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(summary(), c.after);
    if (std::string(c.name) == "save future") {
      // The later occurrences are a new series, named by the reply.
      const std::string next = answer["result"]["id"];
      EXPECT_NE(next, id);
      for (const Json& e : events(third - kHour, third + 3 * kWeek, {"acc/work"}))
        EXPECT_EQ(e["id"], e["title"] == "Later" ? next : id);
    }
  }
}

TEST_F(CalendarCommands, EventNotFound) {
  EXPECT_EQ(helper().call({{"id", 12}, {"cmd", "cal.delete"}}),
            Json({{"id", 12}, {"ok", false}, {"error", "event not found"}}));
  EXPECT_EQ(helper().call({{"id", "acc/work/nothing"}, {"cmd", "cal.delete"}, {"occurrence", kMonday}}),
            Json({{"id", "acc/work/nothing"}, {"ok", false}, {"error", "event not found"}}));
  // A whole event's identifier with "/" tricks is looked up, never used as a path.
  EXPECT_EQ(helper().call({{"id", "acc/work/../home/dentist"}, {"cmd", "cal.delete"}})["error"], "event not found");
  EXPECT_TRUE(fs::exists(root() / "acc/home/dentist.ics"));
}

TEST_F(CalendarCommands, ReadOnlyCalendarsRefuseSavesWithTheStoresText) {
  const std::string before = readFile(root() / "feeds/holidays/holiday.ics");
  const Json refusals[] = {
      helper().call({{"id", 1}, {"cmd", "cal.save"}, {"calendarId", "feeds/holidays"}, {"title", "Mine"},
                     {"start", kMonday}, {"end", kMonday + kHour}}),
      helper().call({{"id", "feeds/holidays/holiday"}, {"cmd", "cal.save"}, {"title", "Changed"}}),
      helper().call({{"id", "feeds/holidays/holiday"}, {"cmd", "cal.delete"}}),
  };
  for (const Json& answer : refusals) {
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "The calendar \"Holidays\" is read-only.");
  }
  EXPECT_EQ(readFile(root() / "feeds/holidays/holiday.ics"), before);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root() / "feeds/holidays")) ++files;
  EXPECT_EQ(files, 4u);  // displayname, type, readonly, holiday.ics
}

TEST_F(CalendarCommands, OtherRefusalsCarryTheStoresTextAndChangeNothing) {
  const std::string before = readFile(root() / "acc/work/weekly.ics");
  struct Case {
    Json request;
    const char* error;
  };
  const Case cases[] = {
      {{{"id", "acc/work/weekly"}, {"cmd", "cal.save"}, {"rrule", "FREQ=DAILY;INTERVAL=0"}},
       "The recurrence interval must be at least 1."},
      {{{"id", "acc/work/weekly"}, {"cmd", "cal.save"}, {"rrule", "FREQ=DAILY;COUNT=-2"}},
       "The recurrence count must be at least 1."},
      {{{"id", "acc/work/weekly"}, {"cmd", "cal.save"}, {"start", kMonday + kHour}},
       "The start date must be before the end date."},
      {{{"id", 1}, {"cmd", "cal.save"}, {"title", "No end"}, {"start", kMonday}}, "No end date has been set."},
      {{{"id", 2}, {"cmd", "cal.save"}, {"title", "No start"}, {"end", kMonday}}, "No start date has been set."},
  };
  for (const Case& c : cases) {
    const Json answer = helper().call(c.request);
    EXPECT_EQ(answer, Json({{"id", c.request["id"]}, {"ok", false}, {"error", c.error}})) << c.request.dump();
  }
  EXPECT_EQ(readFile(root() / "acc/work/weekly.ics"), before);
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Standup@14", "Standup@21", "Standup@28"}));
}

TEST_F(CalendarCommands, MovingAnEventToAnotherCalendarChangesItsIdentifier) {
  EXPECT_EQ(helper().call({{"id", "acc/home/dentist"}, {"cmd", "cal.save"}, {"calendarId", "acc/work"}}),
            Json({{"id", "acc/home/dentist"}, {"ok", true}, {"result", {{"id", "acc/work/dentist"}}}}));
  EXPECT_FALSE(fs::exists(root() / "acc/home/dentist.ics"));
  const Json moved = events(kMonday, kMonday + kDay, {"acc/work"});
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1]["id"], "acc/work/dentist");
  EXPECT_EQ(moved[1]["title"], "Dentist");
  EXPECT_EQ(helper().call({{"id", "acc/home/dentist"}, {"cmd", "cal.delete"}})["error"], "event not found");
}

TEST_F(CalendarCommands, AnotherProcessWritingIntoTheStoreIsOneChangeEvent) {
  helper();
  // The watcher starts beside "ready": probe until it reports, then let it settle.
  bool watching = false;
  for (int i = 0; i < 20 && !watching; ++i) {
    writeFile(root() / "acc/home/probe.ics", vevent("probe", {"DTSTART:20250301T000000Z"}));
    watching = helper().awaitEvent("calendar-changed", 500ms).has_value();
  }
  ASSERT_TRUE(watching);
  helper().drain(500ms);

  writeFile(root() / "acc/home/outside.ics",
            vevent("outside", {"DTSTART:20250304T150000Z", "DTEND:20250304T160000Z", "SUMMARY:Outside"}));
  const std::vector<Json> lines = helper().drain(1000ms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Json({{"event", "calendar-changed"}}));
  EXPECT_EQ(helper().rawLines().back(), R"({"event":"calendar-changed"})");
  std::vector<std::string> titles;
  for (const Json& e : events(kMonday, kMonday + 2 * kDay, {"acc/home"})) titles.push_back(e["title"]);
  EXPECT_EQ(titles, (Titles{"Dentist", "Outside"}));
}

}  // namespace
}  // namespace e2e

// The "cal." commands end to end: the built helper over a real store. One table of
// cases runs against both stores (a vdir tree, and the test run's private Evolution
// Data Server); cases that only one store can show stand apart below it.

#include <gtest/gtest.h>

#include <sstream>

#include "e2e/harness.h"
#include "e2e/test_store.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Milliseconds, the unit of the commands' times. Doubles hold these whole numbers exactly, so the
// tests can compare times with ==.
constexpr double kHour = 3'600'000;
constexpr double kDay = 24 * kHour;
constexpr double kWeek = 7 * kDay;
constexpr double kMonday = 1'740'996'000'000;  // 2025-03-03T10:00:00Z, a Monday

using Titles = std::vector<std::string>;

// Runs each case once per store kind. The store and the helper are separate, so a test can restart
// the helper on the same data, or lay the data down anew with fresh().
class CalendarCommands : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    store_ = makeStore(GetParam());
    // GTEST_SKIP returns from SetUp, so fresh() never runs on a null store_.
    if (!store_) GTEST_SKIP() << "no private Evolution Data Server in this run (scripts/test.sh starts one)";
    fresh();
  }

  // The store laid down anew, with a helper not yet started on it.
  void fresh() {
    // The helper has to stop first, or it would still be running on the store while that is
    // replaced.
    helper_.reset();
    store_->fresh();
  }

  TestStore& store() { return *store_; }
  std::string work() const { return store_->calendar("work"); }
  std::string home() const { return store_->calendar("home"); }
  std::string weekly() const { return work() + "/weekly"; }

  Helper& helper() {
    // Started on first use, so a test that needs it running before an outside write must call
    // helper() first.
    if (!helper_) helper_ = std::make_unique<Helper>(store_->helperOptions());
    return *helper_;
  }

  // The result of a successful call; fails the test on an error reply.
  Json result(const Json& request) {
    Json answer = helper().call(request);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After an error reply the test goes on with a null result.
    EXPECT_EQ(answer["ok"], true) << request.dump() << " -> " << answer.dump();
    return answer["result"];
  }

  Json events(double from, double to, const Json& calendars = nullptr) {
    Json request = {{"id", "q"}, {"cmd", "cal.events"}, {"from", from}, {"to", to}};
    // A null filter is left out of the request altogether; sending an explicit null is a case of
    // its own in CalendarFilters.
    if (!calendars.is_null()) request["calendars"] = calendars;
    return result(request);
  }

  // "title@day" of every event in the work calendar over six weeks, the day counted
  // from kMonday.
  std::vector<std::string> summary() {
    // The range starts a day early and ends six weeks on, so it takes in the whole weekly series,
    // which shows as days 0, 7, 14, 21 and 28.
    std::vector<std::string> out;
    for (const Json& e : events(kMonday - kDay, kMonday + 6 * kWeek, {work()})) {
      const double day = (e["start"].get<double>() - kMonday) / kDay;
      std::ostringstream item;
      // The stream's default six significant digits shape the fractions: an hour past day 14
      // prints as 14.0417, four hours before day 21 as 20.8333.
      item << e["title"].get<std::string>() << "@" << day;
      out.push_back(item.str());
    }
    return out;
  }

  std::unique_ptr<TestStore> store_;
  std::unique_ptr<Helper> helper_;  // after store_: stops before its store goes
};

TEST_P(CalendarCommands, StatusAndCalendars) {
  // The unknown member "extra" must not disturb the command.
  EXPECT_EQ(result({{"id", 1}, {"cmd", "cal.status"}, {"extra", true}}), Json({{"status", "full"}}));
  EXPECT_EQ(result({{"id", 2}, {"cmd", "cal.calendars"}}), store().calendars());
}

TEST_P(CalendarCommands, EventsNeedBothEndsOfTheRange) {
  // A bound that is text or null counts as missing, even when the text spells a valid time.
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

TEST_P(CalendarCommands, ThreeOccurrencesOfASeriesShareTheirIdentifier) {
  // The extra hour at the end brings in the third Monday, which starts exactly two weeks after the
  // first; the fourth stays out.
  const Json found = events(kMonday - kHour, kMonday + 2 * kWeek + kHour);
  std::vector<double> occurrences;
  for (const Json& e : found) {
    // No calendar filter is given, so events of other series can be among the results.
    if (e["id"] != weekly()) continue;
    EXPECT_EQ(e["externalId"], "weekly");
    EXPECT_EQ(e["calendar"], work());
    EXPECT_EQ(e["recurring"], true);
    EXPECT_EQ(e["url"], "https://meet.example.org/standup");
    EXPECT_EQ(e["end"].get<double>() - e["start"].get<double>(), 30 * 60000);
    // For an occurrence that has not been moved, the time that names it is its start.
    EXPECT_EQ(e["occurrence"], e["start"]);
    occurrences.push_back(e["occurrence"].get<double>());
  }
  EXPECT_EQ(occurrences, (std::vector<double>{kMonday, kMonday + kWeek, kMonday + 2 * kWeek}));
  // Written as whole numbers, without a fraction.
  bool whole = false;
  // The raw line is searched because parsed JSON numbers compare equal as 1 and 1.0. The comma in
  // the pattern ends the number, so a trailing ".0" would not match.
  for (const std::string& line : helper().rawLines())
    whole = whole || line.find("\"start\":1740996000000,") != std::string::npos;
  EXPECT_TRUE(whole);
}

TEST_P(CalendarCommands, CalendarFilters) {
  // From Sunday to Sunday, both at 10:00: one weekly occurrence fits, beside the dentist.
  const double from = kMonday - kDay, to = kMonday + kWeek - kDay;
  auto ids = [&](const Json& calendars) {
    std::vector<std::string> out;
    // Built by hand and not through events(), which would leave out the null that the first check
    // has to send.
    for (const Json& e : result({{"id", 3}, {"cmd", "cal.events"}, {"from", from}, {"to", to}, {"calendars", calendars}}))
      out.push_back(e["id"]);
    return out;
  };
  const std::vector<std::string> all = {weekly(), home() + "/dentist"};
  // Null means no filter, while an empty array is a filter that lets nothing through.
  EXPECT_EQ(ids(nullptr), all);
  EXPECT_EQ(ids(Json::array()), std::vector<std::string>{});
  EXPECT_EQ(ids({"nope", "acc"}), std::vector<std::string>{});
  // Naming a calendar twice must not list its events twice.
  EXPECT_EQ(ids({home(), home()}), std::vector<std::string>{home() + "/dentist"});
  // Unknown identifiers are passed over and do not spoil the known one beside them.
  EXPECT_EQ(ids({store().readOnlyCalendar(), "nope", work()}), std::vector<std::string>{weekly()});
  // An array with a member that is not text counts as no filter, and so does a bare string in
  // place of an array.
  EXPECT_EQ(ids({home(), 1}), all);
  EXPECT_EQ(ids(home()), all);
}

TEST_P(CalendarCommands, SaveCreatesInTheDefaultCalendarAndUpdatesById) {
  // No calendar is called "nope", so the event lands in the default one.
  const Json created = helper().call({{"id", 41}, {"cmd", "cal.save"}, {"title", "Review"}, {"calendarId", "nope"},
                                      {"start", kMonday + kDay}, {"end", kMonday + kDay + kHour},
                                      {"location", "Room 1"}, {"url", "https://x.example/r"}});
  // The outer "id" echoes the request; the new event's identifier is the one inside "result".
  ASSERT_EQ(created["id"], 41);
  const std::string id = created["result"]["id"];
  const std::string prefix = store().defaultCalendar() + "/";
  ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
  // An event identifier is the calendar's identifier, "/" and the UID. stored() wants the UID
  // alone.
  const std::string uid = id.substr(prefix.size());
  EXPECT_NE(store().stored(store().defaultName(), uid), "");

  // Request ids that name events come back as they were sent.
  const Json updated = helper().call({{"id", id}, {"cmd", "cal.save"}, {"title", "Review 2"}, {"url", ""},
                                      {"allDay", "yes"}, {"start", kMonday + kDay + kHour},
                                      {"end", kMonday + kDay + 2 * kHour}});
  EXPECT_EQ(updated, Json({{"id", id}, {"ok", true}, {"result", {{"id", id}}}}));
  const Json found = events(kMonday + kDay, kMonday + 2 * kDay);
  Json review;
  for (const Json& e : found)
    if (e["id"] == id) review = e;
  // `review` stays null when no event has the identifier, and the checks below would then have
  // nothing to read.
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["title"], "Review 2");
  // The update named no location, so the old one stays.
  EXPECT_EQ(review["location"], "Room 1");
  // An empty "url" leaves the link alone; only text that fails to parse removes it, as the next
  // save shows.
  EXPECT_EQ(review["url"], "https://x.example/r");
  // "yes" is not a boolean, so "allDay" is ignored.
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
  // stored() gives empty text for an event the store no longer holds.
  EXPECT_EQ(store().stored(store().defaultName(), uid), "");
}

TEST_P(CalendarCommands, SaveWithAnUnknownTextIdCreatesAnEventOfItsOwn) {
  const std::string nothing = home() + "/nothing";
  // A text "id" that names no event makes this a creation, so title, start and end are all needed.
  const Json answer = helper().call({{"id", nothing}, {"cmd", "cal.save"}, {"calendarId", home()},
                                     {"title", "Fresh"}, {"start", kMonday}, {"end", kMonday + kHour}});
  EXPECT_EQ(answer["id"], nothing);
  const std::string id = answer["result"]["id"];
  EXPECT_EQ(id.rfind(home() + "/", 0), 0u);
  // The identifier asked for is not adopted: the new event gets its own UID in the calendar that
  // was named.
  EXPECT_NE(id, nothing);
}

TEST_P(CalendarCommands, RruleIsClearedByAnyValueAndReplacedByText) {
  const std::string id = weekly();
  // Without "rrule" the rule stays.
  result({{"id", id}, {"cmd", "cal.save"}, {"span", "future"}, {"title", "Sync"}});
  // Span "future" without an occurrence starts at the first one, so all five are renamed and the
  // series keeps its identifier.
  EXPECT_EQ(summary(), (Titles{"Sync@0", "Sync@7", "Sync@14", "Sync@21", "Sync@28"}));

  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", "FREQ=DAILY;INTERVAL=2;COUNT=3"}});
  // Every second day, three times: days 0, 2 and 4.
  EXPECT_EQ(summary(), (Titles{"Sync@0", "Sync@2", "Sync@4"}));

  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", nullptr}});
  EXPECT_EQ(summary(), (Titles{"Sync@0"}));
  const Json plain = events(kMonday, kMonday + kHour)[0];
  EXPECT_EQ(plain["recurring"], false);
  // A single event still carries an "occurrence", equal to its start, so clients can send it back
  // without a special case.
  EXPECT_EQ(plain["occurrence"], plain["start"]);

  // A rule is put back first, so that the empty text in the next save has something to clear.
  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", "FREQ=WEEKLY;COUNT=2"}});
  EXPECT_EQ(summary(), (Titles{"Sync@0", "Sync@7"}));
  result({{"id", id}, {"cmd", "cal.save"}, {"rrule", ""}});
  EXPECT_EQ(summary(), (Titles{"Sync@0"}));
  const std::string text = store().stored("work", "weekly");
  // Checked before the search below, because an empty text would hold no RRULE either.
  EXPECT_NE(text, "");
  EXPECT_EQ(text.find("RRULE"), std::string::npos);
}

TEST_P(CalendarCommands, OccurrenceLookupTolerance) {
  const std::string id = weekly();
  // Half a second off still names the second Monday.
  result({{"id", id}, {"cmd", "cal.save"}, {"occurrence", kMonday + kWeek + 500}, {"title", "Second"}});
  // A whole second off names nothing: the series as a whole, at its first occurrence.
  result({{"id", id}, {"cmd", "cal.save"}, {"occurrence", kMonday + 2 * kWeek + 1000}, {"title", "First"}});
  // Neither save gives a span, so each changes a single occurrence and leaves the later ones as
  // Standup.
  EXPECT_EQ(summary(), (Titles{"First@0", "Second@7", "Standup@14", "Standup@21", "Standup@28"}));
  // As does an occurrence given as text.
  result({{"id", id}, {"cmd", "cal.delete"}, {"occurrence", std::to_string(kMonday + 3 * kWeek)}, {"span", "this"}});
  // std::to_string makes the time a JSON string, which names no occurrence. The delete therefore
  // takes the first one, First@0, and the fourth Monday stays.
  EXPECT_EQ(summary(), (Titles{"Second@7", "Standup@14", "Standup@21", "Standup@28"}));
}

TEST_P(CalendarCommands, AnOccurrenceMovedToAnotherDayIsStillTheOneNamed) {
  // Another program moves the third Monday to the Thursday, the fourth to the
  // Monday's early morning.
  store().writeOutside(
      "work", "weekly",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:20250317T100000Z\r\n"
      "DTSTART:20250320T100000Z\r\nDTEND:20250320T103000Z\r\nSUMMARY:Thursday\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:20250324T100000Z\r\n"
      "DTSTART:20250324T060000Z\r\nDTEND:20250324T063000Z\r\nSUMMARY:Early\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Days count from the first Monday: 20 March is day 17, and 24 March at 06:00 is four hours
  // short of day 21.
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Thursday@17", "Early@20.8333", "Standup@28"}));

  Json thursday, early;
  for (const Json& e : events(kMonday, kMonday + 4 * kWeek, {work()})) {
    if (e["title"] == "Thursday") thursday = e;
    if (e["title"] == "Early") early = e;
  }
  // "occurrence" keeps the time the rule gave, Monday the 17th, while "start" tells where the
  // event is now. Clients must send back the former to name it.
  ASSERT_EQ(thursday["occurrence"], kMonday + 2 * kWeek);
  // A moved occurrence still belongs to its series.
  EXPECT_EQ(thursday["recurring"], true);
  EXPECT_EQ(thursday["id"], weekly());
  result({{"id", weekly()}, {"cmd", "cal.save"}, {"occurrence", thursday["occurrence"]}, {"title", "Thu"}});
  // The save changes the moved occurrence where it stands, with neither a second event nor a
  // return to Monday.
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Thu@17", "Early@20.8333", "Standup@28"}));
  result({{"id", weekly()}, {"cmd", "cal.delete"}, {"occurrence", early["occurrence"]}, {"span", "future"}});
  // Span "future" takes the early one and the Monday after it; the Thursday belongs to an earlier
  // occurrence and stays.
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Thu@17"}));
}

TEST_P(CalendarCommands, SpansOnTheThirdOfAWeeklySeries) {
  const double third = kMonday + 2 * kWeek;
  // `request` leaves out "id" and "occurrence", which the loop adds, so that every case aims at
  // the third Monday. `after` is the whole series as summary() shows it.
  struct Case {
    const char* name;
    Json request;
    Titles after;
  };
  // A span is matched exactly: "Future" acts like "this", and so does leaving it out.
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
    // Each case edits the series, so the next one needs the store laid down again.
    fresh();
    Json request = c.request;
    request["id"] = weekly();
    request["occurrence"] = third;
    const Json answer = helper().call(request);
    EXPECT_EQ(answer["id"], weekly());
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    // Right after the write: a range query sees the moved occurrence where it went.
    EXPECT_EQ(summary(), c.after);
    // The first occurrences survive where the store keeps them, not only in what
    // queries show.
    const std::string text = store().stored("work", "weekly");
    EXPECT_NE(text.find("SUMMARY:Standup"), std::string::npos) << text;
    EXPECT_NE(text.find("DTSTART:20250303T100000Z"), std::string::npos) << text;
    if (std::string(c.name) == "save future") {
      // The later occurrences are a new series, named by the reply.
      const std::string next = answer["result"]["id"];
      // Splitting keeps the old identifier for the earlier occurrences, so a client must take the
      // reply's identifier to reach the later ones.
      EXPECT_NE(next, weekly());
      for (const Json& e : events(third - kHour, third + 3 * kWeek, {work()}))
        EXPECT_EQ(e["id"], e["title"] == "Later" ? next : weekly());
    }
    // A helper started afresh reads the same.
    helper_.reset();
    // summary() starts a new helper here, so what it shows was read from the store and not from
    // the memory of the one that wrote.
    EXPECT_EQ(summary(), c.after);
  }
}

TEST_P(CalendarCommands, EventNotFound) {
  // A number as "id" only labels the request and names no event, so there is nothing to delete.
  EXPECT_EQ(helper().call({{"id", 12}, {"cmd", "cal.delete"}}),
            Json({{"id", 12}, {"ok", false}, {"error", "event not found"}}));
  const std::string nothing = work() + "/nothing";
  EXPECT_EQ(helper().call({{"id", nothing}, {"cmd", "cal.delete"}, {"occurrence", kMonday}}),
            Json({{"id", nothing}, {"ok", false}, {"error", "event not found"}}));
  // A whole event's identifier with "/" tricks is looked up, never used as a path.
  EXPECT_EQ(helper().call({{"id", work() + "/../home/dentist"}, {"cmd", "cal.delete"}})["error"], "event not found");
  // Had the identifier been followed as a path, this is the event that would be gone.
  EXPECT_NE(store().stored("home", "dentist"), "");
}

TEST_P(CalendarCommands, ReadOnlyCalendarsRefuseNewEventsWithTheStoresText) {
  const Json answer = helper().call({{"id", 1}, {"cmd", "cal.save"}, {"calendarId", store().readOnlyCalendar()},
                                     {"title", "Mine"}, {"start", kMonday}, {"end", kMonday + kHour}});
  // The message quotes the calendar's title, not the identifier the request used.
  EXPECT_EQ(answer, Json({{"id", 1}, {"ok", false},
                          {"error", "The calendar \"" + store().readOnlyTitle() + "\" is read-only."}}));
  // The refused event would start within this range, so an empty list shows that nothing was
  // added.
  EXPECT_EQ(events(kMonday - kDay, kMonday + kDay, {store().readOnlyCalendar()}), Json::array());
}

TEST_P(CalendarCommands, OtherRefusalsCarryTheStoresTextAndChangeNothing) {
  // Kept as text and compared whole at the end, so that a partial write by any of the refused
  // saves would show.
  const std::string before = store().stored("work", "weekly");
  struct Case {
    Json request;
    const char* error;
  };
  // The rule texts parse as numbers and are refused only for their range. Moving the start to
  // 11:00 leaves the end at 10:30, hence the order error. The last two carry numeric ids, so they
  // create events and need both dates.
  const Case cases[] = {
      {{{"id", weekly()}, {"cmd", "cal.save"}, {"rrule", "FREQ=DAILY;INTERVAL=0"}},
       "The recurrence interval must be at least 1."},
      {{{"id", weekly()}, {"cmd", "cal.save"}, {"rrule", "FREQ=DAILY;COUNT=-2"}},
       "The recurrence count must be at least 1."},
      {{{"id", weekly()}, {"cmd", "cal.save"}, {"start", kMonday + kHour}},
       "The start date must be before the end date."},
      {{{"id", 1}, {"cmd", "cal.save"}, {"title", "No end"}, {"start", kMonday}}, "No end date has been set."},
      {{{"id", 2}, {"cmd", "cal.save"}, {"title", "No start"}, {"end", kMonday}}, "No start date has been set."},
  };
  for (const Case& c : cases) {
    const Json answer = helper().call(c.request);
    EXPECT_EQ(answer, Json({{"id", c.request["id"]}, {"ok", false}, {"error", c.error}})) << c.request.dump();
  }
  EXPECT_EQ(store().stored("work", "weekly"), before);
  EXPECT_EQ(summary(), (Titles{"Standup@0", "Standup@7", "Standup@14", "Standup@21", "Standup@28"}));
}

TEST_P(CalendarCommands, MovingAnEventToAnotherCalendarChangesItsIdentifier) {
  const std::string dentist = home() + "/dentist";
  // The reply echoes the old identifier outside and gives the new one in "result"; the UID
  // "dentist" stays the same.
  EXPECT_EQ(helper().call({{"id", dentist}, {"cmd", "cal.save"}, {"calendarId", work()}}),
            Json({{"id", dentist}, {"ok", true}, {"result", {{"id", work() + "/dentist"}}}}));
  EXPECT_EQ(store().stored("home", "dentist"), "");
  EXPECT_NE(store().stored("work", "dentist"), "");
  const Json moved = events(kMonday, kMonday + kDay, {work()});
  // The first Monday's Standup and the dentist, which has moved in beside it.
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1]["id"], work() + "/dentist");
  EXPECT_EQ(moved[1]["title"], "Dentist");
  EXPECT_EQ(helper().call({{"id", dentist}, {"cmd", "cal.delete"}})["error"], "event not found");
}

TEST_P(CalendarCommands, AnotherProgramWritingIntoTheStoreIsOneChangeEvent) {
  // Starts the helper, which would otherwise not be there to notice the first probe.
  helper();
  // Notices start beside "ready": probe until one reports, then let it settle.
  bool watching = false;
  for (int i = 0; i < 20 && !watching; ++i) {
    const std::string uid = "probe" + std::to_string(i);
    // A new UID each time makes every probe a real change. Its date, 1 March, lies before the
    // range read at the end, so probes don't appear among the titles.
    store().writeOutside("home", uid, vevent(uid, {"DTSTART:20250301T000000Z"}));
    watching = helper().awaitEvent("calendar-changed", store().noticeLatency()).has_value();
  }
  ASSERT_TRUE(watching);
  // Probes written before the first notice may still report late; left undrained, they would be
  // counted with the write below.
  helper().drain(store().noticeLatency());

  store().writeOutside("home", "outside",
                       vevent("outside", {"DTSTART:20250304T150000Z", "DTEND:20250304T160000Z", "SUMMARY:Outside"}));
  const std::vector<Json> lines = helper().drain(store().noticeLatency());
  // Exactly one line: a second notice for the same write would fail here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Json({{"event", "calendar-changed"}}));
  EXPECT_EQ(helper().rawLines().back(), R"({"event":"calendar-changed"})");
  std::vector<std::string> titles;
  for (const Json& e : events(kMonday, kMonday + 2 * kDay, {home()})) titles.push_back(e["title"]);
  EXPECT_EQ(titles, (Titles{"Dentist", "Outside"}));
}

// The name function makes the store kind part of each test's name, so a failure tells which store
// it came from.
INSTANTIATE_TEST_SUITE_P(Stores, CalendarCommands, ::testing::Values(StoreKind::vdir, StoreKind::eds),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return nameOf(info.param); });

// ---- The vdir store only ----

class VdirCalendar : public ::testing::Test {
 protected:
  // store_ has a member initializer, so it exists before this body runs.
  VdirCalendar() { store_->fresh(); }
  Helper& helper() {
    if (!helper_) helper_ = std::make_unique<Helper>(store_->helperOptions());
    return *helper_;
  }
  // Asking for the root starts the helper, since the path comes from it.
  fs::path root() { return helper().calendarRoot(); }
  Json result(const Json& request) {
    Json answer = helper().call(request);
    EXPECT_EQ(answer["ok"], true) << request.dump() << " -> " << answer.dump();
    return answer["result"];
  }

  // Declared before helper_ so that it is destroyed after it, and the helper never outlives its
  // store.
  std::unique_ptr<TestStore> store_ = makeStore(StoreKind::vdir);
  std::unique_ptr<Helper> helper_;
};

TEST_F(VdirCalendar, AccessCreatesAMissingStoreAndReportsIt) {
  // root() has already started the helper, so the store vanishes while it runs, and "cal.status"
  // must look again to report "unknown".
  fs::remove_all(root());
  EXPECT_EQ(result({{"id", 1}, {"cmd", "cal.status"}}), Json({{"status", "unknown"}}));
  EXPECT_EQ(result({{"id", "a"}, {"cmd", "cal.access"}}),
            Json({{"granted", true}, {"status", "full"}, {"error", ""}}));
  const Json calendars = result({{"id", 2}, {"cmd", "cal.calendars"}});
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(calendars.dump(),
            R"([{"id":"local/calendar","title":"Calendar","color":"#59C3D9","source":"Local","writable":true,"subscribed":false,"isDefault":true}])");
  // An existing store is left as it is.
  EXPECT_EQ(result({{"id", "b"}, {"cmd", "cal.access"}}),
            Json({{"granted", true}, {"status", "full"}, {"error", ""}}));
}

TEST_F(VdirCalendar, ReadOnlyCalendarsRefuseEditsOfTheirEventsAndKeepTheirFiles) {
  writeFile(root() / "feeds/holidays/holiday.ics", vevent("holiday", {"DTSTART;VALUE=DATE:20250305", "SUMMARY:Holiday"}));
  // Read back after writing, so the later comparison is with what the file really held.
  const std::string before = readFile(root() / "feeds/holidays/holiday.ics");
  const Json refusals[] = {
      helper().call({{"id", "feeds/holidays/holiday"}, {"cmd", "cal.save"}, {"title", "Changed"}}),
      helper().call({{"id", "feeds/holidays/holiday"}, {"cmd", "cal.delete"}}),
  };
  for (const Json& answer : refusals) {
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "The calendar \"Holidays\" is read-only.");
  }
  EXPECT_EQ(readFile(root() / "feeds/holidays/holiday.ics"), before);
  // Counting the entries catches a leftover beside the event, which comparing holiday.ics alone
  // would miss.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root() / "feeds/holidays")) ++files;
  EXPECT_EQ(files, 4u);  // displayname, type, readonly, holiday.ics
}

}  // namespace
}  // namespace e2e

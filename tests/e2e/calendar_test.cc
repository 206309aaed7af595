// The "cal." commands end to end: the built helper over a real store. One table of
// cases runs against both stores (a vdir tree, and the test run's private Evolution
// Data Server); cases that only one store can show stand apart below it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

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

  Json named(Json changes);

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
  const Json created = helper().call({{"id", 41}, {"cmd", "cal.save"}, {"title", "Review"}, {"calendarId", "nope"},
                                      {"start", kMonday + kDay}, {"end", kMonday + kDay + kHour},
                                      {"location", "Room 1"}, {"url", "https://x.example/r"}});
  ASSERT_EQ(created["id"], 41);
  const std::string id = created["result"]["id"];
  const std::string prefix = store().defaultCalendar() + "/";
  ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
  const std::string uid = id.substr(prefix.size());
  EXPECT_NE(store().stored(store().defaultName(), uid), "");
  // Listed once before it changes: what a store keeps of a listed event (its reply
  // text) must not outlive the change.
  std::vector<std::string> before;
  for (const Json& e : events(kMonday + kDay, kMonday + 2 * kDay))
    if (e["id"] == id) before.push_back(e["title"]);
  EXPECT_EQ(before, std::vector<std::string>{"Review"});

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

// Outlook names the slots of an all-day series by date-times: its writer's midnight
// in UTC, or in a Windows zone; here Berlin's, read in Helsinki, an hour ahead. Such
// an override's occurrence is the slot's local midnight, as every other occurrence's,
// and it competes with the slot's other overrides by SEQUENCE.
TEST_P(CalendarCommands, DateTimeOverridesOfAnAllDaySeriesAreTheirSlotsLocalMidnight) {
  const double kLocalMonday = kMonday - 12 * kHour;  // 2025-03-03T00:00 in Helsinki
  auto overrides = [](const std::vector<std::vector<std::string>>& components) {
    std::string out;
    for (const std::vector<std::string>& lines : components) {
      out += "BEGIN:VEVENT\r\nUID:days\r\nDTSTAMP:20250101T000000Z\r\n";
      for (const std::string& line : lines) out += line + "\r\n";
      out += "END:VEVENT\r\n";
    }
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n" + out + "END:VCALENDAR\r\n";
  };
  store().writeOutside("work", "days",
                       overrides({{"DTSTART;VALUE=DATE:20250303", "DTEND;VALUE=DATE:20250304",
                                   "RRULE:FREQ=WEEKLY;COUNT=5", "SUMMARY:Day"}}));
  store().writeOutside(
      "work", "days",
      overrides({
          // The second Monday, moved to the Tuesday.
          {"RECURRENCE-ID:20250309T230000Z", "DTSTART;VALUE=DATE:20250311", "DTEND;VALUE=DATE:20250312",
           "SUMMARY:Outlook"},
          {"RECURRENCE-ID;TZID=W. Europe Standard Time:20250317T000000", "DTSTART;VALUE=DATE:20250317",
           "DTEND;VALUE=DATE:20250318", "SUMMARY:Windows"},
          // The fourth: the date-time one comes later but has the lower SEQUENCE.
          {"RECURRENCE-ID;VALUE=DATE:20250324", "SEQUENCE:2", "DTSTART;VALUE=DATE:20250324",
           "DTEND;VALUE=DATE:20250325", "SUMMARY:Higher"},
          {"RECURRENCE-ID:20250323T230000Z", "SEQUENCE:1", "DTSTART;VALUE=DATE:20250324", "DTEND;VALUE=DATE:20250325",
           "SUMMARY:Lower"},
          // The fifth, after the change to summer time: Berlin's midnight is 22:00 UTC.
          {"RECURRENCE-ID:20250330T220000Z", "SEQUENCE:3", "DTSTART;VALUE=DATE:20250331", "DTEND;VALUE=DATE:20250401",
           "SUMMARY:Summer"},
          {"RECURRENCE-ID;VALUE=DATE:20250331", "DTSTART;VALUE=DATE:20250331", "DTEND;VALUE=DATE:20250401",
           "SUMMARY:Plain"},
      }));
  Helper::Options options = store().helperOptions();
  options.env["TZ"] = "Europe/Helsinki";
  helper_ = std::make_unique<Helper>(options);
  const std::string days = work() + "/days";
  auto occurrences = [&] {
    std::vector<std::string> out;
    for (const Json& e : events(kLocalMonday, kLocalMonday + 5 * kWeek, {work()})) {
      if (e["id"] != days) continue;
      std::ostringstream item;
      item << e["title"].get<std::string>() << "@" << (e["occurrence"].get<double>() - kLocalMonday) / kDay;
      out.push_back(item.str());
    }
    return out;
  };
  // (The fifth midnight is an hour earlier: summer time.)
  EXPECT_EQ(occurrences(), (Titles{"Day@0", "Outlook@7", "Windows@14", "Higher@21", "Summer@27.9583"}));

  // The host names the override by its occurrence.
  result({{"id", days}, {"cmd", "cal.save"}, {"occurrence", kLocalMonday + kWeek}, {"title", "Renamed"}});
  EXPECT_EQ(occurrences(), (Titles{"Day@0", "Renamed@7", "Windows@14", "Higher@21", "Summer@27.9583"}));
  result({{"id", days}, {"cmd", "cal.delete"}, {"occurrence", kLocalMonday + 2 * kWeek}});
  EXPECT_EQ(occurrences(), (Titles{"Day@0", "Renamed@7", "Higher@21", "Summer@27.9583"}));
  result({{"id", days}, {"cmd", "cal.delete"}, {"occurrence", kLocalMonday + 3 * kWeek}});
  EXPECT_EQ(occurrences(), (Titles{"Day@0", "Renamed@7", "Summer@27.9583"}));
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

// The years a store writes: iCalendar's are 1 to 9999, but libical, through which
// both stores write, writes none after 3000. A time is refused when, in the zone it is
// written in (the helper's for a new event, the event's own for an edit; dates for an
// all-day event, DTEND included), it falls outside them.
constexpr double kYear1 = -62'135'596'800'000;      // 0001-01-01T00:00:00Z
constexpr double kYear3001 = 32'535'216'000'000;    // 3001-01-01T00:00:00Z
constexpr double kYear10000 = 253'402'300'800'000;  // 10000-01-01T00:00:00Z
constexpr double kLastDay = kYear3001 - kDay;      // 3000-12-31T00:00:00Z

// A "cal.save" of `changes`, on the event that its "id" names ("dentist", "weekly") in
// the store as it is now (an EDS set-up has identifiers of its own), else a new one.
Json CalendarCommands::named(Json changes) {
  changes["cmd"] = "cal.save";
  changes["title"] = "Far";
  if (changes["id"] == "dentist") changes["id"] = home() + "/dentist";
  else if (changes["id"] == "weekly") changes["id"] = weekly();
  else changes["id"] = 7;
  return changes;
}

TEST_P(CalendarCommands, SavesOfTimesTheStoreCannotWriteAreRefusedAndWriteNothing) {
  const double third = kMonday + 2 * kWeek;
  struct Case {
    const char* name;
    const char* zone;  // the helper's TZ
    Json request;      // without "cmd"; "id" "dentist" or "weekly" edits that event
    const char* error;
  };
  const Case cases[] = {
      {"a new event in year 10000", "UTC", {{"start", kYear10000}, {"end", kYear10000 + kHour}}, "start out of range"},
      {"a new event in year 3001", "UTC", {{"start", kYear3001}, {"end", kYear3001 + kHour}}, "start out of range"},
      {"a new event at the largest time value", "UTC", {{"start", 8.64e15}, {"end", 8.64e15 + kHour}},
       "start out of range"},
      {"a new event at 1e300", "UTC", {{"start", 1e300}, {"end", 1e300}}, "start out of range"},
      {"a new event before year 1", "UTC", {{"start", kYear1 - kDay}, {"end", kYear1 + kHour}}, "start out of range"},
      {"a new event ending in year 3001", "UTC", {{"start", kMonday}, {"end", kYear3001}}, "end out of range"},
      {"a new all-day event on the last day: its DTEND is in year 3001", "UTC",
       {{"allDay", true}, {"start", kLastDay}, {"end", kLastDay + kDay}}, "end out of range"},
      {"a new event at 00:30 on 3001-01-01 in Berlin, 23:30 UTC", "Europe/Berlin",
       {{"start", kYear3001 - 30 * 60000}, {"end", kYear3001 - 20 * 60000}}, "start out of range"},
      {"a new event at 21:03 on 0000-12-31 in New York, 02:00 UTC in year 1", "America/New_York",
       {{"start", kYear1 + 2 * kHour}, {"end", kYear1 + 3 * kHour}}, "start out of range"},
      {"an edit to 1e300", "UTC", {{"id", "dentist"}, {"start", 1e300}}, "start out of range"},
      {"an edit to -1e300", "UTC", {{"id", "dentist"}, {"start", -1e300}}, "start out of range"},
      {"an edit of the end only", "UTC", {{"id", "dentist"}, {"end", 8.64e15}}, "end out of range"},
      {"an edit to all day on the last day", "UTC",
       {{"id", "dentist"}, {"allDay", true}, {"start", kLastDay}, {"end", kLastDay + kHour}}, "end out of range"},
      {"one occurrence moved beyond year 3000", "UTC",
       {{"id", "weekly"}, {"occurrence", third}, {"end", kYear3001 + kHour}}, "end out of range"},
      {"the later occurrences split off to year 3001", "UTC",
       {{"id", "weekly"}, {"occurrence", third}, {"span", "future"}, {"start", kYear3001},
        {"end", kYear3001 + kHour}},
       "start out of range"},
      {"the whole series moved before year 1", "UTC",
       {{"id", "weekly"}, {"occurrence", kMonday}, {"span", "future"}, {"start", -8.64e15}}, "start out of range"},
  };
  // Nothing is written, so the cases run one after the other on the same store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper::Options options = store().helperOptions();
    options.env["TZ"] = c.zone;
    helper_ = std::make_unique<Helper>(options);
    const std::string work = store().storedAll("work"), home = store().storedAll("home"),
                      standard = store().storedAll(store().defaultName());
    const Json request = named(c.request);
    EXPECT_EQ(helper().call(request), Json({{"id", request["id"]}, {"ok", false}, {"error", c.error}}));
    EXPECT_EQ(store().storedAll("work"), work);
    EXPECT_EQ(store().storedAll("home"), home);
    EXPECT_EQ(store().storedAll(store().defaultName()), standard);
  }
}

TEST_P(CalendarCommands, SavesAtTheEdgesOfTheStoresYearsCanBeListedAndRemoved) {
  struct Case {
    const char* name;
    const char* zone;
    Json request;  // "id" "dentist" edits it
    double start;  // as listed
  };
  const Case cases[] = {
      {"the first hour of year 1", "UTC", {{"start", kYear1}, {"end", kYear1 + kHour}}, kYear1},
      {"the last two hours of year 3000", "UTC", {{"start", kYear3001 - 2 * kHour}, {"end", kYear3001 - 1000}},
       kYear3001 - 2 * kHour},
      {"an all-day event on the day before the last", "UTC",
       {{"allDay", true}, {"start", kLastDay - kDay}, {"end", kLastDay}}, kLastDay - kDay},
      // Written in UTC as the event is, not in the helper's zone (where it is year 3001).
      {"an event written in UTC moved to 23:30 UTC on the last day, in Berlin", "Europe/Berlin",
       {{"id", "dentist"}, {"start", kYear3001 - 30 * 60000}, {"end", kYear3001 - 20 * 60000}},
       kYear3001 - 30 * 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Helper::Options options = store().helperOptions();
    options.env["TZ"] = c.zone;
    helper_ = std::make_unique<Helper>(options);
    const Json request = named(c.request);
    const Json saved = result(request);
    ASSERT_TRUE(saved.contains("id")) << saved.dump();
    const std::string id = saved["id"];
    auto listed = [&] {
      std::vector<double> starts;
      for (const Json& e : events(c.start - kDay, c.start + kDay))
        if (e["id"] == id) starts.push_back(e["start"]);
      return starts;
    };
    EXPECT_EQ(listed(), std::vector<double>{c.start});
    EXPECT_EQ(result({{"id", id}, {"cmd", "cal.delete"}}), Json({{"deleted", true}}));
    EXPECT_EQ(listed(), std::vector<double>{});
  }
}

TEST_P(CalendarCommands, AnOccurrenceBeyondTheStoresYearsNamesTheSeries) {
  // No occurrence lies there: the series as a whole, at its first occurrence.
  result({{"id", weekly()}, {"cmd", "cal.save"}, {"occurrence", 1e300}, {"title", "First"}});
  result({{"id", weekly()}, {"cmd", "cal.delete"}, {"occurrence", -8.64e15}});
  EXPECT_EQ(summary(), (Titles{"Standup@7", "Standup@14", "Standup@21", "Standup@28"}));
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

// An editor that saves in place: it truncates the file and writes it anew, in pieces
// a little apart. A save that reads the file meanwhile finds it torn.
class InPlaceWrite {
 public:
  explicit InPlaceWrite(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_TRUNC)) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~InPlaceWrite() { close(); }
  void write(const std::string& piece) { EXPECT_EQ(::write(fd_, piece.data(), piece.size()), ssize_t(piece.size())); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class VdirOutsideWrites : public VdirCalendar {
 protected:
  fs::path file() { return root() / "acc/home/dentist.ics"; }
  std::string whole() {
    return vevent("dentist",
                  {"DTSTART:20250304T090000Z", "DTEND:20250304T100000Z", "SUMMARY:Dentist", "LOCATION:Outside"});
  }
  // The reply to a save of a new title, sent while `finish` (on another thread, after
  // `pause`) completes the outside write.
  Json saveWhile(std::chrono::milliseconds pause, const std::function<void()>& finish) {
    std::thread writer([&] {
      std::this_thread::sleep_for(pause);
      finish();
    });
    const Json answer = helper().call({{"id", "acc/home/dentist"}, {"cmd", "cal.save"}, {"title", "Mine"}});
    writer.join();
    return answer;
  }
  // Notices start beside "ready": probes until one reports, then lets it settle.
  void awaitWatching() {
    bool watching = false;
    for (int i = 0; i < 20 && !watching; ++i) {
      const std::string uid = "probe" + std::to_string(i);
      writeFile(root() / "acc/work" / (uid + ".ics"), vevent(uid, {"DTSTART:20250301T000000Z"}));
      watching = helper().awaitEvent("calendar-changed", 1000ms).has_value();
    }
    ASSERT_TRUE(watching);
    helper().drain(1000ms);
  }
  // The events of the home calendar, as the helper lists them.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const Json& e : result({{"id", "q"}, {"cmd", "cal.events"}, {"from", 1741000000000}, {"to", 1741200000000},
                                 {"calendars", {"acc/home"}}}))
      out.push_back(e["id"].get<std::string>() + " " + e["title"].get<std::string>() + " " +
                    e["location"].get<std::string>());
    return out;
  }
};

TEST_F(VdirOutsideWrites, ASaveDuringAnInPlaceWriteWaitsForItAndGoesOnTop) {
  const std::string text = whole();
  const std::string head = text.substr(0, text.find("DTSTART"));
  struct Case {
    const char* name;
    bool closedTorn;  // the editor closes the torn file before it writes the rest
  };
  for (const Case& c : {Case{"the save reads the torn file", false}, Case{"the store's index read it", true}}) {
    SCOPED_TRACE(c.name);
    helper_.reset();
    store_->fresh();
    EXPECT_EQ(listed(), std::vector<std::string>{"acc/home/dentist Dentist "});
    if (c.closedTorn) awaitWatching();
    auto editor = std::make_unique<InPlaceWrite>(file());
    editor->write(head);
    if (c.closedTorn) {
      editor->close();
      // The helper has read the torn file once it announces the change.
      ASSERT_TRUE(helper().awaitEvent("calendar-changed", 3000ms));
      editor = std::make_unique<InPlaceWrite>(file());
      editor->write(head);
    }
    const Json answer = saveWhile(30ms, [&] {
      editor->write(text.substr(head.size()));
      editor->close();
    });
    EXPECT_EQ(answer, Json({{"id", "acc/home/dentist"}, {"ok", true}, {"result", {{"id", "acc/home/dentist"}}}}));
    // The outside write is kept, the title put on top of it, and no second event made.
    EXPECT_EQ(listed(), std::vector<std::string>{"acc/home/dentist Mine Outside"});
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(root() / "acc/home"))
      files += entry.path().extension() == ".ics";
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(VdirOutsideWrites, AFileThatKeepsBeingWrittenIsNamedAsTheReason) {
  const std::string text = whole();
  for (const char* request : {"cal.save", "cal.delete"}) {
    SCOPED_TRACE(request);
    helper_.reset();
    store_->fresh();
    EXPECT_EQ(listed(), std::vector<std::string>{"acc/home/dentist Dentist "});
    InPlaceWrite editor(file());
    editor.write(text.substr(0, text.find("DTSTART")));
    // It writes on, a line every 20 ms, for longer than the save waits.
    std::atomic<bool> stop = false;
    std::thread writer([&] {
      for (int i = 0; !stop && i < 200; ++i) {
        std::this_thread::sleep_for(20ms);
        editor.write("X-LINE:" + std::to_string(i) + "\r\n");
      }
    });
    const Json answer = helper().call({{"id", "acc/home/dentist"}, {"cmd", request}, {"title", "Mine"}});
    stop = true;
    writer.join();
    EXPECT_EQ(answer, Json({{"id", "acc/home/dentist"},
                            {"ok", false},
                            {"error", "Another program is changing the event's file; nothing was changed. Try "
                                      "again in a moment."}}));
    editor.write(text.substr(text.find("DTSTART")));
    editor.close();
    EXPECT_EQ(readFile(file()).find("Mine"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e

// The "cal." commands and the event lookup against an in-memory store: the order of
// their steps, what they hand the store, and the exact lines the host sees.

#include "calendar/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar/lookup.h"
#include "fakes/fake_calendar_store.h"
#include "records/event_record.h"
#include "unit/host_output.h"

namespace tolve {
namespace {

using Calls = std::vector<std::string>;

Json parse(const std::string& text) { return Json::parse(text); }

// A writable calendar without a colour of its own; the listing then shows the fallback #59C3D9.
Calendar calendar(const std::string& identifier, const std::string& title) {
  Calendar c;
  c.identifier = identifier;
  c.title = title;
  c.sourceTitle = "Account";
  c.allowsContentModifications = true;
  return c;
}

// One occurrence of a series as the store lists it.
Event occurrence(const std::string& identifier, Instant start, std::optional<Instant> occurrenceDate,
                 const std::string& calendarIdentifier = "a/work") {
  Event e;
  e.identifier = identifier;
  e.externalIdentifier = identifier;
  e.calendarIdentifier = calendarIdentifier;
  // The title carries the start in whole seconds, so occurrences that share an identifier can be
  // told apart in a failure message.
  e.title = "T " + std::to_string(static_cast<long long>(start));
  e.start = start;
  e.end = start + 1800;
  e.occurrenceDate = occurrenceDate;
  return e;
}

// Puts a fake store with two calendars, "a/work" being the default, behind the global `store` that
// the commands and findEvent use. A test changes the fake's fields to set the scene, then reads
// calls(), saved() or removed() to see what reached the store and in which order.
class CalendarCommandsTest : public ::testing::Test {
 protected:
  CalendarCommandsTest() {
    fake_.calendarList = {calendar("a/home", "Home"), calendar("a/work", "Work")};
    fake_.defaultCalendar = "a/work";
    store = &fake_;
  }
  ~CalendarCommandsTest() override {
    fake_.join();
    // The global is cleared while fake_ still exists, so nothing that runs after this test can
    // reach a destroyed fake through it.
    store = nullptr;
  }

  // Runs the request as the loop would and returns the one line it answered with.
  std::string run(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const Json request = parse(text);
    auto idIt = request.find("id");
    // A request without an id is answered under id 0, which the tests that leave it out expect in
    // the reply.
    const Json id = idIt != request.end() ? *idIt : Json(0);
    handleCalendar(id, request["cmd"].get<std::string>(), request);
    std::optional<Json> answer = out_.reply(id, timeout);
    // A missing reply becomes text that matches no expected line, so the check fails with a
    // readable difference instead of reading an empty optional.
    return answer ? answer->dump() : "(no reply)";
  }

  FakeCalendarStore fake_;
  HostOutput out_;
};

TEST_F(CalendarCommandsTest, NamesOutsideTheTableAreUnknownAndTouchNothing) {
  // Near misses of real names: a bare prefix, other letter case, a trailing space, a longer word.
  // The names must match exactly, and an unknown one is answered without a single call to the
  // store.
  for (const std::string cmd : {"cal.", "cal.STATUS", "cal.status ", "cal.statuses", "cal.Save", "cal.list"}) {
    Json request = Json::object();
    request["id"] = 7;
    request["cmd"] = cmd;
    handleCalendar(7, cmd, request);
    EXPECT_EQ(out_.reply(7)->dump(), Json({{"id", 7}, {"ok", false}, {"error", "unknown command " + cmd}}).dump());
  }
  EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(CalendarCommandsTest, StatusWordsIgnoringExtraMembers) {
  // The last entry is a value outside the enumeration, which must come out as "unknown" like
  // notDetermined rather than as no word at all.
  const std::pair<AccessStatus, const char*> cases[] = {
      {AccessStatus::notDetermined, "unknown"}, {AccessStatus::restricted, "restricted"},
      {AccessStatus::denied, "denied"},         {AccessStatus::fullAccess, "full"},
      {AccessStatus::writeOnly, "write"},       {static_cast<AccessStatus>(9), "unknown"},
  };
  for (const auto& [status, word] : cases) {
    fake_.status = status;
    const std::string expected = std::string(R"({"id":"s","ok":true,"result":{"status":")") + word + "\"}}";
    EXPECT_EQ(run(R"({"id":"s","cmd":"cal.status"})"), expected);
    // The second request carries members that belong to other commands; they must not change the
    // answer.
    EXPECT_EQ(run(R"({"id":"s","cmd":"cal.status","from":1,"calendars":[],"x":null})"), expected);
  }
}

TEST_F(CalendarCommandsTest, AccessGrantedResetsTheStoreBeforeReadingTheWordAgain) {
  fake_.status = AccessStatus::notDetermined;
  EXPECT_EQ(run(R"({"id":[1],"cmd":"cal.access","ignored":true})"),
            R"({"id":[1],"ok":true,"result":{"granted":true,"status":"full","error":""}})");
  // The order matters: the store is reset after access is granted and before the status is read,
  // so the word in the reply is the one that holds afterwards. The id is an array, which comes
  // back as it was sent.
  EXPECT_EQ(fake_.calls(), (Calls{"requestFullAccess", "reset", "authorizationStatus"}));
}

TEST_F(CalendarCommandsTest, AccessRefusedIsStillASuccessReplyCarryingTheError) {
  fake_.grant = false;
  fake_.statusAfterAccess = AccessStatus::denied;
  fake_.accessError = "Permission denied";
  EXPECT_EQ(run(R"({"id":2,"cmd":"cal.access"})"),
            R"({"id":2,"ok":true,"result":{"granted":false,"status":"denied","error":"Permission denied"}})");
  // Without a grant there is no reset. The status is still read again, because the refusal itself
  // may have changed it, here from undecided to denied.
  EXPECT_EQ(fake_.calls(), (Calls{"requestFullAccess", "authorizationStatus"}));
}

TEST_F(CalendarCommandsTest, EachChangeNoticeIsOneEventLine) {
  announceChanges();
  for (int i = 0; i < 3; ++i) fake_.notifyChange();
  // Waits 200 ms for all that comes, so the count fails both when notices are merged and when one
  // of them is announced twice.
  std::vector<Json> lines = out_.rest(std::chrono::milliseconds(200));
  ASSERT_EQ(lines.size(), 3u);
  for (const Json& line : lines) EXPECT_EQ(line.dump(), R"({"event":"calendar-changed"})");
}

TEST_F(CalendarCommandsTest, CalendarObjects) {
  // Three ways to count as subscribed: the birthday type, the subscription type, and the
  // isSubscribed flag on a calendar of an ordinary type. Being writable is independent of it, as
  // the feed shows. The colour 1, 0, 0 becomes #FF0000.
  Calendar birthdays = calendar("b/birthdays", "Birthdays");
  birthdays.type = CalendarType::birthday;
  birthdays.allowsContentModifications = false;
  birthdays.color = Color{1, 0, 0};
  Calendar feed = calendar("b/feed", "Feed");
  feed.type = CalendarType::subscription;
  Calendar subscribed = calendar("b/sub", "Sub");
  subscribed.isSubscribed = true;
  subscribed.type = CalendarType::calDAV;
  fake_.calendarList.push_back(birthdays);
  fake_.calendarList.push_back(feed);
  fake_.calendarList.push_back(subscribed);
  EXPECT_EQ(run(R"({"id":1,"cmd":"cal.calendars"})"),
            R"({"id":1,"ok":true,"result":[)"
            R"({"id":"a/home","title":"Home","color":"#59C3D9","source":"Account","writable":true,"subscribed":false,"isDefault":false},)"
            R"({"id":"a/work","title":"Work","color":"#59C3D9","source":"Account","writable":true,"subscribed":false,"isDefault":true},)"
            R"({"id":"b/birthdays","title":"Birthdays","color":"#FF0000","source":"Account","writable":false,"subscribed":true,"isDefault":false},)"
            R"({"id":"b/feed","title":"Feed","color":"#59C3D9","source":"Account","writable":true,"subscribed":true,"isDefault":false},)"
            R"({"id":"b/sub","title":"Sub","color":"#59C3D9","source":"Account","writable":true,"subscribed":true,"isDefault":false}]})");
  // The default is asked for once, ahead of the list, and then compared with the calendars one by
  // one.
  EXPECT_EQ(fake_.calls(), (Calls{"defaultCalendarForNewEvents", "calendars"}));
}

TEST_F(CalendarCommandsTest, WithoutADefaultCalendarNoneIsDefaultNotEvenAnEmptyIdentifier) {
  fake_.defaultCalendar.reset();
  // A missing default must not be treated as an empty identifier, or the nameless calendar would
  // be marked as the default.
  fake_.calendarList = {calendar("", "Nameless"), calendar("a/work", "Work")};
  const Json result = parse(run(R"({"id":1,"cmd":"cal.calendars"})"))["result"];
  ASSERT_EQ(result.size(), 2u);
  for (const Json& c : result) EXPECT_EQ(c["isDefault"], false) << c.dump();

  fake_.calendarList.clear();
  EXPECT_EQ(run(R"({"id":1,"cmd":"cal.calendars"})"), R"({"id":1,"ok":true,"result":[]})");
}

TEST_F(CalendarCommandsTest, EventsNeedANumericRangeAndAskTheStoreNothingOtherwise) {
  // Both ends must be JSON numbers: missing, text, null, array and boolean are refused alike. The
  // check comes before any call to the store, so a bad range costs no query.
  for (const char* request : {
           R"({"id":1,"cmd":"cal.events"})",
           R"({"id":1,"cmd":"cal.events","to":1000})",
           R"({"id":1,"cmd":"cal.events","from":"0","to":1000})",
           R"({"id":1,"cmd":"cal.events","from":null,"to":1000})",
           R"({"id":1,"cmd":"cal.events","from":0})",
           R"({"id":1,"cmd":"cal.events","from":0,"to":[1000]})",
           R"({"id":1,"cmd":"cal.events","from":0,"to":true})",
       }) {
    EXPECT_EQ(run(request), R"({"id":1,"ok":false,"error":"from/to required"})") << request;
  }
  EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(CalendarCommandsTest, EventsKeepTheStoresOrderAndDuplicatesAndPassTheRangeUnchanged) {
  // The first and third entries are equal and the middle one starts earlier, so sorting or
  // removing duplicates would change the result.
  fake_.entries = {occurrence("a/work/x", 20, 20), occurrence("a/home/y", 10, std::nullopt, "a/home"),
                   occurrence("a/work/x", 20, 20)};
  const Json result = parse(run(R"({"id":1,"cmd":"cal.events","from":0.5,"to":100000})"))["result"];
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0]["id"], "a/work/x");
  EXPECT_EQ(result[1]["id"], "a/home/y");
  EXPECT_EQ(result[1]["occurrence"], 10000);  // no occurrence date: the start
  EXPECT_EQ(result[2]["id"], "a/work/x");
  // Requests count in milliseconds and the store in seconds: 0.5 becomes 0.0005, printed here with
  // all its digits, and 100000 becomes 100. In the reply the way is reversed, so a start of 10
  // reads 10000.
  EXPECT_EQ(fake_.calls(), (Calls{"events 0.00050000000000000001 100 all"}));

  // A backwards range goes to the store as it came.
  run(R"({"id":2,"cmd":"cal.events","from":5000,"to":1000})");
  EXPECT_EQ(fake_.calls().back(), "events 5 1 all");
}

TEST_F(CalendarCommandsTest, EventsWrittenPieceByPieceMakeTheLineTheWholeValueWould) {
  fake_.entries = {occurrence("a/work/x", 20, 20), occurrence("a/home/y", 10, std::nullopt, "a/home")};
  // Characters that need escaping, and a byte that is not valid UTF-8, where a reply written in
  // pieces could most easily differ from one serialized whole.
  fake_.entries[0].notes = "line\nbreak \"quoted\" \xff";
  const Json expected = {{"id", "q"}, {"ok", true},
                         {"result", Json::array({eventJSON(fake_.entries[0]), eventJSON(fake_.entries[1])})}};
  // run returns the line after parsing and dumping it, so the expected value takes the same way
  // through serialize, parse and dump before the two are compared.
  EXPECT_EQ(run(R"({"id":"q","cmd":"cal.events","from":0,"to":100000})"), parse(serialize(expected)).dump());
  fake_.entries.clear();
  EXPECT_EQ(run(R"({"id":2,"cmd":"cal.events","from":0,"to":100000})"), R"({"id":2,"ok":true,"result":[]})");
}

TEST_F(CalendarCommandsTest, EventsBeyondTheStoresBoundsOrTheReplysAreRefused) {
  fake_.entries = {occurrence("a/work/x", 20, 20)};
  // A refusal by the store reaches the host in the store's own words.
  fake_.queryRefusal = "The range holds too many events to list at once.";
  EXPECT_EQ(run(R"({"id":1,"cmd":"cal.events","from":0,"to":100000})"),
            R"({"id":1,"ok":false,"error":"The range holds too many events to list at once."})");
  fake_.queryRefusal.reset();

  // The bound lowered to a few events' worth: a reply that ends at it is answered
  // whole, one that would pass it by a byte is refused.
  Event large = occurrence("a/work/x", 20, 20);
  large.notes = std::string(1000, 'n');
  // Five equal events of a little over 1000 bytes, so that the notes make up most of the reply's
  // length.
  fake_.entries.assign(5, large);
  const std::string whole = run(R"({"id":2,"cmd":"cal.events","from":0,"to":100000})");
  ASSERT_NE(whole, "(no reply)");
  EXPECT_EQ(parse(whole)["result"].size(), 5u);
  // The bound is a global that other tests read too, so it is put back at the end. The checks in
  // between are EXPECT, not ASSERT, so a failure still gets as far as restoring it.
  const size_t saved = maxEventsReplyBytes;
  maxEventsReplyBytes = whole.size();  // the line without its line feed
  EXPECT_EQ(run(R"({"id":2,"cmd":"cal.events","from":0,"to":100000})"), whole);
  // Ids 2 and 3 are equally long, so the third reply would have the same length as the second and
  // pass the bound by exactly one byte. The refusal names 256 MiB whatever the bound is set to.
  maxEventsReplyBytes = whole.size() - 1;
  EXPECT_EQ(run(R"({"id":3,"cmd":"cal.events","from":0,"to":100000})"),
            R"({"id":3,"ok":false,"error":"The events in this range are too many to send at once )"
            R"((more than 256 MiB); ask for a shorter range."})");
  maxEventsReplyBytes = saved;
}

// A reply longer than the helper holds (4 MiB) is measured to its end and then
// written as it is made: the same bytes as the whole value; and refused, with nothing of
// it sent, when the measuring finds it beyond the bound.
TEST_F(CalendarCommandsTest, LongRepliesAreMeasuredThenStreamedOrRefusedWhole) {
  Event large = occurrence("a/work/x", 20, 20);
  // 1 MiB of notes in each of 20 events makes over 20 MiB, well past what is held at once. The
  // quotes and the line feed at the end grow when escaped, so a length measured from the raw text
  // would come out short.
  large.notes = std::string(1 << 20, 'n');
  large.notes->append("\"tail\"\n");
  fake_.entries.assign(20, large);
  // One event differs from its neighbours, so a piece written twice, left out or out of place
  // would show.
  fake_.entries[7].title = "seventh";
  Json expected = {{"id", "s"}, {"ok", true}, {"result", Json::array()}};
  for (const Event& e : fake_.entries) expected["result"].push_back(eventJSON(e));
  const std::string whole = run(R"({"id":"s","cmd":"cal.events","from":0,"to":100000})", std::chrono::seconds(30));
  EXPECT_EQ(whole, parse(serialize(expected)).dump());

  const size_t saved = maxEventsReplyBytes;
  // "r" is as long as "s", so this reply would exceed the bound by one byte. That is known only
  // once the measuring has reached the end, and nothing may have been sent by then.
  maxEventsReplyBytes = whole.size() - 1;
  EXPECT_EQ(run(R"({"id":"r","cmd":"cal.events","from":0,"to":100000})", std::chrono::seconds(30)),
            R"({"id":"r","ok":false,"error":"The events in this range are too many to send at once )"
            R"((more than 256 MiB); ask for a shorter range."})");
  maxEventsReplyBytes = saved;
  EXPECT_TRUE(out_.rest().empty());  // no line but the refusal
}

TEST_F(CalendarCommandsTest, CalendarFilters) {
  fake_.entries = {occurrence("a/home/h", 10, std::nullopt, "a/home"), occurrence("a/work/w", 20, std::nullopt)};
  struct Case {
    const char* calendars;  // the member's JSON text, or null for none
    const char* ids;        // the events replied, in order
    Calls calls;            // what the store was asked
  };
  // For a filter that matches no calendar: the calendars are listed to check the names, and then
  // no events are asked for.
  const Calls none = {"calendars"};
  // A filter counts only if it is an array of text; a single member of another type drops it
  // altogether and all calendars are searched. Within a valid filter unknown names are ignored and
  // repeated ones count once. If none is left the result is empty, not unfiltered. The store gets
  // a/home before a/work, although the request names them the other way round.
  const Case cases[] = {
      {nullptr, "a/home/h a/work/w", {"events 0 100 all"}},
      {"[]", "", none},
      {R"(["nope","a/homes"])", "", none},
      {R"(["a/work","a/work"])", "a/work/w", {"calendars", "events 0 100 [a/work]"}},
      {R"(["a/work","nope","a/home"])", "a/home/h a/work/w", {"calendars", "events 0 100 [a/home,a/work]"}},
      {R"(["a/work",1])", "a/home/h a/work/w", {"events 0 100 all"}},
      {R"("a/work")", "a/home/h a/work/w", {"events 0 100 all"}},
      {"null", "a/home/h a/work/w", {"events 0 100 all"}},
      {R"([["a/work"]])", "a/home/h a/work/w", {"events 0 100 all"}},
  };
  for (const Case& c : cases) {
    std::string request = R"({"id":1,"cmd":"cal.events","from":0,"to":100000)";
    if (c.calendars) request += std::string(R"(,"calendars":)") + c.calendars;
    request += "}";
    // The fake's record of calls grows over all cases, so the ones made before this request are
    // counted here and skipped in the comparison.
    const size_t before = fake_.calls().size();
    const Json answer = parse(run(request));
    std::string ids;
    for (const Json& e : answer["result"]) ids += (ids.empty() ? "" : " ") + e["id"].get<std::string>();
    EXPECT_EQ(ids, c.ids) << request;
    const Calls after = fake_.calls();
    EXPECT_EQ(Calls(after.begin() + static_cast<long>(before), after.end()), c.calls) << request;
  }
}

TEST_F(CalendarCommandsTest, LookupNeedsATextId) {
  // An event is stored under the text "7", so turning the number 7 into text would find it and
  // fail the test.
  fake_.byIdentifier["7"] = occurrence("7", 10, std::nullopt);
  for (const char* request : {R"({"occurrence":10000})", R"({"id":7,"occurrence":10000})", R"({"id":null})",
                              R"({"id":["7"]})"}) {
    EXPECT_FALSE(findEvent(parse(request))) << request;
  }
  EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(CalendarCommandsTest, LookupWithoutAUsableOccurrenceGoesByIdentifierAlone) {
  fake_.byIdentifier["a/work/x"] = occurrence("a/work/x", 1000, 1000);
  // No occurrence, one given as text and one that is null are treated alike: no range is searched,
  // and the event filed under the identifier is returned.
  for (const char* request : {R"({"id":"a/work/x"})", R"({"id":"a/work/x","occurrence":"1000000"})",
                              R"({"id":"a/work/x","occurrence":null})"}) {
    std::optional<Event> found = findEvent(parse(request));
    ASSERT_TRUE(found) << request;
    EXPECT_EQ(found->start, 1000);
  }
  // Three copies of the same call, one for each request above.
  EXPECT_EQ(fake_.calls(), Calls(3, "eventWithIdentifier a/work/x"));
  EXPECT_FALSE(findEvent(parse(R"({"id":"a/work/none"})")));
}

TEST_F(CalendarCommandsTest, LookupSearchesEveryCalendarAroundTheOccurrenceWithinTheTolerance) {
  const Instant week = 7 * 86400;
  const Instant t = 1700000000;
  // The series as a whole starts at t, so a result that starts at t shows that the lookup fell
  // back to the identifier.
  fake_.byIdentifier["a/work/x"] = occurrence("a/work/x", t, t);
  fake_.entries = {
      occurrence("a/work/other", t + week, t + week),
      occurrence("a/work/x", t + week + 0.5, t + week + 0.5),  // the second, half a second late
      occurrence("a/work/x", t + week + 0.9, t + week + 0.9),  // would match too, but comes later
      occurrence("a/home/x", t + week, t + week, "a/home"),  // same UID, other calendar
  };
  std::optional<Event> found = findEvent(parse(R"({"id":"a/work/x","occurrence":1700604800000})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->occurrenceDate, t + week + 0.5);
  // The occurrence is 1700604800 in seconds. The search runs from 60 seconds before it to 172800
  // seconds, two days, after it, over all calendars. A match there ends the lookup, so the
  // identifier is not asked for.
  EXPECT_EQ(fake_.calls(), (Calls{"events 1700604740 1700777600 all"}));

  // Exactly one second away is no match: the identifier alone decides.
  fake_.entries = {occurrence("a/work/x", t + week + 1, t + week + 1)};
  found = findEvent(parse(R"({"id":"a/work/x","occurrence":1700604800000})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, t);
  // The same limit on the other side: one second early is no match either.
  fake_.entries = {occurrence("a/work/x", t + week - 1, t + week - 1)};
  found = findEvent(parse(R"({"id":"a/work/x","occurrence":1700604800000})"));
  EXPECT_EQ(found->start, t);
}

TEST_F(CalendarCommandsTest, LookupFindsAnOccurrenceMovedOutOfTheWindowBeforeFallingBack) {
  const Instant t = 1700000000, day = 86400, week = 7 * day;
  fake_.byIdentifier["a/work/x"] = occurrence("a/work/x", t, t);
  // The second occurrence moved three days later, the third a day earlier: both lie
  // outside the query around their original times.
  const Event second = occurrence("a/work/x", t + week + 3 * day, t + week);
  const Event third = occurrence("a/work/x", t + 2 * week - day, t + 2 * week);
  fake_.entries = {second, third};
  fake_.detached["a/work/x"] = {third, second};

  std::optional<Event> found = findEvent(parse(R"({"id":"a/work/x","occurrence":1700604800000})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, t + week + 3 * day);
  // The range is searched first and the detached occurrences second. The match found there makes
  // the step to the identifier unnecessary.
  EXPECT_EQ(fake_.calls(), (Calls{"events 1700604740 1700777600 all", "detachedOccurrences a/work/x"}));
  // This is t plus two weeks and half a second, within the tolerance of the third occurrence's
  // original time. The third is listed first among the detached ones and the second was found
  // above, so the match goes by date, not by position.
  found = findEvent(parse(R"({"id":"a/work/x","occurrence":1701209600500})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, t + 2 * week - day);

  // The tolerance holds here too: a second off is the series as a whole.
  found = findEvent(parse(R"({"id":"a/work/x","occurrence":1700604801000})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, t);
  EXPECT_EQ(fake_.calls().back(), "eventWithIdentifier a/work/x");
}

TEST_F(CalendarCommandsTest, LookupComparesTheOccurrenceDateNotTheMovedStart) {
  const Instant t = 1700000000;
  // An occurrence moved an hour later still answers to its original time.
  fake_.entries = {occurrence("a/work/x", t + 3600, t)};
  std::optional<Event> found = findEvent(parse(R"({"id":"a/work/x","occurrence":1700000000000})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, t + 3600);
  // A plain event has no occurrence date: its start counts.
  fake_.entries = {occurrence("a/work/y", t, std::nullopt)};
  found = findEvent(parse(R"({"id":"a/work/y","occurrence":1700000000400})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, t);
  // The 0.4 seconds asked for are kept in the range: t + 0.4 less 60, and t + 0.4 plus 172800.
  EXPECT_EQ(fake_.calls().back(), "events 1699999940.4000001 1700172800.4000001 all");
}

TEST_F(CalendarCommandsTest, SaveOfANewEventGoesToTheDefaultCalendar) {
  EXPECT_EQ(run(R"({"id":5,"cmd":"cal.save","title":"New","start":1000,"end":2000,"calendarId":"nope"})"),
            R"({"id":5,"ok":true,"result":{"id":"new-1"}})");
  // A numeric id names no event, so no lookup is made for it. The calendar asked for is unknown,
  // which leads to the default one. The number after saveEvent stands for the span: 0 for this
  // event, 1 for the future ones.
  EXPECT_EQ(fake_.calls(), (Calls{"calendarWithIdentifier nope", "defaultCalendarForNewEvents", "saveEvent 0"}));
  const Event saved = fake_.saved().at(0).first;
  EXPECT_EQ(saved.calendarIdentifier, "a/work");
  EXPECT_EQ(saved.title, "New");
  EXPECT_EQ(saved.start, 1);
  EXPECT_EQ(saved.end, 2);
  EXPECT_FALSE(saved.allDay);
  EXPECT_FALSE(saved.url);
  EXPECT_TRUE(saved.recurrenceRules.empty());
}

TEST_F(CalendarCommandsTest, SaveOfAnUnknownTextIdMakesANewEventWithoutThatId) {
  EXPECT_EQ(run(R"({"id":"a/work/gone","cmd":"cal.save","calendarId":"a/home","start":0,"end":0})"),
            R"({"id":"a/work/gone","ok":true,"result":{"id":"new-1"}})");
  // The lookup fails, the store is given the chance to settle, and only then is a new event made.
  // The named calendar exists, so the default is not asked for.
  EXPECT_EQ(fake_.calls(),
            (Calls{"eventWithIdentifier a/work/gone", "settleFor a/work/gone", "calendarWithIdentifier a/home",
                   "saveEvent 0"}));
  EXPECT_EQ(fake_.saved().at(0).first.calendarIdentifier, "a/home");
  // The text id still comes back in the reply as the request's id, but the event is saved without
  // an identifier and the one in the result is new.
  EXPECT_EQ(fake_.saved().at(0).first.identifier, "");
}

TEST_F(CalendarCommandsTest, SaveWithNoCalendarAtAllIsTheStoresToRefuse) {
  fake_.defaultCalendar.reset();
  fake_.saveError = "No calendar has been set.";
  EXPECT_EQ(run(R"({"cmd":"cal.save"})"), R"({"id":0,"ok":false,"error":"No calendar has been set."})");
  // The command does not check for a calendar or a start itself: the event goes to the store with
  // both unset, and the store's answer decides.
  const Event saved = fake_.saved().at(0).first;
  EXPECT_EQ(saved.calendarIdentifier, "");
  EXPECT_FALSE(saved.start);
  EXPECT_FALSE(saved.title);
}

// An event with values in the fields a save can change, unlike those the tests send, so a member
// that was wrongly applied or wrongly skipped shows in the saved copy.
Event stored() {
  Event e = occurrence("a/work/x", 1000, 1000);
  e.title = "Old";
  e.location = "Room";
  e.notes = "Notes";
  e.url = "https://old.example/";
  e.allDay = true;
  e.recurrenceRules = {RecurrenceRule{1, 1, std::vector<int>{2}, std::nullopt}};
  return e;
}

TEST_F(CalendarCommandsTest, SaveChangesOnlyTheMembersOfTheRightType) {
  fake_.byIdentifier["a/work/x"] = stored();
  EXPECT_EQ(run(R"({"id":"a/work/x","cmd":"cal.save","title":5,"start":"2000","end":null,"allDay":"false",)"
                R"("location":false,"notes":{},"url":"","calendarId":7,"span":"FUTURE"})"),
            R"({"id":"a/work/x","ok":true,"result":{"id":"a/work/x"}})");
  // The calendar id 7 is not text, so no calendar is looked up, and "FUTURE" in capitals is not
  // the word for the wider span, which leaves 0. The save itself goes ahead with the event
  // unchanged.
  EXPECT_EQ(fake_.calls(), (Calls{"eventWithIdentifier a/work/x", "saveEvent 0"}));
  const Event saved = fake_.saved().at(0).first;
  const Event before = stored();
  EXPECT_EQ(saved.title, before.title);
  EXPECT_EQ(saved.start, before.start);
  EXPECT_EQ(saved.end, before.end);
  EXPECT_EQ(saved.allDay, true);
  EXPECT_EQ(saved.location, before.location);
  EXPECT_EQ(saved.notes, before.notes);
  EXPECT_EQ(saved.url, before.url);
  EXPECT_EQ(saved.calendarIdentifier, "a/work");
  EXPECT_EQ(saved.recurrenceRules, before.recurrenceRules);
}

TEST_F(CalendarCommandsTest, SaveSetsEveryMemberAndMovesToANamedCalendar) {
  fake_.byIdentifier["a/work/x"] = stored();
  run(R"({"id":"a/work/x","cmd":"cal.save","title":"","start":2000.5,"end":3000,"allDay":false,)"
      R"("location":"L","notes":"","url":"https://new.example/a?b#c","calendarId":"a/home","span":"future"})");
  // The lower-case "future" gives span 1. The named calendar is found, so the event moves there
  // and keeps its identifier.
  EXPECT_EQ(fake_.calls(),
            (Calls{"eventWithIdentifier a/work/x", "calendarWithIdentifier a/home", "saveEvent 1"}));
  const Event saved = fake_.saved().at(0).first;
  EXPECT_EQ(saved.title, "");
  // 2000.5 milliseconds: the fraction must survive the conversion to seconds.
  EXPECT_EQ(saved.start, 2.0005);
  EXPECT_EQ(saved.end, 3);
  EXPECT_FALSE(saved.allDay);
  EXPECT_EQ(saved.location, "L");
  EXPECT_EQ(saved.notes, "");
  EXPECT_EQ(saved.url, "https://new.example/a?b#c");
  EXPECT_EQ(saved.calendarIdentifier, "a/home");
  EXPECT_EQ(saved.identifier, "a/work/x");
  // The start has moved but the occurrence date has not: it still names the original place in the
  // series.
  EXPECT_EQ(saved.occurrenceDate, 1000);
}

TEST_F(CalendarCommandsTest, UrlTextThatIsNoLinkRemovesTheLink) {
  fake_.byIdentifier["a/work/x"] = stored();
  // The text replaces the stored link, and since it cannot be read as one, the saved event ends up
  // with none.
  run(R"({"id":"a/work/x","cmd":"cal.save","url":"not a link"})");
  EXPECT_FALSE(fake_.saved().at(0).first.url);
}

TEST_F(CalendarCommandsTest, AnyRruleMemberClearsTheRulesAndOnlyTextBringsOneBack) {
  // What "FREQ=DAILY;INTERVAL=2;COUNT=3" must be read as: frequency 0, an interval of 2, nothing
  // in the third field, a count of 3.
  const RecurrenceRule daily{0, 2, std::nullopt, 3};
  struct Case {
    const char* member;  // the "rrule" member's JSON text, or null for none
    std::vector<RecurrenceRule> rules;
  };
  // A null pointer stands for a request without the member, which keeps the stored rule; the text
  // "null" is a JSON null, which removes it. A rule that cannot be read, such as one with "daily"
  // in lower case, clears the rules as well and is not reported as an error.
  const Case cases[] = {
      {nullptr, stored().recurrenceRules},
      {"null", {}},
      {R"("")", {}},
      {"1", {}},
      {R"(["FREQ=DAILY"])", {}},
      {R"("FREQ=daily")", {}},
      {R"("FREQ=DAILY;INTERVAL=2;COUNT=3")", {daily}},
  };
  fake_.byIdentifier["a/work/x"] = stored();
  for (const Case& c : cases) {
    std::string request = R"({"id":"a/work/x","cmd":"cal.save")";
    if (c.member) request += std::string(R"(,"rrule":)") + c.member;
    request += "}";
    run(request);
    // The saves pile up over the cases, so the newest one is looked at.
    EXPECT_EQ(fake_.saved().back().first.recurrenceRules, c.rules) << request;
  }
}

TEST_F(CalendarCommandsTest, SaveRefusalCarriesTheStoresText) {
  fake_.byIdentifier["a/work/x"] = stored();
  // The quotes in the store's text must come back escaped in the reply.
  fake_.saveError = "The calendar \"Work\" is read-only.";
  EXPECT_EQ(run(R"({"id":"a/work/x","cmd":"cal.save","title":"T"})"),
            R"({"id":"a/work/x","ok":false,"error":"The calendar \"Work\" is read-only."})");
}

TEST_F(CalendarCommandsTest, DeleteNeedsAnEventThatIsFound) {
  // Filed under the text "7", so that the first request would find it if a numeric id were
  // converted.
  fake_.byIdentifier["7"] = stored();
  EXPECT_EQ(run(R"({"id":7,"cmd":"cal.delete"})"), R"({"id":7,"ok":false,"error":"event not found"})");
  EXPECT_EQ(run(R"({"cmd":"cal.delete"})"), R"({"id":0,"ok":false,"error":"event not found"})");
  EXPECT_EQ(run(R"({"id":"a/work/gone","cmd":"cal.delete","span":"future"})"),
            R"({"id":"a/work/gone","ok":false,"error":"event not found"})");
  // The first two requests have no text id and do not reach the store. Only the third is looked
  // up, and before it is answered with "event not found" the store is given the chance to settle.
  EXPECT_EQ(fake_.calls(), (Calls{"eventWithIdentifier a/work/gone", "settleFor a/work/gone"}));
}

// Another program is writing the event's file as it is looked up: the store waits for
// it, and the change goes to the event as written, or is refused with the store's
// words; a save never makes a new event of it.
TEST_F(CalendarCommandsTest, ALookupForAChangeWaitsForTheStoreToSettle) {
  // Put among the fake's settled events rather than in byIdentifier: the first lookup finds
  // nothing and the one after settling does, which the calls below confirm.
  fake_.settled["a/work/x"] = stored();
  EXPECT_EQ(run(R"({"id":"a/work/x","cmd":"cal.save","title":"T"})"),
            R"({"id":"a/work/x","ok":true,"result":{"id":"a/work/x"}})");
  EXPECT_EQ(fake_.calls(), (Calls{"eventWithIdentifier a/work/x", "settleFor a/work/x", "eventWithIdentifier a/work/x",
                                  "saveEvent 0"}));
  EXPECT_EQ(fake_.saved().at(0).first.identifier, "a/work/x");

  const std::string busy = "Another program is changing the event's file.";
  fake_.settleRefusal = busy;
  // Neither command may take a refused wait for a missing event: a save would then make a new one,
  // and a delete would say that it was not found.
  for (const char* cmd : {"cal.save", "cal.delete"}) {
    EXPECT_EQ(run(std::string(R"({"id":"a/work/y","cmd":")") + cmd + R"(","title":"T","start":0,"end":1})"),
              R"({"id":"a/work/y","ok":false,"error":")" + busy + R"("})")
        << cmd;
  }
  // The one save is that of a/work/x above; the refused requests added none.
  EXPECT_EQ(fake_.saved().size(), 1u);
  EXPECT_TRUE(fake_.removed().empty());
}

TEST_F(CalendarCommandsTest, DeleteHandsTheFoundOccurrenceAndSpanToTheStore) {
  const Instant t = 1700000000;
  fake_.byIdentifier["a/work/x"] = occurrence("a/work/x", t, t);
  // One day after the series' first, which is what 1700086400000 names. The event filed under the
  // identifier has another date, so the check on occurrenceDate below shows which of the two was
  // handed over.
  fake_.entries = {occurrence("a/work/x", t + 86400, t + 86400)};
  struct Case {
    const char* span;
    Span expected;
  };
  // Only the exact text "future" widens the span. Other letter case, a number and any other word
  // fall back to this event alone, the narrower deletion.
  for (const Case& c : {Case{R"("future")", Span::futureEvents}, Case{R"("Future")", Span::thisEvent},
                        Case{"1", Span::thisEvent}, Case{R"("this")", Span::thisEvent}}) {
    EXPECT_EQ(run(std::string(R"({"id":"a/work/x","cmd":"cal.delete","occurrence":1700086400000,"span":)") +
                  c.span + "}"),
              R"({"id":"a/work/x","ok":true,"result":{"deleted":true}})");
    EXPECT_EQ(fake_.removed().back().second, c.expected) << c.span;
    EXPECT_EQ(fake_.removed().back().first.occurrenceDate, t + 86400);
  }
  fake_.removeError = "The event no longer exists in the calendar store.";
  // The event is found by its identifier this time, so the failure comes from the removal itself
  // and carries the store's text, not "event not found".
  EXPECT_EQ(run(R"({"id":"a/work/x","cmd":"cal.delete"})"),
            R"({"id":"a/work/x","ok":false,"error":"The event no longer exists in the calendar store."})");
}

}  // namespace
}  // namespace tolve

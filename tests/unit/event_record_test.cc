/*
 * Checks how a calendar event becomes the JSON text sent to the host, by two routes that must
 * agree. One route builds a JSON value with eventJSON and serializes it; its keys, types,
 * fallbacks and words are pinned against literals here. The other, writeEvent and EventWriter,
 * appends text directly and is compared byte for byte with the first, so a change to eventJSON's
 * output has to be matched there. EventWriter also reuses a series' fixed text between
 * occurrences, so its tests depend on the order of occurrences and on their first and last marks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"
#include "channel/json.h"
#include "records/event_record.h"

namespace tolve {
namespace {

// The default status 0 comes out as NEEDS-ACTION. A missing name stays nullopt here, so the tests
// can see it turned into an empty string by the code under test.
Participant participant(std::optional<std::string> name, std::string url, int status = 0,
                        bool isCurrentUser = false) {
  Participant p;
  p.name = std::move(name);
  p.url = std::move(url);
  p.status = status;
  p.isCurrentUser = isCurrentUser;
  return p;
}

// A weekly meeting as the store lists one of its occurrences.
Event meeting() {
  Event event;
  event.identifier = "work/team/abc-123";
  event.externalIdentifier = "abc-123";
  event.calendarIdentifier = "work/team";
  event.title = "Planning";
  event.location = "Room 4";
  event.notes = "Bring the numbers";
  event.url = "https://meet.example.org/planning";
  // A quarter second is exact in binary, so the expected 1700000000250 milliseconds does not hang
  // on rounding.
  event.start = 1700000000.25;
  event.end = 1700003600.0;
  // Kept 1000 seconds before the start, so that a writer putting the start into "occurrence" would
  // be caught.
  event.occurrenceDate = 1699999000.0;
  event.allDay = false;
  event.status = EventStatus::confirmed;
  // One default rule is enough to make "recurring" true; its contents do not reach the JSON.
  event.recurrenceRules.push_back(RecurrenceRule{});
  // The current user stands second, so taking the first attendee's status for "myStatus" would
  // give ACCEPTED instead of TENTATIVE. The third has neither a name nor a mailto link and must
  // come out with both strings empty.
  event.attendees = std::vector<Participant>{
      participant("Ann", "mailto:ann@example.org", 2),
      participant("Me", "mailto:me@example.org", 4, true),
      participant(std::nullopt, "urn:uuid:7f3c", 1),
  };
  event.organizer = participant("Ann", "mailto:ann@example.org", 2);
  return event;
}

// The minimum the store always gives: a calendar, a start and an end.
Event bare() {
  // Whatever is not set here keeps the Event defaults, which is what the fallback tests rely on.
  // Start and end differ, so it shows which of the two a fallback took.
  Event event;
  event.calendarIdentifier = "local/calendar";
  event.start = 1700000000.0;
  event.end = 1700001800.0;
  return event;
}

// Keys come in the object's own iteration order, so comparing the result with a list checks their
// order as well as their presence.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

bool holdsNull(const Json& value) {
  if (value.is_null()) return true;
  for (const Json& child : value) {
    // Iterating a JSON scalar yields that scalar itself once, so recursing into strings or numbers
    // would never end. Only arrays, objects and nulls are followed.
    if (child.is_structured() || child.is_null()) {
      if (holdsNull(child)) return true;
    }
  }
  return false;
}

TEST(EventJSON, HasExactlyTheKeysAndTypes) {
  // Checked on the written text, as the host reads it.
  Json object = parseLine(serialize(eventJSON(meeting())));
  ASSERT_TRUE(object.is_object());

  // The parser gives number_unsigned only for whole numbers without a minus sign, so a time
  // written with a fraction or an exponent would fail here. Both sides are sorted maps: an extra
  // or missing key fails, a changed order does not.
  std::map<std::string, Json::value_t> expected = {
      {"id", Json::value_t::string},           {"externalId", Json::value_t::string},
      {"calendar", Json::value_t::string},     {"title", Json::value_t::string},
      {"start", Json::value_t::number_unsigned}, {"end", Json::value_t::number_unsigned},
      {"allDay", Json::value_t::boolean},      {"location", Json::value_t::string},
      {"notes", Json::value_t::string},        {"url", Json::value_t::string},
      {"recurring", Json::value_t::boolean},   {"occurrence", Json::value_t::number_unsigned},
      {"status", Json::value_t::string},       {"attendees", Json::value_t::array},
      {"organizer", Json::value_t::object},    {"myStatus", Json::value_t::string},
  };
  std::map<std::string, Json::value_t> actual;
  for (const auto& [key, value] : object.items()) actual[key] = value.type();
  EXPECT_EQ(actual, expected);

  std::map<std::string, Json::value_t> personTypes = {
      {"name", Json::value_t::string},
      {"email", Json::value_t::string},
      {"partstat", Json::value_t::string},
      {"isMe", Json::value_t::boolean},
  };
  // The organizer is checked together with the three attendees because a person has the same four
  // keys in either place.
  std::vector<Json> people(object["attendees"].begin(), object["attendees"].end());
  people.push_back(object["organizer"]);
  // Guards the loop below, which would pass without checking anything if the list were empty.
  ASSERT_EQ(people.size(), 4u);
  for (const Json& p : people) {
    std::map<std::string, Json::value_t> types;
    for (const auto& [key, value] : p.items()) types[key] = value.type();
    EXPECT_EQ(types, personTypes) << p.dump();
  }
}

TEST(EventJSON, CarriesTheStoreValues) {
  std::string text = serialize(eventJSON(meeting()));
  // Comparing the whole text also fixes the key order, the lack of spaces and the times as integer
  // milliseconds. The third attendee's urn link gives an empty email, and "myStatus" is status 4
  // of the attendee marked as the current user.
  EXPECT_EQ(text,
            R"({"id":"work/team/abc-123","externalId":"abc-123","calendar":"work/team",)"
            R"("title":"Planning","start":1700000000250,"end":1700003600000,"allDay":false,)"
            R"("location":"Room 4","notes":"Bring the numbers",)"
            R"("url":"https://meet.example.org/planning","recurring":true,)"
            R"("occurrence":1699999000000,"status":"CONFIRMED","attendees":[)"
            R"({"name":"Ann","email":"ann@example.org","partstat":"ACCEPTED","isMe":false},)"
            R"({"name":"Me","email":"me@example.org","partstat":"TENTATIVE","isMe":true},)"
            R"({"name":"","email":"","partstat":"NEEDS-ACTION","isMe":false}],)"
            R"("organizer":{"name":"Ann","email":"ann@example.org","partstat":"ACCEPTED",)"
            R"("isMe":false},"myStatus":"TENTATIVE"})");
}

TEST(EventJSON, MissingValuesBecomeEmptyAndOptionalKeysStayOut) {
  Json object = eventJSON(bare());
  // The list is in written order, and by leaving them out it requires that "organizer" and
  // "myStatus" are absent rather than empty or null.
  EXPECT_EQ(keysOf(object),
            (std::vector<std::string>{"id", "externalId", "calendar", "title", "start", "end",
                                      "allDay", "location", "notes", "url", "recurring",
                                      "occurrence", "status", "attendees"}));
  for (const char* key : {"id", "externalId", "title", "location", "notes", "url"}) {
    EXPECT_EQ(object[key], "") << key;
  }
  EXPECT_EQ(object["attendees"], Json::array());
  // With no occurrence date set, the start stands in for it.
  EXPECT_EQ(object["occurrence"], object["start"]);
  EXPECT_EQ(object["recurring"], false);
  EXPECT_EQ(object["status"], "CONFIRMED");
  EXPECT_FALSE(holdsNull(object));
}

TEST(EventJSON, EmptyAttendeeListIsAnEmptyArray) {
  Event event = bare();
  // A list that is present but empty must read the same as no list at all, which the previous test
  // covers.
  event.attendees = std::vector<Participant>{};
  Json object = eventJSON(event);
  EXPECT_EQ(object["attendees"], Json::array());
  EXPECT_FALSE(object.contains("myStatus"));
}

TEST(EventJSON, MissingStartOrEndNeverWritesNull) {
  Event noEnd = bare();
  noEnd.end.reset();
  Json object = eventJSON(noEnd);
  // Start and end stand in for each other when one is missing.
  EXPECT_EQ(object["end"], object["start"]);

  Event noStart = bare();
  noStart.start.reset();
  object = eventJSON(noStart);
  EXPECT_EQ(object["start"], object["end"]);
  // The fallback goes two steps: without an occurrence date the start is used, and without a start
  // the end.
  EXPECT_EQ(object["occurrence"], object["end"]);

  // With both times gone the test fixes no particular value, only that no null appears anywhere in
  // the object.
  Event neither = bare();
  neither.start.reset();
  neither.end.reset();
  EXPECT_FALSE(holdsNull(eventJSON(neither)));
}

TEST(EventJSON, StatusWords) {
  // Only 2 and 3 have words of their own. Every other code tried, including negative and unknown
  // ones, falls back to CONFIRMED.
  const std::pair<int, const char*> cases[] = {
      {0, "CONFIRMED"}, {1, "CONFIRMED"}, {2, "TENTATIVE"}, {3, "CANCELLED"},
      {4, "CONFIRMED"}, {-1, "CONFIRMED"}, {99, "CONFIRMED"},
  };
  for (const auto& [code, word] : cases) {
    Event event = bare();
    event.status = static_cast<EventStatus>(code);  // codes beyond the enum too
    EXPECT_EQ(eventJSON(event)["status"], word) << code;
  }
}

TEST(EventJSON, MyStatusComesFromTheFirstCurrentUserAttendee) {
  Event event = bare();
  // The two entries for the current user differ in status, 3 and then 2, so DECLINED proves that
  // the first one decides. The second still has to stay in the attendee list.
  event.attendees = std::vector<Participant>{
      participant("Ann", "mailto:ann@x.org", 2),
      participant("Me", "mailto:me@x.org", 3, true),
      participant("Me again", "mailto:me@x.org", 2, true),
  };
  Json object = eventJSON(event);
  EXPECT_EQ(object["myStatus"], "DECLINED");
  ASSERT_EQ(object["attendees"].size(), 3u);
  EXPECT_EQ(object["attendees"][2]["name"], "Me again");
}

TEST(EventJSON, OrganizerIsNotLookedAtForMyStatus) {
  Event event = bare();
  event.attendees = std::vector<Participant>{participant("Ann", "mailto:ann@x.org", 2)};
  // The organizer is marked as the current user but is not among the attendees. That must neither
  // produce "myStatus" nor add the organizer to the list, which keeps its single entry.
  event.organizer = participant("Me", "mailto:me@x.org", 2, true);
  Json object = eventJSON(event);
  EXPECT_FALSE(object.contains("myStatus"));
  EXPECT_EQ(object["organizer"]["isMe"], true);
  EXPECT_EQ(object["attendees"].size(), 1u);
}

TEST(EventJSON, AttendeesKeepStoreOrderAndDuplicates) {
  Event event = bare();
  // Bob is both organizer and attendee, and Cy is listed twice, so removing duplicates or the
  // organizer, or sorting by name, would change the expected Cy, Bob, Cy.
  event.organizer = participant("Bob", "mailto:bob@x.org", 2);
  event.attendees = std::vector<Participant>{
      participant("Cy", "mailto:cy@x.org"),
      participant("Bob", "mailto:bob@x.org", 2),
      participant("Cy", "mailto:cy@x.org"),
  };
  Json object = eventJSON(event);
  std::vector<std::string> names;
  for (const Json& attendee : object["attendees"]) names.push_back(attendee["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Cy", "Bob", "Cy"}));
}

TEST(EventJSON, OccurrencesOfOneSeriesShareTheIdentifier) {
  Event first = meeting();
  Event second = meeting();
  // All three times move by 7 * 86400 = 604800 seconds, so the occurrence goes from 1699999000 to
  // 1700603800 seconds while the identifier stays the same. It takes id and occurrence together to
  // tell the two apart.
  second.start = *first.start + 7 * 86400;
  second.end = *first.end + 7 * 86400;
  second.occurrenceDate = *first.occurrenceDate + 7 * 86400;
  Json a = eventJSON(first);
  Json b = eventJSON(second);
  EXPECT_EQ(a["id"], b["id"]);
  EXPECT_EQ(serialize(a["occurrence"]), "1699999000000");
  EXPECT_EQ(serialize(b["occurrence"]), "1700603800000");
}

TEST(EventJSON, InvalidUtf8StillGivesAValidMessage) {
  Event event = bare();
  // Each string breaks UTF-8 in its own way: a lead byte with nothing after it, bytes that never
  // occur in UTF-8, and a sequence cut short in the middle of the text.
  event.title = "Caf\xC3";
  event.location = "\xFF\xFE";
  event.notes = "ok \xE2\x82 then";
  event.attendees = std::vector<Participant>{
      participant("\xC0\x80", "mailto:\xE2\x82\xACNN@X.ORG\xF0\x9F"),
  };
  std::string text;
  // By default the JSON library throws when it dumps a string that is not valid UTF-8, so
  // serialize has to deal with bad bytes itself.
  ASSERT_NO_THROW(text = serialize(eventJSON(event)));
  Json back = parseLine(text);
  ASSERT_TRUE(back.is_object()) << text;
  // The lone lead byte became U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(back["title"], "Caf\xEF\xBF\xBD");
  // Only the beginning of the address is compared: the valid euro sign must survive and the
  // letters after it be lowered, whatever replaces the broken tail.
  EXPECT_EQ(back["attendees"][0]["email"].get<std::string>().find("\xE2\x82\xAC" "nn@x.org"),
            0u);
}

TEST(Person, EmailFromMailtoLinksOnly) {
  struct Case {
    const char* url;
    const char* email;
  };
  const Case cases[] = {
      {"mailto:Ann.Lee@Example.ORG", "ann.lee@example.org"},
      {"mailto:mailto:bob@x.org", "bob@x.org"},
      {"mailto:a@x.org,mailto:b@x.org", "a@x.org,b@x.org"},
      {"mailto:x@y.org-MAILTO:z", "x@y.org-mailto:z"},  // removal is case-sensitive
      {"mailto:Ann%40Home@X.org?Subject=Hi", "ann%40home@x.org?subject=hi"},
      {"mailto:ÄRGER@Straße.DE", "ärger@straße.de"},
      {"mailto:İ@x.org", "i\xCC\x87@x.org"},  // full mapping: i + combining dot
      {"mailto:ΟΔΟΣ@x.gr", "\u03BF\u03B4\u03BF\u03C2@x.gr"},  // final sigma
      {"mailto:", ""},
      {"urn:uuid:00000000-0000-0000-0000-000000000001", ""},
      {"https://example.org/mailto:ann@x.org", ""},
      {"mailtox:ann@x.org", ""},
      {"ann@x.org", ""},
      {"1mailto:ann@x.org", ""},
      {":mailto:ann@x.org", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(person(participant("N", c.url))["email"], c.email) << c.url;
  }
}

TEST(Person, NameStatusAndCurrentUser) {
  // Neither the missing name nor the current-user mark affects the other fields, and the name
  // becomes an empty string rather than null.
  Json unnamed = person(participant(std::nullopt, "mailto:a@x.org", 5, true));
  EXPECT_EQ(unnamed,
            (Json{{"name", ""}, {"email", "a@x.org"}, {"partstat", "DELEGATED"}, {"isMe", true}}));
  Json named = person(participant("Åsa Öberg", "urn:x", 1));
  EXPECT_EQ(named,
            (Json{{"name", "Åsa Öberg"}, {"email", ""}, {"partstat", "NEEDS-ACTION"}, {"isMe", false}}));
}

TEST(Partstat, Words) {
  // Codes 2 to 5 have their own words; those on either side, negative ones included, give
  // NEEDS-ACTION.
  const std::pair<int, const char*> cases[] = {
      {0, "NEEDS-ACTION"}, {1, "NEEDS-ACTION"}, {2, "ACCEPTED"},     {3, "DECLINED"},
      {4, "TENTATIVE"},    {5, "DELEGATED"},    {6, "NEEDS-ACTION"}, {7, "NEEDS-ACTION"},
      {-1, "NEEDS-ACTION"}, {8, "NEEDS-ACTION"},
  };
  for (const auto& [code, word] : cases) EXPECT_EQ(partstat(code), word) << code;
}

// The text writeEvent gives for an occurrence, and what the library's value gives
// for the same occurrence as a whole Event.
std::pair<std::string, std::string> bothTexts(const Event& event) {
  JsonText written;
  written.raw("prefix,");  // writes append
  writeEvent(written, CalendarStore::occurrenceOf(event));
  Event whole = event;
  return {std::string(written.view()), "prefix," + serialize(eventJSON(whole))};
}

// writeEvent must give the very bytes the JSON library's own writer gives for
// eventJSON: the host has read those bytes so far.
TEST(WriteEvent, GivesTheBytesOfTheJsonValue) {
  struct Case {
    const char* name;
    Event event;
  };
  // Takes the event by value, so each case alters its own copy and no change leaks into the next.
  auto with = [](Event event, auto change) {
    change(event);
    return event;
  };
  // The times are chosen where two ways of turning seconds into milliseconds could part. For
  // example, 0.0005 seconds is half a millisecond, tried with both signs because rules for
  // rounding halves can differ in direction.
  const Case cases[] = {
      {"a meeting with attendees, organizer and me", meeting()},
      {"the bare minimum", bare()},
      {"no start", with(bare(), [](Event& e) { e.start.reset(); })},
      {"no end", with(bare(), [](Event& e) { e.end.reset(); })},
      {"neither", with(bare(), [](Event& e) { e.start.reset(), e.end.reset(); })},
      {"fractions of a millisecond, halves", with(bare(), [](Event& e) { e.start = 0.0005, e.end = -0.0005; })},
      {"times beyond int64 milliseconds", with(bare(), [](Event& e) { e.start = 1e17, e.end = -1e300; })},
      // Whole seconds are written without rounding up to 2^53 milliseconds: either side.
      {"whole seconds at the edge of exact milliseconds", with(bare(), [](Event& e) {
         // 9007199254740 seconds make 9007199254740000 milliseconds, just under 2^53 =
         // 9007199254740992. The negative zero must not leave a stray sign that the other text
         // lacks.
         e.start = 9007199254740.0, e.end = -9007199254740.0, e.occurrenceDate = -0.0;
       })},
      {"whole seconds past it", with(bare(), [](Event& e) {
         // One second more gives 9007199254741000 milliseconds, past 2^53. 9.3e18 does not fit in
         // an int64 even as seconds.
         e.start = 9007199254741.0, e.end = -9007199254741.0, e.occurrenceDate = 9.3e18;
       })},
      {"not a number", with(bare(), [](Event& e) { e.start = std::nan(""); })},
      {"escapes and controls", with(meeting(), [](Event& e) {
         e.title = "\"quoted\" \\ back\tslash\n";
         // The length of 11 is needed because construction from the bare literal would stop at the
         // embedded NUL.
         e.notes = std::string("nul\0bell\x07 \x1f", 11);
         e.identifier = "cal/uid with \"quote\"";
       })},
      {"invalid UTF-8", with(meeting(), [](Event& e) {
         e.title = "Caf\xC3";
         e.location = "\xFF\xFE";
         (*e.attendees)[0].name = "\xC0\x80";
         (*e.attendees)[0].url = "mailto:\xE2\x82\xACNN@X.ORG\xF0\x9F";
       })},
      {"empty attendee list, no organizer", with(meeting(), [](Event& e) {
         e.attendees = std::vector<Participant>{};
         e.organizer.reset();
       })},
      {"all day, cancelled, tentative status words",
       with(bare(), [](Event& e) { e.allDay = true, e.status = EventStatus::cancelled; })},
      {"status 2", with(bare(), [](Event& e) { e.status = EventStatus::tentative; })},
      {"unknown status and partstat codes", with(meeting(), [](Event& e) {
         // The attendee given code 42 is the current user, so the unknown code goes through both
         // "partstat" and "myStatus".
         e.status = static_cast<EventStatus>(9);
         (*e.attendees)[1].status = 42;
       })},
      {"me twice: the first one's status", with(meeting(), [](Event& e) {
         (*e.attendees)[0].isCurrentUser = true;
       })},
      {"organizer only", with(bare(), [](Event& e) {
         // Combines an upper-case scheme, a missing name and a current-user mark on an organizer
         // without any attendees.
         e.organizer = participant(std::nullopt, "MAILTO:Ann@X.org", 5, true);
       })},
  };
  for (const Case& c : cases) {
    const auto [written, reference] = bothTexts(c.event);
    EXPECT_EQ(written, reference) << c.name;
  }
}

// One shared part, many occurrences: each gets its own times and nothing else of
// its own, and the writer keeps nothing from one occurrence to the next.
TEST(WriteEvent, OccurrencesOfOneSharedPartDifferOnlyInTheirTimes) {
  // The shared part is stripped of its times, so those in the text can only have come from the
  // Occurrence.
  Event shared = meeting();
  shared.start.reset();
  shared.end.reset();
  shared.occurrenceDate.reset();
  JsonText text;
  for (int week = 0; week < 3; ++week) {
    const Instant start = 1700000000 + week * 604800.0;
    // The middle week has no occurrence date and must fall back to its own start; a value left
    // over from week 0 would show here.
    const std::optional<Instant> occurrence =
        week == 1 ? std::optional<Instant>() : std::optional<Instant>(start - 3600);
    text.clear();
    writeEvent(text, Occurrence{&shared, start, start + 1800, occurrence, week == 2});
    Event whole = shared;
    whole.start = start;
    whole.end = start + 1800;
    whole.occurrenceDate = occurrence;
    EXPECT_EQ(text.view(), serialize(eventJSON(whole))) << week;
  }
}

// Two series and a single event interleaved as a query gives them: the writer that
// keeps each series' fixed text from its first occurrence to its last writes what
// writeEvent writes for each, and the same writer serves the next query.
TEST(EventWriter, KeepsEachSeriesTextUntilItsLastOccurrence) {
  Event weekly = meeting();
  Event daily = bare();
  daily.title = "Standup \"daily\"";
  daily.recurrenceRules.push_back(RecurrenceRule{});
  Event single = bare();
  single.notes = "once\n";
  struct Step {
    const Event* shared;
    Instant start;
    bool last;
    bool first;
  };
  // The weekly text must outlive the end of both other events. The single event is first and last
  // at once, so its text is kept for no later step. The final daily step is marked first again
  // after a last, so the writer has to start afresh for the same address.
  const Step steps[] = {
      {&daily, 100, false, true},  {&weekly, 150, false, true},    {&daily, 200, false, false},
      {&single, 250, true, true},  {&daily, 300, true, false},     {&weekly, 350.0004, true, false},
      {&daily, 400, true, true},  // daily again: a new part
  };
  EventWriter writer;
  for (int query = 0; query < 2; ++query) {
    // The step at 300 renames the daily event, so the second query has to put the old title back
    // to begin like the first.
    daily.title = "Standup \"daily\"";
    for (const Step& step : steps) {
      // The occurrence date is one second before the start, so mixing up the two times would show.
      const Occurrence occurrence{step.shared, step.start, step.start + 60, step.start - 1, step.last, step.first};
      JsonText kept, plain;
      writer.write(kept, occurrence);
      writeEvent(plain, occurrence);
      EXPECT_EQ(kept.view(), plain.view()) << step.start;
      // Copied at each step, so after the rename the reference holds the new title and any text
      // kept from before it would differ.
      Event whole = *step.shared;
      whole.start = occurrence.start, whole.end = occurrence.end, whole.occurrenceDate = occurrence.occurrenceDate;
      EXPECT_EQ(plain.view(), serialize(eventJSON(whole))) << step.start;
      // Past its last occurrence a shared part may change (or be another at the same
      // address); nothing of its old text may show.
      if (step.start == 300) daily.title = "Standup, moved";
    }
  }
}

// With a store's cell, the text is made once, on the first occurrence that finds the
// cell empty, and later occurrences (and queries) are written from the cell alone; what
// length() says is what write() appends, with a cell or without, made or not.
TEST(EventWriter, WritesFromTheStoresCellOnceItIsMade) {
  const Event series = meeting();
  SharedText cell;
  EventWriter writer;
  // The starts are one week apart, and the middle one has a fraction of a millisecond, so the
  // rounding of times is also exercised when writing from the cell.
  const Instant starts[] = {1700000000, 1700604800.0004, 1701209600};
  // The first pass writes before it measures, the second (with the cell emptied, as a
  // store does when the user's addresses change) measures first: either may make it.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) cell = {};
    for (const Instant start : starts) {
      Event whole = series;
      whole.start = start, whole.end = start + 1800, whole.occurrenceDate = start - 60;
      const std::string reference = serialize(eventJSON(whole));
      // Once made, the cell is all the writer gets.
      const Event* shared = cell.text.empty() ? &series : nullptr;
      // Once the cell is filled the shared pointer is null, so the text can come from nowhere
      // else. First and last are both false: the cell, not those marks, has to carry the text from
      // one occurrence to the next.
      const Occurrence occurrence{shared, start, start + 1800, start - 60, false, false, &cell};
      // A new writer for each occurrence, so its length cannot rest on anything `writer` has kept.
      EventWriter measuring;
      JsonText out;
      if (pass == 1) {
        EXPECT_EQ(measuring.length(occurrence), reference.size()) << start;
      }
      writer.write(out, occurrence);
      EXPECT_EQ(out.view(), reference) << start;
      if (pass == 0) {
        EXPECT_EQ(measuring.length(occurrence), reference.size()) << start;
      }
      EXPECT_FALSE(cell.text.empty());
      // The same occurrence without a cell, measured by a writer that has written nothing before,
      // must give the same length.
      const Occurrence alone{&whole, start, start + 1800, start - 60};
      EXPECT_EQ(EventWriter().length(alone), reference.size()) << start;
    }
  }
}

}  // namespace
}  // namespace tolve

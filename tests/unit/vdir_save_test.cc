// Saves and removals: what the store writes to the files on disk.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/vdir/files/atomic_file.h"
#include "unit/vdir_fixture.h"

using namespace vdirtest;
using tolve::Event;
using tolve::Span;
using tolve::VdirStore;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Steps one character past each hit, so overlapping matches count too, and the search ends once
// find runs out of text.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every .ics file of a calendar, by name, with no hidden or temporary leftovers.
std::vector<std::string> icsFiles(const Tree& tree, const std::string& calendar) {
  // EXPECT reports a hidden name but lets the helper go on, so the caller still gets the full list
  // to compare. An empty calendar gives an empty list.
  std::vector<std::string> names = tree.entries(calendar);
  for (const std::string& n : names) EXPECT_NE(n[0], '.') << "left behind: " << n;
  return names;
}

// Asks for the one second beginning at start, so the caller names the UTC moment at which the
// occurrence stands now, after any move. A miss is recorded as a failure and returns an Event with
// nothing set; ADD_FAILURE does not stop the calling test.
Event occurrence(VdirStore& store, const std::string& id, const std::string& start) {
  for (const Event& e : store.events(utc(start), utc(start) + 1, std::nullopt))
    if (e.identifier == id) return e;
  ADD_FAILURE() << "no occurrence of " << id << " at " << start;
  return Event{};
}

// Five Mondays at 10:00 Berlin time, from 3 to 31 March 2025. Summer time begins on 30 March, so
// the first four start at 09:00Z and the last at 08:00Z; the expected lists below rest on that
// step. The custom property and the alarm show whether an edit carries over what it does not
// touch.
const std::string kSeries = vevent(
    "s", {"DTSTART;TZID=Europe/Berlin:20250303T100000", "DTEND;TZID=Europe/Berlin:20250303T110000",
          "SUMMARY:Standup", "RRULE:FREQ=WEEKLY;COUNT=5", "X-CUSTOM;X-P=1:keep me",
          "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:reminder", "TRIGGER:-PT10M", "END:VALARM"});

// Gives each test a Berlin local zone and a fresh tree holding the series as s.ics. The file is on
// disk before the test body creates its VdirStore.
struct VdirSeriesEdit : ::testing::Test {
  VdirSeriesEdit() : zone("Europe/Berlin") {
    tree.calendar("a/c");
    tree.ics("a/c", "s.ics", kSeries);
  }
  // The window covers March and April, wide enough for all five weeks, and is not tied to one
  // file, so a series split in two still reads as one list.
  std::vector<std::string> weekStarts(VdirStore& store) {
    return starts(store.events(utc("20250301T000000"), utc("20250501T000000"), std::nullopt));
  }
  LocalZone zone;
  Tree tree;
};

}  // namespace

TEST(VdirSave, NewTimedEventIsWrittenInTheLocalZoneWithItsDefinition) {
  LocalZone zone("Europe/Berlin");
  Tree tree;
  tree.calendar("a/c");
  VdirStore store(tree.root());
  Event e;
  e.calendarIdentifier = "a/c";
  e.title = "Lunch";
  e.location = "Café";
  // Berlin is two hours ahead of UTC in July, so 10:00Z must come out as 12:00 in DTSTART and
  // 11:00Z as 13:00 in DTEND.
  e.start = utc("20250701T100000");
  e.end = utc("20250701T110000");
  ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
  // Saving fills in the identifier: the calendar, a slash and the UID. rfind limited to position 0
  // is a prefix test, and substr(4) drops the four characters of "a/c/".
  ASSERT_EQ(e.identifier.rfind("a/c/", 0), 0u);
  const std::string uid = e.identifier.substr(4);
  ASSERT_EQ(icsFiles(tree, "a/c"), std::vector<std::string>{uid + ".ics"});
  const std::string file = tree.read("a/c/" + uid + ".ics");
  EXPECT_TRUE(contains(file, "UID:" + uid + "\r\n"));
  EXPECT_TRUE(contains(file, "DTSTART;TZID=Europe/Berlin:20250701T120000\r\n")) << file;
  EXPECT_TRUE(contains(file, "DTEND;TZID=Europe/Berlin:20250701T130000\r\n"));
  // A TZID parameter refers to a VTIMEZONE by its exact name, so the definition must carry the
  // same plain zone name as DTSTART.
  EXPECT_TRUE(contains(file, "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n")) << file;
  EXPECT_FALSE(contains(file, "freeassociation"));
  EXPECT_TRUE(contains(file, "SUMMARY:Lunch\r\n"));
  EXPECT_TRUE(contains(file, "LOCATION:Café\r\n"));

  // Reading the event back shows that the local times in the file convert to the same instants
  // that were saved.
  const auto back = store.eventWithIdentifier(e.identifier);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->start, e.start);
  EXPECT_EQ(back->end, e.end);
  EXPECT_EQ(back->title, "Lunch");
}

TEST(VdirSave, NewEventWithoutANamedLocalZoneIsWrittenInUtc) {
  // A POSIX zone string, three hours east of UTC, with no zone name that a TZID could carry. The
  // times therefore go out in UTC with a trailing Z and need no VTIMEZONE.
  LocalZone zone("XYZ-3");
  Tree tree;
  tree.calendar("a/c");
  VdirStore store(tree.root());
  Event e;
  e.calendarIdentifier = "a/c";
  e.start = utc("20250701T100000");
  // An end equal to the start is accepted; it is an end before the start that gets refused.
  e.end = utc("20250701T100000");
  ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
  const std::string file = tree.read("a/c/" + e.identifier.substr(4) + ".ics");
  EXPECT_TRUE(contains(file, "DTSTART:20250701T100000Z\r\n")) << file;
  EXPECT_FALSE(contains(file, "VTIMEZONE"));
}

TEST(VdirSave, AllDayEventsRoundTripAsDates) {
  LocalZone zone("America/New_York");
  Tree tree;
  tree.calendar("a/c");
  VdirStore store(tree.root());
  Event e;
  e.calendarIdentifier = "a/c";
  e.allDay = true;
  e.start = utc("20250309T050000");  // local midnight (EST)
  // The two midnights are 47 hours apart, because the clocks go forward on 9 March. Dividing the
  // seconds by 86400 would find one whole day, so the dates have to come from the local calendar.
  e.end = utc("20250311T040000");    // local midnight two days later (EDT)
  ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
  const std::string file = tree.read("a/c/" + e.identifier.substr(4) + ".ics");
  EXPECT_TRUE(contains(file, "DTSTART;VALUE=DATE:20250309\r\n")) << file;
  // DTEND is exclusive for dates: 20250311 makes 10 March the last day covered.
  EXPECT_TRUE(contains(file, "DTEND;VALUE=DATE:20250311\r\n")) << file;
  const auto back = store.eventWithIdentifier(e.identifier);
  EXPECT_TRUE(back->allDay);
  EXPECT_EQ(back->start, e.start);
  EXPECT_EQ(back->end, e.end);

  // An end inside a day still covers that whole day; an empty span covers one.
  Event inside = *back;
  // 12:00Z is 08:00 on 11 March in New York, so that day is covered as well and the exclusive end
  // moves on to 12 March.
  inside.end = utc("20250311T120000");
  ASSERT_EQ(store.saveEvent(inside, Span::thisEvent), std::nullopt);
  EXPECT_TRUE(contains(tree.read("a/c/" + e.identifier.substr(4) + ".ics"), "DTEND;VALUE=DATE:20250312\r\n"));
  inside.end = inside.start;
  ASSERT_EQ(store.saveEvent(inside, Span::thisEvent), std::nullopt);
  EXPECT_TRUE(contains(tree.read("a/c/" + e.identifier.substr(4) + ".ics"), "DTEND;VALUE=DATE:20250310\r\n"));
}

TEST(VdirSave, RefusalsAreReadableAndWriteNothing) {
  Tree tree;
  tree.calendar("a/c");
  tree.calendar("a/ro");
  // The file named readonly is what makes the store refuse changes to this calendar; it holds no
  // text here.
  tree.write("a/ro/readonly", "");
  tree.ics("a/ro", "e.ics", vevent("e", {"DTSTART:20250301T100000Z"}));
  VdirStore store(tree.root());
  // Each row breaks one condition and keeps the others valid, so the message tells which check
  // refused it. The last row has equal times, which are allowed, and fails on the calendar alone.
  struct Case {
    const char* calendar;
    std::optional<double> start, end;
    const char* message;
  } cases[] = {
      {"", 1e9, 1e9, "No calendar has been set."},
      {"a/c", std::nullopt, 1e9, "No start date has been set."},
      {"a/c", 1e9, std::nullopt, "No end date has been set."},
      {"a/c", 1e9, 1e9 - 1, "The start date must be before the end date."},
      {"a/ro", 1e9, 1e9, "The calendar \"ro\" is read-only."},
  };
  for (const Case& c : cases) {
    Event e;
    e.calendarIdentifier = c.calendar;
    e.start = c.start;
    e.end = c.end;
    // saveEvent returns nullopt on success and a readable message on refusal.
    EXPECT_EQ(store.saveEvent(e, Span::thisEvent), std::optional<std::string>(c.message));
    // A refused new event must not get an identifier, since nothing in the store would answer to
    // it.
    EXPECT_TRUE(e.identifier.empty());
  }
  // Values just outside the limits: intervals of 0 and 32768 around the accepted 1 to 32767, and a
  // count of 0.
  const std::pair<tolve::RecurrenceRule, const char*> rules[] = {
      {{tolve::Frequency::daily, 0, std::nullopt, std::nullopt}, "The recurrence interval must be at least 1."},
      {{tolve::Frequency::daily, 32768, std::nullopt, std::nullopt}, "The recurrence interval must be at most 32767."},
      {{tolve::Frequency::daily, 1, std::nullopt, 0}, "The recurrence count must be at least 1."},
  };
  for (const auto& [rule, message] : rules) {
    Event e;
    e.calendarIdentifier = "a/c";
    e.start = e.end = 1e9;
    e.recurrenceRules = {rule};
    EXPECT_EQ(store.saveEvent(e, Span::thisEvent), std::optional<std::string>(message));
  }
  EXPECT_TRUE(tree.entries("a/c").empty());
  // Events in a read-only calendar can still be read. Changing and removing them are both refused,
  // and the folder keeps the same two files.
  Event existing = *store.eventWithIdentifier("a/ro/e");
  existing.title = "changed";
  EXPECT_EQ(store.saveEvent(existing, Span::thisEvent), std::optional<std::string>("The calendar \"ro\" is read-only."));
  EXPECT_EQ(store.removeEvent(existing, Span::thisEvent), std::optional<std::string>("The calendar \"ro\" is read-only."));
  EXPECT_EQ(tree.entries("a/ro"), (std::vector<std::string>{"e.ics", "readonly"}));
}

TEST_F(VdirSeriesEdit, EditKeepsAlarmsCustomPropertiesAndTheZone) {
  // The file changes on disk after the index read it: the edit starts from disk.
  VdirStore store(tree.root());
  Event e = *store.eventWithIdentifier("a/c/s");
  // "END:VEVENT\r\n" is 12 characters, so the cut takes off the closing line, which is put back
  // after the extra property. The Event in hand was read earlier and knows nothing of X-LATER.
  tree.ics("a/c", "s.ics", kSeries.substr(0, kSeries.size() - 12) + "X-LATER:added outside\r\nEND:VEVENT\r\n");
  e.title = "Daily sync";
  e.start = *e.start + 1800;
  e.end = *e.end + 1800;
  // futureEvents from the first occurrence covers the whole series, so the edit stays in the same
  // file under the same identifier instead of splitting.
  ASSERT_EQ(store.saveEvent(e, Span::futureEvents), std::nullopt);
  EXPECT_EQ(e.identifier, "a/c/s");
  const std::string file = tree.read("a/c/s.ics");
  // The 1800 seconds turn 10:00 into 10:30 local time. The series had no SEQUENCE, which iCalendar
  // takes as 0, so a single edit brings it to 1.
  for (const char* kept : {"X-CUSTOM;X-P=1:keep me", "BEGIN:VALARM", "TRIGGER:-PT10M", "X-LATER:added outside",
                           "RRULE:FREQ=WEEKLY;COUNT=5", "DTSTART;TZID=Europe/Berlin:20250303T103000",
                           "DTEND;TZID=Europe/Berlin:20250303T113000", "SUMMARY:Daily sync", "SEQUENCE:1",
                           "LAST-MODIFIED:"})
    EXPECT_TRUE(contains(file, kept)) << kept << "\n" << file;
  EXPECT_EQ(icsFiles(tree, "a/c"), std::vector<std::string>{"s.ics"});
  // The whole series moved, keeping 10:30 local across the change to summer time.
  EXPECT_EQ(weekStarts(store), (std::vector<std::string>{"20250303T093000Z", "20250310T093000Z", "20250317T093000Z",
                                                         "20250324T093000Z", "20250331T083000Z"}));
}

TEST_F(VdirSeriesEdit, ThisOccurrenceBecomesAnOverride) {
  VdirStore store(tree.root());
  for (const char* at : {"20250303T090000", "20250317T090000"}) {  // first and middle
    Event e = occurrence(store, "a/c/s", at);
    e.title = std::string("moved ") + at;
    e.start = *e.start + 7200;
    e.end = *e.end + 7200;
    ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
    EXPECT_EQ(e.identifier, "a/c/s");
  }
  const std::string file = tree.read("a/c/s.ics");
  // The series and its two overrides make three VEVENTs. The RRULE must stay with the series
  // alone, since an override carrying one would repeat by itself.
  EXPECT_EQ(countOf(file, "BEGIN:VEVENT"), 3);
  // RECURRENCE-ID names the slot the rule generates, 10:00, and not the new time of 12:00 that
  // goes into DTSTART. With the new time here, the original slot would not be replaced and the
  // week would show twice.
  EXPECT_TRUE(contains(file, "RECURRENCE-ID;TZID=Europe/Berlin:20250303T100000\r\n")) << file;
  EXPECT_TRUE(contains(file, "RECURRENCE-ID;TZID=Europe/Berlin:20250317T100000\r\n"));
  EXPECT_TRUE(contains(file, "DTSTART;TZID=Europe/Berlin:20250317T120000\r\n"));
  EXPECT_EQ(countOf(file, "RRULE:FREQ=WEEKLY"), 1);
  EXPECT_EQ(countOf(file, "BEGIN:VALARM"), 3);  // overrides keep the series' alarm
  const auto events = store.events(utc("20250301T000000"), utc("20250501T000000"), std::nullopt);
  EXPECT_EQ(starts(events), (std::vector<std::string>{"20250303T110000Z", "20250310T090000Z", "20250317T110000Z",
                                                      "20250324T090000Z", "20250331T080000Z"}));
  EXPECT_EQ(events[2].title, "moved 20250317T090000");
  // For a moved occurrence the two fields differ: start is 11:00Z, while occurrenceDate keeps the
  // original 09:00Z.
  EXPECT_EQ(events[2].occurrenceDate, utc("20250317T090000"));
  EXPECT_EQ(events[1].title, "Standup");

  // Saving the override again edits it in place.
  Event again = events[2];
  again.title = "again";
  ASSERT_EQ(store.saveEvent(again, Span::thisEvent), std::nullopt);
  // A fourth VEVENT would mean a second override for the same slot.
  EXPECT_EQ(countOf(tree.read("a/c/s.ics"), "BEGIN:VEVENT"), 3);
  // The lookup uses the moved start, 11:00Z, because that is where the occurrence now stands.
  EXPECT_EQ(occurrence(store, "a/c/s", "20250317T110000").title, "again");
}

TEST_F(VdirSeriesEdit, MovingTheWholeSeriesKeepsItsExclusionsAndMovedOccurrences) {
  VdirStore store(tree.root());
  // Sets up one excluded week, 10 March, and then one moved week, 24 March from 10:00 to 12:00
  // local time, before the series itself is shifted.
  ASSERT_EQ(store.removeEvent(occurrence(store, "a/c/s", "20250310T090000"), Span::thisEvent), std::nullopt);
  Event moved = occurrence(store, "a/c/s", "20250324T090000");
  moved.start = *moved.start + 7200;
  moved.end = *moved.end + 7200;
  ASSERT_EQ(store.saveEvent(moved, Span::thisEvent), std::nullopt);

  // The whole series an hour later, across the change to summer time.
  Event whole = *store.eventWithIdentifier("a/c/s");
  whole.start = *whole.start + 3600;
  whole.end = *whole.end + 3600;
  ASSERT_EQ(store.saveEvent(whole, Span::futureEvents), std::nullopt);
  const std::string file = tree.read("a/c/s.ics");
  EXPECT_TRUE(contains(file, "DTSTART;TZID=Europe/Berlin:20250303T110000\r\n")) << file;
  // Exclusions and overrides take hold by matching a start that the rule generates. With the
  // series at 11:00, an EXDATE left at 10:00 would match nothing and 10 March would come back, so
  // both must shift by the same hour as DTSTART.
  EXPECT_TRUE(contains(file, "EXDATE;TZID=Europe/Berlin:20250310T110000\r\n"));
  EXPECT_TRUE(contains(file, "RECURRENCE-ID;TZID=Europe/Berlin:20250324T110000\r\n"));
  // Still excluded, still moved (to its own time, which stays), never twice.
  EXPECT_EQ(weekStarts(store), (std::vector<std::string>{"20250303T100000Z", "20250317T100000Z",
                                                         "20250324T110000Z", "20250331T090000Z"}));
}

TEST_F(VdirSeriesEdit, ASplitWithANewTimeTakesLaterExclusionsAndMovedOccurrencesAlong) {
  VdirStore store(tree.root());
  // The exclusion on 24 March and the override on 31 March both lie after the split point on 10
  // March, so both belong to the new series.
  ASSERT_EQ(store.removeEvent(occurrence(store, "a/c/s", "20250324T090000"), Span::thisEvent), std::nullopt);
  Event moved = occurrence(store, "a/c/s", "20250331T080000");
  moved.title = "moved";
  moved.start = *moved.start + 7200;
  moved.end = *moved.end + 7200;
  ASSERT_EQ(store.saveEvent(moved, Span::thisEvent), std::nullopt);

  Event second = occurrence(store, "a/c/s", "20250310T090000");
  second.start = *second.start + 3600;
  second.end = *second.end + 3600;
  ASSERT_EQ(store.saveEvent(second, Span::futureEvents), std::nullopt);
  const auto events = store.events(utc("20250301T000000"), utc("20250501T000000"), std::nullopt);
  // The new series runs at 11:00 local time, 10:00Z. 24 March stays out, and 31 March shows its
  // own moved time, 10:00Z, where the rule alone would give 09:00Z.
  EXPECT_EQ(starts(events), (std::vector<std::string>{"20250303T090000Z", "20250310T100000Z", "20250317T100000Z",
                                                      "20250331T100000Z"}));
  EXPECT_EQ(events.back().title, "moved");
  // The save put the new series' identifier into second, and the moved occurrence must now answer
  // to it too.
  EXPECT_EQ(events.back().identifier, second.identifier);
}

TEST_F(VdirSeriesEdit, ASplitFromAMovedOccurrenceStartsThereOnce) {
  VdirStore store(tree.root());
  Event moved = occurrence(store, "a/c/s", "20250317T090000");
  moved.start = *moved.start + 7200;
  moved.end = *moved.end + 7200;
  ASSERT_EQ(store.saveEvent(moved, Span::thisEvent), std::nullopt);
  // The occurrence is both an override and the split point, so it is looked up at its moved time
  // and not at its slot of 09:00Z.
  Event from = occurrence(store, "a/c/s", "20250317T110000");
  from.title = "Later";
  ASSERT_EQ(store.saveEvent(from, Span::futureEvents), std::nullopt);
  const auto events = store.events(utc("20250301T000000"), utc("20250501T000000"), std::nullopt);
  // The new series takes over 12:00 local time: 11:00Z on 17 and 24 March, 10:00Z on 31 March. If
  // the old override were carried along or left behind, 17 March could appear twice.
  EXPECT_EQ(starts(events), (std::vector<std::string>{"20250303T090000Z", "20250310T090000Z", "20250317T110000Z",
                                                      "20250324T110000Z", "20250331T100000Z"}));
  for (size_t i = 2; i < events.size(); ++i) EXPECT_EQ(events[i].title, "Later");
}

TEST(VdirSave, MovingAWholeSeriesMovesExclusionsInTheirOwnForm) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "d.ics", vevent("d", {"DTSTART;VALUE=DATE:20250303", "DTEND;VALUE=DATE:20250304",
                                        "RRULE:FREQ=DAILY;COUNT=4", "EXDATE;VALUE=DATE:20250304", "SUMMARY:Day"}));
  tree.ics("a/c", "u.ics", vevent("u", {"DTSTART:20250303T100000Z", "DTEND:20250303T103000Z",
                                        "RRULE:FREQ=DAILY;COUNT=4", "EXDATE:20250304T100000Z", "SUMMARY:Utc"}));
  VdirStore store(tree.root());
  Event day = *store.eventWithIdentifier("a/c/d");
  // One day is exactly 86400 seconds here because the local zone is UTC. The excluded date must
  // move from 4 to 5 March and stay a plain date.
  day.start = *day.start + 86400;
  day.end = *day.end + 86400;
  ASSERT_EQ(store.saveEvent(day, Span::futureEvents), std::nullopt);
  EXPECT_TRUE(contains(tree.read("a/c/d.ics"), "EXDATE;VALUE=DATE:20250305\r\n")) << tree.read("a/c/d.ics");
  Event utcSeries = *store.eventWithIdentifier("a/c/u");
  utcSeries.start = *utcSeries.start - 1800;
  utcSeries.end = *utcSeries.end - 1800;
  ASSERT_EQ(store.saveEvent(utcSeries, Span::futureEvents), std::nullopt);
  // Half an hour earlier turns the excluded 10:00Z into 09:30Z, still written in UTC without a
  // TZID.
  EXPECT_TRUE(contains(tree.read("a/c/u.ics"), "EXDATE:20250304T093000Z\r\n")) << tree.read("a/c/u.ics");
  // Each series has four starts less one exclusion. The all-day one leaves 4, 6 and 7 March, the
  // timed one 3, 5 and 6 March.
  EXPECT_EQ(starts(store.events(utc("20250301T000000"), utc("20250310T000000"), std::nullopt)),
            (std::vector<std::string>{"20250303T093000Z", "20250304T000000Z", "20250305T093000Z",
                                      "20250306T000000Z", "20250306T093000Z", "20250307T000000Z"}));
}

TEST_F(VdirSeriesEdit, FutureFromAMiddleOccurrenceSplitsTheSeries) {
  VdirStore store(tree.root());
  Event e = occurrence(store, "a/c/s", "20250317T090000");
  e.title = "New era";
  ASSERT_EQ(store.saveEvent(e, Span::futureEvents), std::nullopt);
  // The part from 17 March on becomes a series of its own, so the saved Event comes back with a
  // new identifier and the old one stays with the earlier weeks.
  ASSERT_NE(e.identifier, "a/c/s");
  const std::string uid = e.identifier.substr(4);
  EXPECT_EQ(icsFiles(tree, "a/c"), (std::vector<std::string>{uid + ".ics", "s.ics"}));
  const std::string old = tree.read("a/c/s.ics");
  // COUNT runs from the start of its own series, so the five weeks are shared out: two before 17
  // March and three from then on. A count left at 5 would make that half run past its share.
  EXPECT_TRUE(contains(old, "RRULE:FREQ=WEEKLY;COUNT=2\r\n")) << old;
  const std::string fresh = tree.read("a/c/" + uid + ".ics");
  EXPECT_TRUE(contains(fresh, "RRULE:FREQ=WEEKLY;COUNT=3\r\n")) << fresh;
  EXPECT_TRUE(contains(fresh, "DTSTART;TZID=Europe/Berlin:20250317T100000\r\n"));
  // The new file has to stand alone, so it needs its own zone definition and the properties the
  // edit did not touch.
  EXPECT_TRUE(contains(fresh, "BEGIN:VTIMEZONE"));
  EXPECT_TRUE(contains(fresh, "X-CUSTOM;X-P=1:keep me"));
  EXPECT_TRUE(contains(fresh, "SUMMARY:New era"));
  const auto events = store.events(utc("20250301T000000"), utc("20250501T000000"), std::nullopt);
  ASSERT_EQ(starts(events), (std::vector<std::string>{"20250303T090000Z", "20250310T090000Z", "20250317T090000Z",
                                                      "20250324T090000Z", "20250331T080000Z"}));
  EXPECT_EQ(events[1].title, "Standup");
  EXPECT_EQ(events[2].title, "New era");
  EXPECT_EQ(events[2].identifier, e.identifier);
}

TEST_F(VdirSeriesEdit, FutureSplitOfAnOpenSeriesEndsItWithUntil) {
  // Replaces the fixture's series before the store is created. This rule has neither COUNT nor
  // UNTIL, so there is no count to share out.
  tree.ics("a/c", "s.ics",
           vevent("s", {"DTSTART;TZID=Europe/Berlin:20250303T100000", "DTEND;TZID=Europe/Berlin:20250303T110000",
                        "RRULE:FREQ=WEEKLY"}));
  VdirStore store(tree.root());
  Event e = occurrence(store, "a/c/s", "20250317T090000");
  e.start = *e.start + 3600;
  e.end = *e.end + 3600;
  ASSERT_EQ(store.saveEvent(e, Span::futureEvents), std::nullopt);
  // UNTIL is inclusive and, beside a DTSTART with a zone, is given in UTC. It ends one second
  // before the old slot at 09:00Z. Reckoned from the new time, 10:00Z, it would leave 17 March in
  // the old series as well.
  EXPECT_TRUE(contains(tree.read("a/c/s.ics"), "RRULE:FREQ=WEEKLY;UNTIL=20250317T085959Z\r\n"))
      << tree.read("a/c/s.ics");
  // Entry 1 is the last week of the old series; entries 2 and 4 come from the new one at 11:00
  // local time, before and after the clock change. It has no end, so the query window is what
  // limits it.
  EXPECT_EQ(weekStarts(store)[1], "20250310T090000Z");
  EXPECT_EQ(weekStarts(store)[2], "20250317T100000Z");
  EXPECT_EQ(weekStarts(store)[4], "20250331T090000Z");
}

TEST_F(VdirSeriesEdit, RemovalsBySpan) {
  struct Case {
    const char* name;
    const char* at;
    Span span;
    std::vector<std::string> left;
    const char* written;  // expected in the file; null: the file is gone
  } cases[] = {
      {"this middle", "20250317T090000", Span::thisEvent,
       {"20250303T090000Z", "20250310T090000Z", "20250324T090000Z", "20250331T080000Z"},
       "EXDATE;TZID=Europe/Berlin:20250317T100000\r\n"},
      {"this first", "20250303T090000", Span::thisEvent,
       {"20250310T090000Z", "20250317T090000Z", "20250324T090000Z", "20250331T080000Z"},
       "EXDATE;TZID=Europe/Berlin:20250303T100000\r\n"},
      {"future middle", "20250324T090000", Span::futureEvents,
       {"20250303T090000Z", "20250310T090000Z", "20250317T090000Z"}, "RRULE:FREQ=WEEKLY;COUNT=3\r\n"},
      {"future first", "20250303T090000", Span::futureEvents, {}, nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from the untouched series and a new store, so one removal cannot affect the
    // next.
    tree.ics("a/c", "s.ics", kSeries);
    VdirStore store(tree.root());
    ASSERT_EQ(store.removeEvent(occurrence(store, "a/c/s", c.at), c.span), std::nullopt) << c.name;
    EXPECT_EQ(weekStarts(store), c.left) << c.name;
    if (c.written) {
      EXPECT_TRUE(contains(tree.read("a/c/s.ics"), c.written)) << c.name << "\n" << tree.read("a/c/s.ics");
      EXPECT_TRUE(contains(tree.read("a/c/s.ics"), "BEGIN:VALARM")) << c.name;
    } else {
      // Removing everything from the first occurrence on leaves no event, so the file itself goes
      // rather than staying behind empty.
      EXPECT_TRUE(icsFiles(tree, "a/c").empty()) << c.name;
    }
  }
}

TEST_F(VdirSeriesEdit, RemovingAnOverriddenOccurrenceDropsTheOverride) {
  VdirStore store(tree.root());
  Event e = occurrence(store, "a/c/s", "20250310T090000");
  e.title = "special";
  ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
  ASSERT_EQ(store.removeEvent(occurrence(store, "a/c/s", "20250310T090000"), Span::thisEvent), std::nullopt);
  const std::string file = tree.read("a/c/s.ics");
  // Both halves matter: an override left in the file would keep the occurrence alive, and without
  // the EXDATE the rule would generate the ordinary one at 10:00 again.
  EXPECT_EQ(countOf(file, "BEGIN:VEVENT"), 1);
  EXPECT_TRUE(contains(file, "EXDATE;TZID=Europe/Berlin:20250310T100000"));
  EXPECT_EQ(weekStarts(store).size(), 4u);
}

TEST_F(VdirSeriesEdit, ARuleFromTheHostReplacesTheSeriesRuleFromThatOccurrenceOn) {
  VdirStore store(tree.root());
  Event e = *store.eventWithIdentifier("a/c/s");
  tolve::RecurrenceRule daily;
  daily.frequency = tolve::Frequency::daily;
  daily.occurrenceCount = 2;
  e.recurrenceRules = {daily};
  // A changed rule concerns the series, so even with thisEvent it is written into the series' own
  // file and the identifier stays. Daily with a count of 2 leaves 3 and 4 March.
  ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
  EXPECT_EQ(e.identifier, "a/c/s");
  EXPECT_TRUE(contains(tree.read("a/c/s.ics"), "RRULE:FREQ=DAILY;COUNT=2\r\n"));
  EXPECT_EQ(weekStarts(store), (std::vector<std::string>{"20250303T090000Z", "20250304T090000Z"}));

  e.recurrenceRules.clear();  // no rule: a plain event
  ASSERT_EQ(store.saveEvent(e, Span::thisEvent), std::nullopt);
  EXPECT_FALSE(contains(tree.read("a/c/s.ics"), "RRULE"));
  EXPECT_EQ(weekStarts(store), std::vector<std::string>{"20250303T090000Z"});
}

// Replaces text in a file in place, keeping its size, inode and time, so the store's
// index (which goes by those) keeps what it read before.
void editBehindTheIndex(const Tree& tree, const std::string& relative,
                        const std::vector<std::pair<std::string, std::string>>& replacements) {
  const fs::path path = tree.root() / relative;
  std::string text = tree.read(relative);
  for (const auto& [from, to] : replacements) {
    // Equal lengths keep the file size, and let a write from offset 0 cover the old text exactly
    // with no need to truncate.
    ASSERT_EQ(from.size(), to.size());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  // Taken before the write, because pwrite updates the modification time that futimens has to put
  // back.
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Opening the existing file for writing keeps its inode; a new file renamed over it would have
  // another one.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::futimens(fd, times);
  ::close(fd);
}

TEST(VdirSave, AnOutsideEditTheIndexHasNotSeenYetSurvivesASaveOfOtherFields) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "p.ics", vevent("p", {"DTSTART:20250303T100000Z", "DTEND:20250303T103000Z", "SUMMARY:Plain"}));
  tree.ics("a/c", "s.ics",
           vevent("s", {"DTSTART:20250303T100000Z", "DTEND:20250303T103000Z", "SUMMARY:Standup", "LOCATION:Room 1",
                        "RRULE:FREQ=WEEKLY;COUNT=5"}));
  VdirStore store(tree.root());
  Event plain = *store.eventWithIdentifier("a/c/p");
  Event series = *store.eventWithIdentifier("a/c/s");
  // A sync tool moves the plain event an hour later, and shortens the series and
  // changes its room.
  editBehindTheIndex(tree, "a/c/p.ics", {{"T100000Z", "T110000Z"}, {"T103000Z", "T113000Z"}});
  editBehindTheIndex(tree, "a/c/s.ics", {{"Room 1", "Room 2"}, {"COUNT=5", "COUNT=3"}});

  // The Event still holds 10:00Z, while the file now says 11:00Z. The save has to write just the
  // title, the field that differs from what was read, or the old start would undo the outside
  // move.
  plain.title = "Renamed";
  ASSERT_EQ(store.saveEvent(plain, Span::thisEvent), std::nullopt);
  std::string file = tree.read("a/c/p.ics");
  EXPECT_TRUE(contains(file, "SUMMARY:Renamed\r\n")) << file;
  EXPECT_TRUE(contains(file, "DTSTART:20250303T110000Z\r\n"));
  EXPECT_TRUE(contains(file, "DTEND:20250303T113000Z\r\n"));

  series.title = "Sync";
  ASSERT_EQ(store.saveEvent(series, Span::futureEvents), std::nullopt);
  file = tree.read("a/c/s.ics");
  EXPECT_TRUE(contains(file, "SUMMARY:Sync\r\n")) << file;
  EXPECT_TRUE(contains(file, "LOCATION:Room 2\r\n"));
  // The Event was read with COUNT=5 and its rule was not changed, so the shorter count on disk
  // stays, as does the new room.
  EXPECT_TRUE(contains(file, "RRULE:FREQ=WEEKLY;COUNT=3\r\n"));
}

TEST(VdirSave, PlainEventsIgnoreTheSpanAndMoveBetweenCalendars) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.calendar("b/d");
  tree.ics("a/c", "p.ics", vevent("p", {"DTSTART:20250301T100000Z", "DTEND:20250301T110000Z", "X-KEEP:1"}));
  VdirStore store(tree.root());
  Event e = *store.eventWithIdentifier("a/c/p");
  // Giving the event another calendar moves it on save: the file leaves a/c and keeps its name in
  // b/d, and the identifier changes from a/c/p to b/d/p.
  e.calendarIdentifier = "b/d";
  e.notes = "moved";
  ASSERT_EQ(store.saveEvent(e, Span::futureEvents), std::nullopt);
  EXPECT_EQ(e.identifier, "b/d/p");
  EXPECT_TRUE(tree.entries("a/c").empty());
  ASSERT_EQ(icsFiles(tree, "b/d"), std::vector<std::string>{"p.ics"});
  EXPECT_TRUE(contains(tree.read("b/d/p.ics"), "X-KEEP:1"));
  EXPECT_TRUE(contains(tree.read("b/d/p.ics"), "DESCRIPTION:moved"));
  EXPECT_FALSE(store.eventWithIdentifier("a/c/p"));
  ASSERT_EQ(store.removeEvent(*store.eventWithIdentifier("b/d/p"), Span::thisEvent), std::nullopt);
  EXPECT_TRUE(tree.entries("b/d").empty());
  // The event was just removed through a second copy, so e still carries b/d/p, which no longer
  // leads to a file.
  EXPECT_EQ(store.removeEvent(e, Span::thisEvent),
            std::optional<std::string>("The event no longer exists in the calendar store."));
}

TEST(VdirAtomicFile, ReplacesWholeAndAFailedWriteLeavesTheOldFileAndNoTemporary) {
  Tree tree;
  tree.calendar("a/c");
  tree.write("a/c/e.ics", "old contents\n");
  const auto path = tree.dir("a/c") / "e.ics";
  // commitChanges returns an empty result on success and a set one on failure. The change passes
  // the path, the new text and the text the file holds beforehand.
  ASSERT_FALSE(tolve::vdir::commitChanges(tree.root(), {{path, "new contents\n", "old contents\n"}}));
  EXPECT_EQ(tree.read("a/c/e.ics"), "new contents\n");
  EXPECT_EQ(tree.entries("a/c"), std::vector<std::string>{"e.ics"});

  // A writer stopped by a full disk (a file size limit here) in the middle of its write.
  const pid_t child = ::fork();
  if (child == 0) {
    // By default SIGXFSZ ends the process. With it ignored, a write beyond the limit fails with an
    // error instead, so commitChanges gets the chance to report it and clean up.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // 1 MiB against a limit of 4096 bytes makes the write fail partway. Exit status 0 stands for a
    // reported failure, and _exit skips the exit handlers and buffered output inherited from the
    // parent.
    const auto result = tolve::vdir::commitChanges(tree.root(), {{path, std::string(1 << 20, 'x'), "new contents\n"}});
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal fails WIFEXITED, so it is not mistaken for one that reported the
  // error.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed write was not reported";
  EXPECT_EQ(tree.read("a/c/e.ics"), "new contents\n");
  EXPECT_EQ(tree.entries("a/c"), std::vector<std::string>{"e.ics"});
}

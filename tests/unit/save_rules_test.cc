// The save decisions both stores share: which edit a save or a removal is, and the
// refusals before anything is written. Each store carries out the kind named here
// (the shared end-to-end table runs them against both).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/save_rules.h"

namespace tolve {
namespace {

// Instants count in seconds, so an hour is 3,600 and a day is 24 * kHour.
constexpr Instant kHour = 3'600;
constexpr Instant kSlot = 1'741'082'400;  // 2025-03-04T10:00:00Z, an occurrence of a daily series

// The interval is a parameter so that a test can make a rule that differs from the default one (2)
// or one that is refused (0).
RecurrenceRule daily(int64_t interval = 1) {
  RecurrenceRule rule;
  rule.frequency = Frequency::daily;
  rule.interval = interval;
  return rule;
}

// An occurrence of the series "work/s" as a store holds it.
Event occurrence(bool repeats) {
  Event e;
  e.identifier = "work/s";
  e.calendarIdentifier = "work";
  e.title = "Stand-up";
  e.start = kSlot;
  e.end = kSlot + kHour;
  // Only an occurrence of a series carries an occurrence date and rules; without them the same
  // event stands for one that does not repeat.
  if (repeats) {
    e.occurrenceDate = kSlot;
    e.recurrenceRules = {daily()};
  }
  return e;
}

// What a refusal reads as; none for none.
std::optional<std::string> textOf(const std::optional<Error>& refusal) {
  return refusal ? std::optional<std::string>(refusal->message) : std::nullopt;
}

// A fake "isFirst" that records whether it was asked.
struct FirstProbe {
  bool answer = false;
  bool asked = false;
  // The returned function holds a pointer to this probe, so the probe has to outlive the call it
  // is passed to. Tests read `asked` afterwards to see whether the lookup was made.
  std::function<bool()> ask() {
    return [this] {
      asked = true;
      return answer;
    };
  }
};

// Turns the kind into text so that a failed comparison shows names instead of numbers. The switch
// has no default, which lets the compiler warn when a kind is added without a name.
const char* nameOf(SaveKind kind) {
  switch (kind) {
    case SaveKind::plain: return "plain";
    case SaveKind::detachOccurrence: return "detachOccurrence";
    case SaveKind::moveOccurrence: return "moveOccurrence";
    case SaveKind::wholeSeries: return "wholeSeries";
    case SaveKind::splitSeries: return "splitSeries";
  }
  return "?";
}

// One row of the save table: the situation on the left, the edit it must become on the right.
struct SaveCase {
  const char* name;
  bool repeats;
  Span span;
  bool newRules;  // the save sends other rules
  bool moved;     // into another calendar
  std::optional<bool> isFirst;  // the answer when asked; none: must not be asked
  SaveKind expected;
};

// The question of the first occurrence comes up only for a repeating event whose save reaches
// later occurrences, either through the span or through new rules. New rules therefore override a
// span of one occurrence: the first occurrence gives wholeSeries, a later one splitSeries. Another
// calendar changes the kind only for a single occurrence saved without new rules.
TEST(SaveRules, WhichEditASaveIs) {
  const std::vector<SaveCase> cases = {
      {"an event that does not repeat", false, Span::thisEvent, false, false, std::nullopt, SaveKind::plain},
      {"the span changes nothing on one", false, Span::futureEvents, false, false, std::nullopt, SaveKind::plain},
      {"new rules on one make it a series in place", false, Span::thisEvent, true, false, std::nullopt,
       SaveKind::plain},
      {"one moved to another calendar", false, Span::thisEvent, false, true, std::nullopt, SaveKind::plain},
      {"one occurrence, where it is", true, Span::thisEvent, false, false, std::nullopt, SaveKind::detachOccurrence},
      {"one occurrence into another calendar", true, Span::thisEvent, false, true, std::nullopt,
       SaveKind::moveOccurrence},
      {"from the first occurrence on", true, Span::futureEvents, false, false, true, SaveKind::wholeSeries},
      {"from a later occurrence on", true, Span::futureEvents, false, false, false, SaveKind::splitSeries},
      {"new rules on the first occurrence change the series", true, Span::thisEvent, true, false, true,
       SaveKind::wholeSeries},
      {"new rules on a later occurrence split the series", true, Span::thisEvent, true, false, false,
       SaveKind::splitSeries},
      {"the whole series into another calendar", true, Span::futureEvents, false, true, true,
       SaveKind::wholeSeries},
      {"the rest of the series into another calendar", true, Span::futureEvents, false, true, false,
       SaveKind::splitSeries},
  };
  for (const SaveCase& c : cases) {
    const Event now = occurrence(c.repeats);
    Event changed = now;
    changed.title = "Retro";
    // Interval 2 differs both from the daily rule of a repeating event and from the empty list of
    // one that does not repeat, so this counts as a change in either case.
    if (c.newRules) changed.recurrenceRules = {daily(2)};
    // Where no question is expected the answer is false, but it does not matter: the check on
    // `asked` below fails if the probe is called at all.
    FirstProbe first{c.isFirst.value_or(false)};
    SavePlan plan;
    // The stored event and the one the host saw are the same here, so the title and the rules are
    // the only differences a plan can pick up.
    ASSERT_EQ(textOf(planSave(now, now, changed, c.span, c.repeats, c.moved, first.ask(), plan)), std::nullopt)
        << c.name;
    EXPECT_STREQ(nameOf(plan.kind), nameOf(c.expected)) << c.name;
    EXPECT_EQ(first.asked, c.isFirst.has_value()) << c.name << ": whether the first occurrence was looked for";
    EXPECT_EQ(plan.rulesChanged, c.newRules) << c.name;
    EXPECT_EQ(plan.after.title, std::optional<std::string>("Retro")) << c.name;
    EXPECT_EQ(plan.after.recurrenceRules, changed.recurrenceRules) << c.name;
  }
}

// Three versions meet here: what the store holds now, what the host read, and what the host sends
// back. Only fields that differ between the last two count as edits, so the new title is taken
// while the location, which the host never touched, keeps its stored value.
TEST(SaveRules, APlanKeepsWhatAnotherProgramChangedAndRefusesAnEndBeforeTheStart) {
  const Event seen = occurrence(true);
  Event now = seen;
  now.location = "Room 2";  // changed outside since the host read it
  Event changed = seen;
  changed.title = "Retro";
  FirstProbe first;
  SavePlan plan;
  ASSERT_EQ(textOf(planSave(now, seen, changed, Span::thisEvent, true, false, first.ask(), plan)), std::nullopt);
  EXPECT_EQ(plan.after.location, std::optional<std::string>("Room 2"));
  EXPECT_EQ(plan.after.title, std::optional<std::string>("Retro"));
  EXPECT_FALSE(plan.rulesChanged);

  // One second before the start is the smallest step that puts the end on the wrong side.
  changed.end = *changed.start - 1;
  const std::optional<Error> refusal = planSave(now, seen, changed, Span::futureEvents, true, false, first.ask(), plan);
  EXPECT_EQ(textOf(refusal), "The start date must be before the end date.");
  // The probe is shared by both calls, so this covers both. The second uses futureEvents on a
  // repeating event, which would normally ask; the refusal has to come before that lookup.
  EXPECT_FALSE(first.asked);
}

const char* nameOf(RemovalKind kind) {
  switch (kind) {
    case RemovalKind::whole: return "whole";
    case RemovalKind::loneOverrides: return "loneOverrides";
    case RemovalKind::thisOccurrence: return "thisOccurrence";
    case RemovalKind::laterOccurrences: return "laterOccurrences";
  }
  return "?";
}

// One row of the removal table. `hasMaster` is separate from `repeats` because a store can hold
// changed occurrences of a series without the event that defines it.
struct RemovalCase {
  const char* name;
  bool hasMaster;
  bool repeats;
  Span span;
  std::optional<bool> isFirst;  // the answer when asked; none: must not be asked
  RemovalKind expected;
};

// A missing master settles the matter whatever the span. With a master, the first occurrence is
// looked for only when a repeating event is removed from some occurrence on, and removing from the
// first one comes to the same as removing everything.
TEST(SaveRules, WhichRemovalARemovalIs) {
  const std::vector<RemovalCase> cases = {
      {"an event that does not repeat", true, false, Span::thisEvent, std::nullopt, RemovalKind::whole},
      {"the span changes nothing on one", true, false, Span::futureEvents, std::nullopt, RemovalKind::whole},
      {"an occurrence of a series without its master", false, false, Span::thisEvent, std::nullopt,
       RemovalKind::loneOverrides},
      {"the same, with the later ones", false, false, Span::futureEvents, std::nullopt, RemovalKind::loneOverrides},
      {"one occurrence", true, true, Span::thisEvent, std::nullopt, RemovalKind::thisOccurrence},
      {"from the first occurrence on", true, true, Span::futureEvents, true, RemovalKind::whole},
      {"from a later occurrence on", true, true, Span::futureEvents, false, RemovalKind::laterOccurrences},
  };
  for (const RemovalCase& c : cases) {
    FirstProbe first{c.isFirst.value_or(false)};
    EXPECT_STREQ(nameOf(removalKindOf(c.hasMaster, c.repeats, c.span, first.ask())), nameOf(c.expected)) << c.name;
    EXPECT_EQ(first.asked, c.isFirst.has_value()) << c.name << ": whether the first occurrence was looked for";
  }
}

// Calendars of a fake store: "work" and "home" take writes, "feed" does not.
SaveCalendars fakeCalendars(std::vector<std::string>* asked = nullptr) {
  // The first function answers whether a calendar exists, the second whether it refuses writes.
  // "feed" passes the first and fails the second, which keeps the two refusals apart.
  return {[](const std::string& id) { return id == "work" || id == "home" || id == "feed"; },
          [asked](const std::string& id) -> std::optional<Error> {
            // Recorded before the answer is given, so a calendar that refuses shows up in the list
            // as well.
            if (asked) asked->push_back(id);
            if (id == "feed") return Error::readOnly("The calendar \"Feed\" is read-only.");
            return std::nullopt;
          }};
}

struct NewCase {
  const char* name;
  std::string calendar;
  bool hasStart;
  std::optional<std::string> refusal;
};

// The row with "feed" and no start has two things wrong and expects the calendar's refusal, which
// pins the order: the calendar is judged before the event's own fields.
TEST(SaveRules, TheRefusalsOfANewEventComeInTheirOrder) {
  const std::vector<NewCase> cases = {
      {"no calendar named", "", true, "No calendar has been set."},
      {"a calendar the store does not have", "nope", true, "The calendar \"nope\" does not exist."},
      {"a calendar that takes no writes", "feed", true, "The calendar \"Feed\" is read-only."},
      {"the calendar before the event's own", "feed", false, "The calendar \"Feed\" is read-only."},
      {"then the event's own", "work", false, "No start date has been set."},
      {"one that can be saved", "work", true, std::nullopt},
  };
  for (const NewCase& c : cases) {
    Event event = occurrence(false);
    // An event that has never been saved has no identifier yet.
    event.identifier.clear();
    event.calendarIdentifier = c.calendar;
    if (!c.hasStart) event.start.reset();
    const std::optional<Error> refusal = refusalOfNewSave(event, fakeCalendars());
    EXPECT_EQ(textOf(refusal), c.refusal) << c.name;
  }
  // The table compares only messages; this also checks the kind of error, which a caller can test
  // without reading the text.
  Event readOnly = occurrence(false);
  readOnly.calendarIdentifier = "feed";
  EXPECT_TRUE(refusalOfNewSave(readOnly, fakeCalendars())->is(ErrorKind::readOnly));
}

struct ChangeCase {
  const char* name;
  std::string source;
  std::string named;  // the save's calendarIdentifier
  int64_t interval;
  std::optional<std::string> refusal;
  std::string target;                 // when none
  std::vector<std::string> checked;  // the calendars asked whether they take writes
};

// The order shows in `checked`. An unknown target is refused before any calendar is asked about
// writes, even with a read-only source. Then the source is asked, then the target if it is another
// one, and the rules come last: interval 0 is refused only after "work" was asked. Naming the
// source itself does not ask twice.
TEST(SaveRules, TheCalendarsOfAChangeAndItsRefusals) {
  const std::vector<ChangeCase> cases = {
      {"in its own calendar", "work", "", 1, std::nullopt, "work", {"work"}},
      {"naming its own calendar", "work", "work", 1, std::nullopt, "work", {"work"}},
      {"into another calendar", "work", "home", 1, std::nullopt, "home", {"work", "home"}},
      {"into one the store does not have", "feed", "nope", 1, "The calendar \"nope\" does not exist.", "", {}},
      {"out of one that takes no writes", "feed", "work", 1, "The calendar \"Feed\" is read-only.", "", {"feed"}},
      {"into one that takes no writes", "work", "feed", 1, "The calendar \"Feed\" is read-only.", "",
       {"work", "feed"}},
      {"rules the store cannot hold", "work", "", 0, "The recurrence interval must be at least 1.", "", {"work"}},
  };
  for (const ChangeCase& c : cases) {
    Event event = occurrence(true);
    // An empty name means the event stays where it is, so the target becomes the source.
    event.calendarIdentifier = c.named;
    event.recurrenceRules = {daily(c.interval)};
    std::vector<std::string> checked;
    std::string target;
    const std::optional<Error> refusal = refusalOfChangeSave(event, c.source, fakeCalendars(&checked), target);
    EXPECT_EQ(textOf(refusal), c.refusal) << c.name;
    // The target is compared only when the save is allowed; a refused row leaves it empty in the
    // table.
    if (!refusal) {
      EXPECT_EQ(target, c.target) << c.name;
    }
    EXPECT_EQ(checked, c.checked) << c.name;
  }
}

// The shift is taken from the occurrence and applied to the master. The start moves from 10:00 to
// 10:30, so the master's goes from 10:00 to 10:30 on the 3rd. The end follows from the new length:
// 10:30 plus two hours is 12:30, not the old end plus half an hour. Copying the occurrence's start
// instead would lose the day before it.
TEST(SaveRules, AChangeOfTheFirstOccurrenceMovesTheMasterByAsMuch) {
  // The first occurrence shows at 10:00 on the 4th; the master's own DTSTART is on
  // the 3rd (an EXDATE took that one). The change moves it half an hour later and
  // makes it two hours long.
  const Event before = occurrence(true);
  Event after = before;
  after.title = "Retro";
  after.start = kSlot + kHour / 2;
  after.end = *after.start + 2 * kHour;
  const Instant masterStart = kSlot - 24 * kHour;
  const MasterChange change = masterChangeOf(before, after, masterStart, masterStart + kHour);
  EXPECT_EQ(change.before.start, masterStart);
  EXPECT_EQ(change.before.end, masterStart + kHour);
  EXPECT_EQ(change.before.title, before.title);
  EXPECT_EQ(change.after.start, masterStart + kHour / 2);
  EXPECT_EQ(change.after.end, masterStart + kHour / 2 + 2 * kHour);
  EXPECT_EQ(change.after.title, after.title);
}

// Start, end and the all-day flag travel together, since the times mean something else once the
// flag changes. The title stays the old one at this step, which keeps the remaining edits apart
// from the move.
TEST(SaveRules, AnOccurrenceLeavingItsSeriesTakesOnlyTheNewTimesFirst) {
  const Event before = occurrence(true);
  Event after = before;
  after.title = "Retro";
  after.start = kSlot + 2 * 24 * kHour;
  after.end = *after.start + 24 * kHour;
  after.allDay = true;
  const Event moved = atNewTimes(before, after);
  EXPECT_EQ(moved.start, after.start);
  EXPECT_EQ(moved.end, after.end);
  EXPECT_TRUE(moved.allDay);
  EXPECT_EQ(moved.title, before.title);
}

// The flag says whether extra dates remain. Exceptions stay as long as either a rule or such a
// date can still produce occurrences, and go only when both are absent.
TEST(SaveRules, ExceptionsGoOnlyWithTheLastRepetition) {
  Event after = occurrence(true);
  EXPECT_FALSE(exceptionsGo(after, false)) << "a rule is left";
  after.recurrenceRules.clear();
  EXPECT_FALSE(exceptionsGo(after, true)) << "an RDATE is left";
  EXPECT_TRUE(exceptionsGo(after, false)) << "nothing repeats any more";
}

}  // namespace
}  // namespace tolve

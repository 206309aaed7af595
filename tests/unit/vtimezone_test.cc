// The reading of a VTIMEZONE against libical's own (icaltimezone), which read them
// before: the same offsets and instants for definitions as exporters write them, up to
// the years where libical stops; bounded work for definitions that say anything.

#include <gtest/gtest.h>

#include <libical/ical.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vdir/zones/zone_vtimezone.h"
#include "platform/vdir/zones/zones.h"
#include "unit/vdir_fixture.h"

using tolve::vdir::VtimezoneZone;
using tolve::vdir::WallTime;

namespace {

// Seconds in a day. Multiplying a day number by it gives midnight UTC as an instant, negative
// before 1970, which is where the comparisons from 1850 start.
constexpr int64_t kDay = 86400;

// Joins the observances as they come, so each must already end in its own line break, as part()
// leaves it. An empty list gives a VTIMEZONE with no parts, which the refusal test uses.
std::string definition(const std::string& tzid, const std::vector<std::string>& observances) {
  std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  for (const std::string& o : observances) out += o;
  return out + "END:VTIMEZONE\r\n";
}

// One STANDARD or DAYLIGHT part from its lines.
std::string part(const char* kind, const std::vector<std::string>& lines) {
  // Every entry gets its line break here, so entries are passed without one at the end. An entry
  // may hold line breaks inside and then stands for several lines; the refusal test passes its
  // long RDATE list that way.
  std::string out = std::string("BEGIN:") + kind + "\r\n";
  for (const std::string& l : lines) out += l + "\r\n";
  return out + "END:" + kind + "\r\n";
}

// A whole VTIMEZONE with the label printed when its case fails. The label is a bare pointer, so it
// has to be a string literal or something else that outlives the definition.
struct Definition {
  const char* name;
  std::string text;
};

// Definitions as exporters write them, under names tzdata does not know.
std::vector<Definition> exported() {
  // The 400-year test uses these too, from 2100 on. An entry must therefore have finished changing
  // by then or go on by yearly rules without end; one with a COUNT or UNTIL beyond 2100 would fail
  // there though it was read correctly.
  return {
      {"khal (pytz): the two changes around the first occurrence",
       definition("Office", {part("STANDARD", {"DTSTART;VALUE=DATE-TIME:20251026T020000", "TZNAME:CET",
                                               "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100"}),
                             part("DAYLIGHT", {"DTSTART;VALUE=DATE-TIME:20260329T030000", "TZNAME:CEST",
                                               "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200"})})},
      {"Outlook, Western Europe",
       definition("W. Europe Standard Time",
                  {part("STANDARD", {"DTSTART:16010101T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
                                     "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10"}),
                   part("DAYLIGHT", {"DTSTART:16010101T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
                                     "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3"})})},
      {"Outlook, customized US Eastern",
       definition("Customized Time Zone",
                  {part("STANDARD", {"DTSTART:16010101T020000", "TZOFFSETFROM:-0400", "TZOFFSETTO:-0500",
                                     "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=1SU;BYMONTH=11"}),
                   part("DAYLIGHT", {"DTSTART:16010101T020000", "TZOFFSETFROM:-0500", "TZOFFSETTO:-0400",
                                     "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=2SU;BYMONTH=3"})})},
      {"Google, Los Angeles",
       definition("Pacific", {part("DAYLIGHT", {"TZOFFSETFROM:-0800", "TZOFFSETTO:-0700", "TZNAME:PDT",
                                                "DTSTART:19700308T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU"}),
                              part("STANDARD", {"TZOFFSETFROM:-0700", "TZOFFSETTO:-0800", "TZNAME:PST",
                                                "DTSTART:19701101T020000", "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU"})})},
      {"Google, Sydney (southern summer)",
       definition("Sydney", {part("STANDARD", {"TZOFFSETFROM:+1100", "TZOFFSETTO:+1000", "TZNAME:AEST",
                                               "DTSTART:19700405T030000", "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU"}),
                             part("DAYLIGHT", {"TZOFFSETFROM:+1000", "TZOFFSETTO:+1100", "TZNAME:AEDT",
                                               "DTSTART:19701004T020000", "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU"})})},
      {"Google, only STANDARD",
       definition("Tokyo", {part("STANDARD", {"TZOFFSETFROM:+0900", "TZOFFSETTO:+0900", "TZNAME:JST",
                                              "DTSTART:19700101T000000"})})},
      {"Apple, Berlin",
       definition("Mitteleuropa", {part("DAYLIGHT", {"TZOFFSETFROM:+0100", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
                                                     "DTSTART:19810329T020000", "TZNAME:MESZ", "TZOFFSETTO:+0200"}),
                                   part("STANDARD", {"TZOFFSETFROM:+0200", "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU",
                                                     "DTSTART:19961027T030000", "TZNAME:MEZ", "TZOFFSETTO:+0100"})})},
      {"tzurl, New York with its history: RDATE, UNTIL",
       definition("Eastern",
                  {part("DAYLIGHT", {"TZOFFSETFROM:-0500", "TZOFFSETTO:-0400", "TZNAME:EDT", "DTSTART:19670430T020000",
                                     "RRULE:FREQ=YEARLY;UNTIL=19730429T070000Z;BYMONTH=4;BYDAY=-1SU"}),
                   part("STANDARD", {"TZOFFSETFROM:-0400", "TZOFFSETTO:-0500", "TZNAME:EST", "DTSTART:19671029T020000",
                                     "RRULE:FREQ=YEARLY;UNTIL=20061029T060000Z;BYMONTH=10;BYDAY=-1SU"}),
                   part("DAYLIGHT", {"TZOFFSETFROM:-0500", "TZOFFSETTO:-0400", "TZNAME:EDT", "DTSTART:19740106T020000",
                                     "RDATE:19750223T020000"}),
                   part("DAYLIGHT", {"TZOFFSETFROM:-0500", "TZOFFSETTO:-0400", "TZNAME:EDT", "DTSTART:19760425T020000",
                                     "RRULE:FREQ=YEARLY;UNTIL=19860427T070000Z;BYMONTH=4;BYDAY=-1SU"}),
                   part("DAYLIGHT", {"TZOFFSETFROM:-0500", "TZOFFSETTO:-0400", "TZNAME:EDT", "DTSTART:19870405T020000",
                                     "RRULE:FREQ=YEARLY;UNTIL=20060402T070000Z;BYMONTH=4;BYDAY=1SU"}),
                   part("DAYLIGHT", {"TZOFFSETFROM:-0500", "TZOFFSETTO:-0400", "TZNAME:EDT", "DTSTART:20070311T020000",
                                     "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU"}),
                   part("STANDARD", {"TZOFFSETFROM:-0400", "TZOFFSETTO:-0500", "TZNAME:EST", "DTSTART:20071104T020000",
                                     "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU"})})},
  };
}

// Shapes no major exporter writes, read the same way all the same.
std::vector<Definition> unusual() {
  // The rule under test sets clocks forward; a plain one sets them back each September.
  auto yearly = [](const char* dtstart, const char* rule, const char* from, const char* to) {
    // The September part swaps the two offsets: with from +0100 and to +0200 it goes from +0200
    // back to +0100. Without that way back, the first onset of the tested rule would leave the
    // zone at +0200 for good and later onsets would change nothing that a comparison could see.
    return definition("Odd", {part("STANDARD", {"DTSTART:19700927T030000", std::string("TZOFFSETFROM:") + to,
                                                std::string("TZOFFSETTO:") + from,
                                                "RRULE:FREQ=YEARLY;BYMONTH=9;BYDAY=-1SU"}),
                              part("DAYLIGHT", {std::string("DTSTART:") + dtstart, std::string("TZOFFSETFROM:") + from,
                                                std::string("TZOFFSETTO:") + to, std::string("RRULE:") + rule})});
  };
  // Where a rule ends, the end must fall within the years compared, or it goes untested. COUNT=40
  // from April 1980 has its last onset in April 2019. UNTIL=20260405 is itself the first Sunday of
  // April 2026, so those two cases turn on whether an onset on the last day still counts.
  return {
      {"dates as RDATE",
       definition("Odd", {part("DAYLIGHT", {"DTSTART:19800406T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
                                            "RDATE;VALUE=DATE:19810405,19820404"}),
                          part("STANDARD", {"DTSTART:19800928T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
                                            "RDATE;VALUE=DATE:19810927", "RDATE;VALUE=DATE:19820926"})})},
      {"a UTC DTSTART and RDATE", definition("Odd", {part("DAYLIGHT", {"DTSTART:19800406T020000Z", "TZOFFSETFROM:+0100",
                                                                       "TZOFFSETTO:+0300", "RDATE:19900401T020000Z"})})},
      {"no TZOFFSETFROM", definition("Odd", {part("STANDARD", {"DTSTART:19800406T020000", "TZOFFSETTO:+0530"})})},
      {"a COUNT", yearly("19800406T020000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;COUNT=40", "+0100", "+0200")},
      {"a COUNT from a DTSTART off the rule",
       yearly("19800101T020000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;COUNT=40", "+0100", "+0200")},
      {"an UNTIL given as a date", yearly("19800406T000000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20260405",
                                          "+0100", "+0200")},
      {"an UNTIL in local time", yearly("19800406T020000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20260405T020000",
                                        "+0100", "+0200")},
      {"fifth and last-but-one Sundays", yearly("19800406T020000", "FREQ=YEARLY;BYMONTH=3,5;BYDAY=5SU,-2SU",
                                                "+0100", "+0200")},
      {"every Sunday of a month", yearly("19800406T020000", "FREQ=YEARLY;BYMONTH=4;BYDAY=SU", "+0100", "+0200")},
      {"last days of the month", yearly("19800406T020000", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1,-2", "+0100", "+0200")},
      {"the Friday before April 2nd",
       yearly("19800328T020000", "FREQ=YEARLY;BYMONTH=3,4;BYMONTHDAY=26,27,28,29,30,31,1;BYDAY=FR", "+0100", "+0200")},
      {"only the month", yearly("19800322T000000", "FREQ=YEARLY;BYMONTH=3", "+0330", "+0430")},
      {"nothing but the frequency, from February 29", yearly("19800229T020000", "FREQ=YEARLY", "+0100", "+0200")},
      {"a rule that never matches", yearly("19800406T020000", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "+0100", "+0200")},
      {"an unreadable rule", yearly("19800406T020000", "FREQ=SOMETIMES", "+0100", "+0200")},
      {"two rules in one part",
       definition("Odd", {part("STANDARD", {"DTSTART:19701025T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
                                            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=19951029T010000Z",
                                            "RRULE:FREQ=YEARLY;BYMONTH=9;BYDAY=-1SU"}),
                          part("DAYLIGHT", {"DTSTART:19700329T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
                                            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"})})},
      {"a part without DTSTART, one in odd order",
       definition("Odd", {part("STANDARD", {"TZOFFSETFROM:+0200", "TZOFFSETTO:+0100"}),
                          part("DAYLIGHT", {"RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "TZOFFSETTO:+0200",
                                            "TZOFFSETFROM:+0100", "DTSTART:19700329T020000"}),
                          part("STANDARD", {"RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "DTSTART:19701025T030000",
                                            "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100"})})},
  };
}

// Zones for the tzdata comparison, by index from 0. An index past the last name gives an empty
// string, which is how the calling loop knows to stop, so names can be added without changing a
// count elsewhere.
std::string tzdataNameOf(int i) {
  static const char* names[] = {
      "Europe/Berlin",   "America/New_York",  "Europe/Jersey",     "Asia/Hebron",     "Australia/Lord_Howe",
      "Europe/Dublin",   "Africa/Casablanca", "America/Sao_Paulo", "Asia/Tehran",     "Pacific/Apia",
      "America/St_Johns", "Antarctica/Troll", "Europe/Moscow",     "America/Santiago", "Pacific/Chatham",
  };
  return i < static_cast<int>(std::size(names)) ? names[i] : "";
}

// Deleter for ComponentPtr: frees the component together with everything inside it. It is only for
// trees the test owns, not for components that belong to libical's built-in zones.
struct Owned {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, Owned>;

// The text holds a single top-level component, so the root that comes back is the VTIMEZONE
// itself. Text that libical can make nothing of gives a null pointer, which has to be checked
// before use.
ComponentPtr parsed(const std::string& text) { return ComponentPtr(icalparser_parse_string(text.c_str())); }

// libical's reading of a definition, as the store used it.
class LibicalZone {
 public:
  explicit LibicalZone(icalcomponent* vtimezone) : tz_(icaltimezone_new()) {
    // The zone takes ownership of the component it is given. The clone leaves the caller's tree
    // alone, which may be freed by a ComponentPtr or belong to a built-in zone; handing over the
    // original would free it twice.
    icaltimezone_set_component(tz_, icalcomponent_new_clone(vtimezone));
  }
  // The 1 frees the icaltimezone structure as well as its contents, including the cloned
  // component.
  ~LibicalZone() { icaltimezone_free(tz_, 1); }
  // A copy would hold the same pointer, and both destructors would free it.
  LibicalZone(const LibicalZone&) = delete;
  LibicalZone& operator=(const LibicalZone&) = delete;

  // Takes the local time libical shows at the instant, counts it in seconds as if it were UTC, and
  // subtracts the instant. At instant 0 in a zone at +0100 the clock shows 01:00, so the result is
  // 3600.
  int32_t offsetAt(int64_t utc) const {
    return static_cast<int32_t>(tolve::vdir::wallOf(icaltime_from_timet_with_zone(utc, 0, tz_)) - utc);
  }
  // The other direction, from a wall-clock time to an instant. For times that a change skips or
  // repeats, the answer is whatever libical chooses, and our reading is held to that choice too.
  int64_t instantOf(WallTime wall) const {
    return icaltime_as_timet_with_zone(tolve::vdir::icalOf(wall, false), tz_);
  }

 private:
  icaltimezone* tz_;
};

// The double holds these instants exactly: even those around the year 10100 that the 400-year test
// prints are far below 2^53.
std::string textOf(int64_t t) { return vdirtest::text(static_cast<double>(t)); }

// Where the two readings differ (at most a few), from `fromYear` to `toYear`: every
// few days, and around each change libical makes, to the second, both ways.
std::vector<std::string> disagreements(const VtimezoneZone& ours, const LibicalZone& theirs, int fromYear, int toYear) {
  // Both ends are midnight UTC on January 1st, and the end year itself is left out: 1850 to 2500
  // stops as 2500 begins.
  const int64_t from = tolve::vdir::dayNumber(std::chrono::year(fromYear) / 1 / 1) * kDay;
  const int64_t to = tolve::vdir::dayNumber(std::chrono::year(toYear) / 1 / 1) * kDay;
  // libical lists its changes anew whenever a later year comes up: once, to the end.
  theirs.offsetAt(to);
  std::vector<std::string> out;
  // Compares the offsets at one instant. The limit of five is on the list shared with wallSide, so
  // a reading that is wrong everywhere gives a short failure message and not thousands of lines.
  auto utcSide = [&](int64_t t) {
    if (ours.offsetAt(t) != theirs.offsetAt(t) && out.size() < 5)
      out.push_back("offset at " + textOf(t) + ": ours " + std::to_string(ours.offsetAt(t)) + ", libical's " +
                    std::to_string(theirs.offsetAt(t)));
  };
  // Compares the instants given to one wall-clock time, which need not exist or be unique in the
  // zone.
  auto wallSide = [&](WallTime w) {
    if (ours.instantOf(w) != theirs.instantOf(w) && out.size() < 5)
      out.push_back("instant of wall " + textOf(w) + ": ours " + textOf(ours.instantOf(w)) + ", libical's " +
                    textOf(theirs.instantOf(w)));
  };
  // The 3607 seconds over five days move each sample about an hour later in the day, so some 24
  // samples go round the clock. The step has to stay shorter than the time between two changes,
  // because the search below looks for a single change within it.
  const int64_t step = 5 * kDay + 3607;
  // The offset in force up to the last change found. It is only updated once a change has been
  // examined, since the search needs the old value to tell the two sides apart.
  int32_t before = theirs.offsetAt(from);
  for (int64_t t = from; t < to && out.size() < 5; t += step) {
    const int32_t now = theirs.offsetAt(t);
    utcSide(t);
    // The wall-clock time libical shows at this instant, so both directions are checked at every
    // sample.
    wallSide(t + now);
    if (now == before) continue;
    // The first second of the new offset, then the wall-clock times on both sides of it.
    int64_t lo = t - step, hi = t;
    // Throughout the search lo has the old offset and hi does not. About 19 halvings bring the
    // step of 435,607 seconds down to one, and hi is then the first second after the change.
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (theirs.offsetAt(mid) == before ? lo : hi) = mid;
    }
    for (int64_t d = -1; d <= 1; ++d) utcSide(hi + d);
    // What the old and the new clock show at the change, in order of size. For a change at 01:00
    // UTC from +0100 to +0200 these are 02:00 and 03:00, the hour that is skipped; when clocks go
    // back, the same span is the hour that comes twice.
    const int64_t earliest = hi + std::min(before, now), latest = hi + std::max(before, now);
    // Quarter-hour steps from just over an hour before the span to just over an hour after it. In
    // the example above they run from 00:59:59 towards 04:00:01, inside and outside the skipped
    // hour.
    for (int64_t w = earliest - 3601; w <= latest + 3601; w += 900) wallSide(w);
    // The steps above pass over the edges themselves, where being off by one second would show, so
    // these are tried one by one.
    for (int64_t w : {earliest - 1, earliest, earliest + 1, latest - 1, latest, latest + 1}) wallSide(w);
    before = now;
  }
  return out;
}

// Our reading of a definition against libical's, as disagreements() gives them.
std::vector<std::string> againstLibical(icalcomponent* vtimezone, int fromYear, int toYear,
                                        const tolve::ical::Held& held) {
  // Failing to parse or read is returned as if it were a disagreement. An empty list would
  // otherwise let a definition that was never compared pass.
  if (!vtimezone) return {"not parsed"};
  std::optional<VtimezoneZone> zone = VtimezoneZone::parse(vtimezone, held);
  if (!zone) return {"not read"};
  // The temporary LibicalZone lives until the whole call has returned, so the reference
  // disagreements() holds stays valid.
  return disagreements(*zone, LibicalZone(vtimezone), fromYear, toYear);
}

// Supplies the libical lock that VtimezoneZone::parse asks for as an argument. Each test gets its
// own fixture object, so the lock is a member for the whole test body, the direct calls to libical
// included.
class VtimezoneTest : public ::testing::Test {
 protected:
  tolve::ical::Lock held_;
};

}  // namespace

TEST_F(VtimezoneTest, ReadsDefinitionsAsLibicalDoes) {
  // Apart from the Outlook rules of 1601, the first onsets come after 1850, so the offset in force
  // before any change is compared as well. The range ends in 2500, before the year where libical's
  // rules stop.
  for (const Definition& d : exported())
    EXPECT_EQ(againstLibical(parsed(d.text).get(), 1850, 2500, held_), std::vector<std::string>{}) << d.name;
  // The onsets here start in 1970 or later, so comparing from 1950 still covers the time before
  // the first one.
  for (const Definition& d : unusual())
    EXPECT_EQ(againstLibical(parsed(d.text).get(), 1950, 2300, held_), std::vector<std::string>{}) << d.name;
}

TEST_F(VtimezoneTest, ReadsTzdataZonesAsLibicalWritesThemAsLibicalDoes) {
  // The definitions the store writes with a new event: tzdata's whole history as
  // libical lists it, with RDATEs, UNTILs, offsets in seconds and double summer time.
  for (int i = 0; !tzdataNameOf(i).empty(); ++i) {
    const std::string name = tzdataNameOf(i);
    // The zone and its component belong to libical and must not be freed here, which is why no
    // ComponentPtr holds them. LibicalZone works on its own clone.
    icaltimezone* builtin = icaltimezone_get_builtin_timezone(name.c_str());
    ASSERT_TRUE(builtin) << name;
    EXPECT_EQ(againstLibical(icaltimezone_get_component(builtin), 1850, 2500, held_), std::vector<std::string>{}) << name;
  }
}

TEST_F(VtimezoneTest, YearlyRulesGoOnPastTheYearsLibicalReaches) {
  // libical's rule iterator stops in 2582, and with it every change; a yearly rule
  // goes on, the same in every 400 years (146,097 days) as the calendar is.
  constexpr int64_t k400Years = 146097 * kDay;
  // From 2100 the UNTIL rules of the New York history are over and only rules without end remain.
  // The 146,097 days are also a whole number of weeks (20,871), so a rule such as the last Sunday
  // of March falls on the same dates again.
  for (const Definition& d : exported()) {
    ComponentPtr c = parsed(d.text);
    std::optional<VtimezoneZone> zone = VtimezoneZone::parse(c.get(), held_);
    ASSERT_TRUE(zone) << d.name;
    const int64_t from = tolve::vdir::dayNumber(std::chrono::year(2100) / 1 / 1) * kDay;
    for (int64_t t = from; t < from + k400Years; t += 5 * kDay + 3607) {
      const int32_t offset = zone->offsetAt(t);
      // One, four and nineteen periods on: an instant in 2100 is compared with 2500, 3700 and
      // 9700. Libical cannot serve as the reference that far out, so the zone is compared with
      // itself.
      for (int64_t later : {t + k400Years, t + 4 * k400Years, t + 19 * k400Years}) {
        ASSERT_EQ(zone->offsetAt(later), offset) << d.name << " at " << textOf(later);
        // The expected value is worked out from instantOf() and not taken as t itself, because a
        // wall-clock time that occurs twice may stand for the other of its two instants.
        ASSERT_EQ(zone->instantOf(later + offset), zone->instantOf(t + offset) + (later - t)) << d.name;
      }
    }
  }
  // A rule with a COUNT ends where the count does, however late.
  ComponentPtr c = parsed(definition(
      "Counted", {part("STANDARD", {"DTSTART:19700927T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
                                    "RRULE:FREQ=YEARLY;BYMONTH=9;BYDAY=-1SU"}),
                  part("DAYLIGHT", {"DTSTART:19800406T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
                                    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;COUNT=1000"})}));
  std::optional<VtimezoneZone> counted = VtimezoneZone::parse(c.get(), held_);
  ASSERT_TRUE(counted);
  // The first Sunday of April 1980 is the first of the 1000 onsets, so the last falls in April
  // 2979 and that July is still at +0200.
  EXPECT_EQ(counted->offsetAt(static_cast<int64_t>(vdirtest::utc("29790701T000000"))), 7200);
  // The September rule has no end and set the clocks back in 2979. With the count used up, nothing
  // moves them forward in 2980, so July is at +0100.
  EXPECT_EQ(counted->offsetAt(static_cast<int64_t>(vdirtest::utc("29800701T000000"))), 3600);
}

TEST_F(VtimezoneTest, RefusesWhatNoZoneSaysAndWouldCostWithoutBound) {
  // Wraps a rule in a part that is otherwise acceptable, as the two definitions read at the end of
  // this test show with the same wrapper. A refusal therefore comes from the rule and not from the
  // DTSTART in year 1 or the equal offsets.
  auto withRule = [](const std::string& rule) {
    return definition("Hostile", {part("STANDARD", {"DTSTART:00010101T000000", "TZOFFSETFROM:+0300",
                                                    "TZOFFSETTO:+0300", "RRULE:" + rule})});
  };
  std::string manyDates = "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200";
  // Counting up to and including kMaxListed gives one RDATE more than the bound. The years start
  // at 1000 to have four digits, which holds while kMaxListed is below 9000.
  for (int i = 0; i <= static_cast<int>(VtimezoneZone::kMaxListed); ++i)
    manyDates += "\r\nRDATE:" + std::to_string(1000 + i) + "0101T000000";
  std::vector<std::string> manyRules = {"DTSTART:19700101T000000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200"};
  // One rule more than the bound. Each has its own UNTIL, so no two are the same and none goes on
  // without end, which leaves their number as what is being tested.
  for (size_t i = 0; i <= VtimezoneZone::kMaxRules; ++i)
    manyRules.push_back("RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=" + std::to_string(2100 + i) + "0101T000000Z");
  std::vector<std::string> goingOn = {"DTSTART:19700101T000000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200"};
  // Seven months with a first and a last Sunday each make 14 changes a year, spread over rules
  // that have only two each. The limit has to hold for the rules of a definition taken together.
  for (int month = 1; month <= 7; ++month)
    goingOn.push_back("RRULE:FREQ=YEARLY;BYDAY=1SU,-1SU;BYMONTH=" + std::to_string(month));
  // Each case has one thing wrong, so it tests one refusal. The part without an offset lacks
  // TZOFFSETTO; leaving out only TZOFFSETFROM is accepted, as the unusual definitions show.
  const Definition cases[] = {
      {"a change every second from year 1", withRule("FREQ=SECONDLY")},
      {"every minute", withRule("FREQ=MINUTELY;INTERVAL=7")},
      {"every day", withRule("FREQ=DAILY")},
      {"every week", withRule("FREQ=WEEKLY;BYDAY=SU")},
      {"every month", withRule("FREQ=MONTHLY;BYDAY=-1SU")},
      {"every other year", withRule("FREQ=YEARLY;INTERVAL=2;BYMONTH=3;BYDAY=-1SU")},
      {"every second of a day a year", withRule("FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1;BYHOUR=1;BYMINUTE=1;BYSECOND=1")},
      {"days of the year", withRule("FREQ=YEARLY;BYYEARDAY=100")},
      {"weeks of the year", withRule("FREQ=YEARLY;BYWEEKNO=13;BYDAY=SU")},
      {"a position in a set", withRule("FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=-1")},
      {"a weekday of the year", withRule("FREQ=YEARLY;BYDAY=-1SU")},
      {"a weekday's place with days of the month", withRule("FREQ=YEARLY;BYMONTH=3;BYDAY=1SU;BYMONTHDAY=8")},
      {"more than a change a month", withRule("FREQ=YEARLY;BYMONTH=1,2,3;BYDAY=SU")},
      {"another calendar", withRule("RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1")},
      {"an offset of 27 hours", definition("Hostile", {part("STANDARD", {"DTSTART:19700101T000000",
                                                                         "TZOFFSETFROM:+0100", "TZOFFSETTO:+2700"})})},
      {"more changes written out than any zone has", definition("Hostile", {part("DAYLIGHT", {manyDates})})},
      {"more rules than any zone has", definition("Hostile", {part("DAYLIGHT", manyRules)})},
      {"rules that go on with 14 changes a year", definition("Hostile", {part("DAYLIGHT", goingOn)})},
      {"no part with an offset", definition("Hostile", {part("STANDARD", {"DTSTART:19700101T000000"})})},
      {"no part at all", definition("Hostile", {})},
  };
  for (const Definition& d : cases) {
    ComponentPtr c = parsed(d.text);
    // Libical has to have produced a component, or the refusal below would say nothing about how
    // VtimezoneZone treats the definition.
    ASSERT_TRUE(c) << d.name;
    EXPECT_FALSE(VtimezoneZone::parse(c.get(), held_)) << d.name;
  }
  // Up to the bounds, definitions are read.
  for (const char* rule : {"FREQ=YEARLY;BYMONTH=1,2;BYDAY=SU", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=30,31"}) {
    ComponentPtr c = parsed(withRule(rule));
    EXPECT_TRUE(VtimezoneZone::parse(c.get(), held_)) << rule;
  }
}

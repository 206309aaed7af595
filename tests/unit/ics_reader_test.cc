// Reading a file's series from only the lines it is made of gives what reading the
// whole file gives.

#include <gtest/gtest.h>

#include <libical/ical.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vdir/ical/ical_lock.h"
#include "platform/vdir/ics/ics_reader.h"
#include "unit/vdir_fixture.h"

namespace {

using namespace tolve::vdir;

// Quotes around a present text keep an empty string, '', apart from an absent one, written as a
// dash.
void describe(std::ostringstream& out, const std::optional<std::string>& text) { out << (text ? "'" + *text + "'" : "-") << ' '; }

// Writes the wall time, the date mark and the zone as well as the instant, so two times that fall
// on the same instant but were read in different zones or kinds still compare as different.
void describe(std::ostringstream& out, const IcsTime& time) {
  out << time.wall << (time.isDate ? "d" : "") << '@' << zoneName(time.zone) << '=' << time.instant() << ' ';
}

void describe(std::ostringstream& out, const IcsComponent& c) {
  describe(out, c.title);
  describe(out, c.location);
  describe(out, c.notes);
  describe(out, c.url);
  out << "status " << static_cast<int>(c.status) << " sequence " << c.sequence << " start ";
  describe(out, c.start);
  if (c.end) describe(out, *c.end);
  // End and duration are written separately, so an event ending through DTEND is not taken for one
  // with a DURATION of the same length.
  if (c.durationSeconds) out << "for " << *c.durationSeconds << ' ';
  if (c.recurrenceId) describe(out, *c.recurrenceId);
  if (c.attendees)
    for (const tolve::Participant& p : *c.attendees)
      out << "attendee " << p.name.value_or("-") << ' ' << p.url << ' ' << p.status << ' ';
  // These addresses are kept apart from the participants above, so both are compared.
  for (const std::string& address : c.attendeeAddresses) out << address << ' ';
  if (c.organizer) out << "organizer " << c.organizer->name.value_or("-") << ' ' << c.organizer->url << ' ';
  out << c.organizerAddress << '\n';
}

// Everything the index keeps of a series, as text to compare.
std::string describe(const std::optional<IcsSeries>& series) {
  // Gives a text without a series something to compare, so two readings that both find none count
  // as equal.
  if (!series) return "none";
  std::ostringstream out;
  out << "uid " << series->uid << '\n';
  if (series->master) describe(out, *series->master);
  for (const IcsComponent& o : series->overrides) describe(out, o);
  // Rules and periods enter the text by their number, and the stored rules by their counts as
  // well; dates are written out in full.
  out << "rules " << series->rules.size() << " counts";
  for (const StoredRule& rule : series->rrules) out << ' ' << rule.count();
  out << "\nrdates ";
  for (const IcsTime& t : series->rdates) describe(out, t);
  out << "\nperiods " << series->periods.size() << "\nexdates ";
  for (const IcsTime& t : series->exdates) describe(out, t);
  return out.str();
}

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> gone;  // what the lines read lack; none: they are the text as it is
};

// iCalendar ends lines with CR LF. The input must have bare newlines, since an existing CR would
// be doubled. Cases that skip this helper cover files with plain LF.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

TEST(IcsReader, SeriesFromTheLinesReadIsTheSeriesOfTheWholeFile) {
  // An array rather than a pointer, so that sizeof counts the text beyond the embedded NUL; the
  // case below subtracts one for the terminator.
  static constexpr char kWithNul[] =
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:f\nDTSTART:20250105T090000Z\nDTSTAMP:x\0\nSUMMARY:beyond\nEND:VEVENT\n"
      "END:VCALENDAR\n";
  vdirtest::LocalZone zone("Europe/Berlin");
  // In most cases lines are dropped together with their folded continuations, as " two" and
  // "three" go with "x-long". The two with an empty list have an END that does not match the open
  // BEGIN, or a BEGIN folded over two lines; there nothing may be dropped, not even the DTSTAMP
  // that goes elsewhere.
  const Case cases[] = {
      {"alarms, stamps and unknown properties",
       crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//x//y//EN\nBEGIN:VEVENT\nUID:a\nDTSTAMP:20250101T000000Z\n"
            "CREATED:20250101T000000Z\nX-APPLE-TRAVEL-ADVISORY-BEHAVIOR:AUTOMATIC\nSUMMARY: Stand-up \n"
            "DTSTART;TZID=Europe/Berlin:20250106T100000\nDTEND;TZID=Europe/Berlin:20250106T101500\n"
            "DESCRIPTION:first line\n  folded on\nCATEGORIES:work\n"
            "ORGANIZER;CN=Ann:mailto:ann@x.org\nATTENDEE;PARTSTAT=ACCEPTED;CN=\"Bob; B\":mailto:Bob@X.org\n"
            "RRULE:FREQ=WEEKLY;COUNT=5\nEXDATE;TZID=Europe/Berlin:20250113T100000\n"
            "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Reminder\nTRIGGER:-PT15M\nEND:VALARM\n"
            "END:VEVENT\nBEGIN:VEVENT\nUID:a\nRECURRENCE-ID;TZID=Europe/Berlin:20250120T100000\n"
            "DTSTART;TZID=Europe/Berlin:20250120T120000\nDURATION:PT30M\nSEQUENCE:2\nLAST-MODIFIED:20250102T0"
            "00000Z\nLOCATION:Room 1\nURL:https://x.org/a\nSTATUS:TENTATIVE\nEND:VEVENT\nEND:VCALENDAR\n"),
       {"DTSTAMP", "CREATED", "X-APPLE", "CATEGORIES", "VALARM", "Reminder", "LAST-MODIFIED"}},
      {"lower-case names and a dropped property folded",
       "BEGIN:VCALENDAR\nbegin:vevent\nuid:b\nx-long:one\n two\n three\ndtstart;value=date:20250301\n"
       "rdate;value=date:20250310,20250320\nsummary:Trip\nend:vevent\nEND:VCALENDAR\n",
       {"x-long", " two", "three"}},
      {"a zone defined in the file",
       crlf("BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nTZID:Custom\nX-LIC-LOCATION:Custom\nBEGIN:STANDARD\n"
            "TZOFFSETFROM:+0300\nTZOFFSETTO:+0300\nDTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n"
            "BEGIN:VEVENT\nUID:c\nDTSTAMP:20250101T000000Z\nDTSTART;TZID=Custom:20250105T090000\n"
            "DTEND;TZID=Custom:20250105T100000\nEND:VEVENT\nEND:VCALENDAR\n"),
       {"DTSTAMP"}},
      {"an END that closes no BEGIN of its name",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:d\nDTSTART:20250105T090000Z\nBEGIN:VALARM\nTRIGGER:-PT5M\n"
       "END:VEVENT\nSUMMARY:after\nEND:VCALENDAR\n",
       {}},
      {"a folded BEGIN",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:e\nDTSTAMP:20250101T000000Z\nDTSTART:20250105T090000Z\nBEGIN:VAL\n"
       " ARM\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT\nEND:VCALENDAR\n",
       {}},
      {"participants' parameters",
       crlf("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:p\nDTSTART:20250105T090000Z\n"
            "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=TENTATIVE;RSVP=TRUE\n ;CN=Jörg Müller:mailto\n"
            "\t:j@x.org\nATTENDEE;RSVP=MAYBE;CN=Unreadable:mailto:bad@x.org\n"
            "ATTENDEE;ROLE=CHAIR;CN=\"Doe; John: Jr\";PARTSTAT=DECLINED:mailto:d@x.org\n"
            "ATTENDEE;X-NUM-GUESTS=0;role=opt-participant;EMAIL=e@x.org:mailto:E@X.org\n"
            "organizer;cutype=group;cn=Ann:MAILTO:ann@x.org\nEND:VEVENT\nEND:VCALENDAR\n"),
       {"CUTYPE", "RSVP=TRUE", "role", "cutype", "\n "}},
      {"a NUL ends what is read",
       std::string(kWithNul, sizeof kWithNul - 1),
       {"DTSTAMP", "beyond"}},
  };
  // The calls that parse or read components take this lock as an argument. It is declared outside
  // the loop, so each `whole` is also released while the lock is still held.
  tolve::ical::Lock held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolve::ical::ComponentPtr whole = parseText(c.text, held);
    // The reference goes through a full parse of the untouched text, and `whole` has to stay alive
    // while the series is read from it.
    const std::string expected = describe(readSeries(calendarOf(whole.get(), held), {}, held));
    // Two comparisons with the reference: first parseSeries on the original text, then on text
    // already reduced by withoutUnreadLines, which is passed with true. Doing both tells a fault
    // in dropping lines from one in reading them.
    EXPECT_EQ(describe(parseSeries(c.text, held)), expected);
    const std::string lines = withoutUnreadLines(c.text);
    EXPECT_EQ(describe(parseSeries(lines, held, true)), expected);
    if (c.gone.empty()) {
      // An empty list is a strict demand: the text must come back byte for byte.
      EXPECT_EQ(lines, c.text);
    }
    // Equal series alone would not show that anything was left out, so the dropped pieces are
    // searched for by name.
    for (const std::string& gone : c.gone) EXPECT_EQ(lines.find(gone), std::string::npos) << gone;
  }
}

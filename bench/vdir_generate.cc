/*
 * Writes a synthetic vdir tree with one .ics file per event, and supplies the time windows to
 * query it with. The random choices come from one seeded engine in program order, so a given build
 * repeats the same files for the same shape, and an added or moved draw changes what follows it.
 * For each event generateStore picks a calendar, zone, start, duration and perhaps a Rule,
 * collects the text in Lines, writes the file and updates the tallies in GeneratedStore. months
 * and years cover the same two years, counted from firstYear, in which the generated events start.
 */
#include "vdir_generate.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

namespace tolve {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::sys_days;

// mt19937_64's sequence is fixed by the standard; the distributions are not, so the
// mapping to ranges is done here.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  // The result is 0 to n - 1; n must not be zero.
  uint64_t below(uint64_t n) { return engine_() % n; }
  // Both ends are included: between(7, 19) is 7 + below(13). hi must not be less than lo.
  int between(int lo, int hi) { return lo + static_cast<int>(below(hi - lo + 1)); }
  // percent(30) holds for the draws 0 to 29. It uses up one draw whatever p is.
  bool percent(int p) { return below(100) < static_cast<uint64_t>(p); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    // The list must not be empty. An entry listed several times is picked that much more often,
    // and the result refers into the list, which has to outlive it.
    return items[below(items.size())];
  }
  std::string hex(int digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out += kDigits[below(16)];
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

enum class Zone { berlin, newYork, utc, floating };

struct CalendarSpec {
  const char* account;
  const char* name;
  const char* title;
  const char* color;
  int weight;  // share of the events, percent
  bool readonly;
  const char* type;  // nullptr: none
  bool work;         // meetings with attendees
};

// The weights must add up to 100 (15 + 25 + 35 + 5 + 20): generateStore subtracts them in turn
// from a draw of 0 to 99, and with a smaller sum the highest draws would find no calendar and
// leave its pointer null.
const std::vector<CalendarSpec> kCalendars = {
    {"personal", "family", "Family", "#BF3989FF", 15, false, nullptr, false},
    {"personal", "home", "Home", "#2da44e", 25, false, nullptr, false},
    {"work", "calendar", "Calendar", "#1F6FEB", 35, false, nullptr, true},
    {"work", "holidays", "Holidays", "#D29922", 5, true, "subscription", false},
    {"work", "team", "Team Ω", "#8250DF", 20, false, nullptr, true},
};

// Some titles contain a comma or semicolon to give escapeText work: "Interview; backend" is
// written as "Interview\; backend".
const std::vector<std::string> kWorkTitles = {
    "Standup", "Sprint planning", "Design review", "1:1 with Anna", "Quarterly planning",
    "Customer call: ACME, Inc.", "Besprechung über Q3", "Architecture sync", "Retro",
    "Interview; backend", "Budget review", "Release go/no-go", "Lunch & learn",
    "Incident review", "Roadmap 2027", "Onboarding: Jörg", "Vendor demo"};
const std::vector<std::string> kPersonalTitles = {
    "Dentist", "Yoga", "Piano lesson", "Lunch with Ben", "Café mit Jörg", "Groceries",
    "Parents' evening", "Football practice", "Haircut", "Book club", "Car service",
    "Swimming", "Call Grandma", "Garbage collection", "Birthday party 🎂"};
const std::vector<std::string> kHolidayTitles = {
    "Neujahr", "Karfreitag", "Ostermontag", "Tag der Arbeit", "Christi Himmelfahrt",
    "Pfingstmontag", "Tag der Deutschen Einheit", "Erster Weihnachtstag", "Company offsite"};
const std::vector<std::string> kLocations = {
    "Room 4.12", "Zoom", "https://meet.example.com/abc-defg-hij", "Berlin Office, Floor 3",
    "Café Einstein, Kurfürstenstraße 58, 10785 Berlin", "Home", "Conference room \"Elbe\""};
// participants takes up to eight different people from this list, so it must keep at least eight.
const std::vector<std::string> kPeople = {
    "Anna Schmidt", "Ben Okafor", "Chloé Dubois", "Dmitri Ivanov", "Emma Larsson",
    "Farid Haddad", "Grace Kim", "Hiroshi Tanaka", "Isabel Ruiz", "Jörg Müller"};
// The repeated entry makes half of the answers ACCEPTED.
const std::vector<std::string> kPartstats = {"ACCEPTED", "ACCEPTED", "ACCEPTED", "TENTATIVE",
                                             "DECLINED", "NEEDS-ACTION"};
const std::vector<std::string> kProdIds = {
    "-//Google Inc//Google Calendar 70.9054//EN",
    "-//Microsoft Corporation//Outlook 16.0 MIMEDIR//EN",
    "-//Apple Inc.//macOS 14.2//EN", "-//pimutils.org//khal//EN"};

// The lines already end in CRLF, so the block goes in through Lines::raw; add would fold it as one
// long line. Its TZID has to equal the one timeProperty writes.
const char kBerlin[] =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
const char kNewYork[] =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\n"
    "TZOFFSETTO:-0400\r\nTZNAME:EDT\r\nDTSTART:19700308T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:19701101T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Indexed by weekday::c_encoding(), where Sunday is 0.
const char* const kDayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// A wall-clock time: a civil date and minutes after its midnight (may exceed a day).
struct Wall {
  sys_days date;
  int minute = 0;

  Wall plusMinutes(int m) const {
    const int total = minute + m;
    // Rounds down for negative totals too, where plain division would round towards zero, so the
    // new minute is within 0 to 1439. 19:45 plus 480 minutes is 1665, which gives one day and 225,
    // or 03:45; a total of -30 gives the day before and 1410, or 23:30.
    const int dayShift = total >= 0 ? total / 1440 : -((1439 - total) / 1440);
    return Wall{date + days{dayShift}, total - dayShift * 1440};
  }
};

std::string dateText(sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char out[16];
  std::snprintf(out, sizeof out, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

std::string dateTimeText(const Wall& wall) {
  char out[16];
  // Expects a minute below 1440, as plusMinutes returns it; 1500 would print as hour 25.
  std::snprintf(out, sizeof out, "T%02d%02d00", wall.minute / 60, wall.minute % 60);
  return dateText(wall.date) + out;
}

// "NAME;TZID=Europe/Berlin:20260310T100000" and the like, as the zone asks.
std::string timeProperty(const std::string& name, Zone zone, bool allDay, const Wall& wall) {
  // A date value carries no zone, so zone and wall.minute are ignored here.
  if (allDay) return name + ";VALUE=DATE:" + dateText(wall.date);
  switch (zone) {
    case Zone::berlin: return name + ";TZID=Europe/Berlin:" + dateTimeText(wall);
    case Zone::newYork: return name + ";TZID=America/New_York:" + dateTimeText(wall);
    case Zone::utc: return name + ":" + dateTimeText(wall) + "Z";
    case Zone::floating: return name + ":" + dateTimeText(wall);
  }
  return name;
}

// Goes through the input one character at a time, so the backslashes it adds are not escaped
// again. The bytes of a multi-byte UTF-8 character never equal these ASCII characters and pass
// unchanged.
std::string escapeText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Content lines, CRLF-terminated and folded at 75 octets without splitting a UTF-8
// sequence.
class Lines {
 public:
  void add(std::string_view line) {
    size_t limit = 75;
    while (line.size() > limit) {
      // The byte at cut would begin the next piece. While it is a UTF-8 continuation byte
      // (10xxxxxx), cut moves back, so the whole character goes to the next line. A line of 160
      // ASCII bytes is split into 75, 74 and 11.
      size_t cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      text_.append(line.substr(0, cut));
      text_ += "\r\n ";
      line.remove_prefix(cut);
      limit = 74;  // the leading space counts
    }
    text_.append(line);
    text_ += "\r\n";
  }
  // Appends without folding or adding a line end; the block must bring its own.
  void raw(std::string_view block) { text_.append(block); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The part of RRULE the generator uses. matches and firstDates work out the dates while text
// writes the rule, so a new field has to be handled on both sides.
struct Rule {
  bool daily = false;
  int interval = 1;
  std::vector<unsigned> byDay;  // 0 Sunday .. 6 Saturday; empty: none
  int count = 0;                // 0: none
  std::optional<sys_days> until;

  // Expects a day that is not before start. It leaves count and until to firstDates.
  bool matches(sys_days start, sys_days day) const {
    const unsigned weekday = std::chrono::weekday{day}.c_encoding();
    // Without byDay, a daily rule accepts each weekday and a weekly one only the weekday of start.
    // With byDay, the list filters both kinds.
    const bool dayListed =
        byDay.empty() ? (daily || weekday == std::chrono::weekday{start}.c_encoding())
                      : std::find(byDay.begin(), byDay.end(), weekday) != byDay.end();
    if (!dayListed) return false;
    if (daily) return (day - start).count() % interval == 0;
    const auto monday = [](sys_days d) {
      // iso_encoding runs from 1 for Monday to 7 for Sunday, so this goes back 0 to 6 days.
      return d - days{(std::chrono::weekday{d}.iso_encoding() + 6) % 7};
    };
    // Counts calendar weeks from Monday, the RFC 5545 default, not blocks of seven days from
    // start. With interval 2 and a start on Saturday, the Monday two days later is in week 1 and
    // fails, while the Monday nine days later is in week 2 and passes.
    return ((monday(day) - monday(start)).count() / 7) % interval == 0;
  }

  // The first dates of the series, at most `limit`.
  std::vector<sys_days> firstDates(sys_days start, size_t limit) const {
    std::vector<sys_days> out;
    // The limit of 1098 days ends the search even for a rule that matches too rarely to fill the
    // list. until itself is still included.
    for (sys_days day = start; out.size() < limit && day < start + days{3 * 366}; day += days{1}) {
      if (until && day > *until) break;
      if (count && static_cast<int>(out.size()) == count) break;
      if (matches(start, day)) out.push_back(day);
    }
    return out;
  }

  std::string text(Zone zone, bool allDay) const {
    std::string out = daily ? "RRULE:FREQ=DAILY" : "RRULE:FREQ=WEEKLY";
    // An interval of 1 is the RRULE default and is left out.
    if (interval > 1) out += ";INTERVAL=" + std::to_string(interval);
    if (!byDay.empty()) {
      out += ";BYDAY=";
      for (size_t i = 0; i < byDay.size(); ++i) out += (i ? "," : "") + std::string(kDayNames[byDay[i]]);
    }
    if (count) out += ";COUNT=" + std::to_string(count);
    if (until) {
      // RFC 5545: UNTIL is a date for date series, UTC for zoned ones, floating otherwise.
      if (allDay) {
        out += ";UNTIL=" + dateText(*until);
      } else {
        out += ";UNTIL=" + dateText(*until) + "T235959" + (zone == Zone::floating ? "" : "Z");
      }
    }
    return out;
  }
};

struct Occurrence {
  Wall start;
  int minutes = 0;  // duration; whole days for all-day events
};

struct Generator {
  Random random;
  sys_days firstDay;
  // 730 or 731 days. It is zero until generateStore sets it, which must happen before startTime is
  // called.
  int spanDays;

  Wall startTime(bool allDay, bool series) {
    // Series begin early enough to have a run inside the two years.
    const int latest = series ? spanDays - 14 : spanDays - 1;
    Wall wall{firstDay + days{random.between(0, latest)}, 0};
    // Quarter hours from 07:00 to 19:45.
    if (!allDay) wall.minute = random.between(7, 19) * 60 + 15 * random.between(0, 3);
    return wall;
  }

  // In minutes; all-day events get whole multiples of 1440, which times relies on when it divides
  // back into days.
  int duration(bool allDay) {
    if (allDay) return 1440 * (random.percent(80) ? 1 : random.between(2, 4));
    static const std::vector<int> kMinutes = {15, 30, 30, 45, 60, 60, 60, 90, 120, 180, 480};
    return random.pick(kMinutes);
  }

  // Takes start by reference because it may move it: the start must itself be a date of the rule,
  // or the series would not begin at its DTSTART. All-day series are weekly.
  Rule rule(sys_days& start, bool allDay) {
    Rule r;
    r.daily = !allDay && random.percent(30);
    if (r.daily) {
      if (random.percent(40)) {
        r.byDay = {1, 2, 3, 4, 5};
        const unsigned weekday = std::chrono::weekday{start}.c_encoding();
        // A weekend start moves to the next Monday. The weekday was read before either move, so
        // only one of the two can apply.
        if (weekday == 0) start += days{1};
        if (weekday == 6) start += days{2};
      }
      // Of 100 draws, 45 end by count, 45 by date and 10 not at all. RRULE allows COUNT or UNTIL
      // but not both, so only one is set.
      const int end = random.below(100);
      if (end < 45) {
        r.count = random.between(3, 30);
      } else if (end < 90) {
        r.until = start + days{random.between(14, 90)};
      }
    } else {
      r.interval = random.percent(75) ? 1 : 2;
      if (random.percent(40)) {
        const unsigned first = std::chrono::weekday{start}.c_encoding();
        // The offset of 1 to 3 keeps the second day different from the first: Saturday (6) plus 3
        // is 9, which wraps to Tuesday (2).
        const unsigned second = (first + random.between(1, 3)) % 7;
        r.byDay = {first, second};
      }
      const int end = random.below(100);
      if (end < 35) {
        r.count = random.between(4, 40);
      } else if (end < 70) {
        r.until = start + days{random.between(30, 365)};
      }
    }
    return r;
  }

  // Returns a lowercase UUID form in 60 of 100 cases, an uppercase one in 25 and a mail-like form
  // in 15. Uniqueness rests on the 26 to 30 random digits alone.
  std::string uid() {
    const std::string id = random.hex(8) + "-" + random.hex(4) + "-4" + random.hex(3) + "-a" +
                           random.hex(3) + "-" + random.hex(12);
    const int style = random.below(100);
    if (style < 60) return id;
    if (style < 85) {
      std::string upper = id;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }
    return random.hex(26) + "@google.com";
  }

  std::string description() {
    static const std::string kSentence =
        "Agenda: review last week's actions, walk through the open items, agree on "
        "owners and dates. Notes go into the shared document; bring numbers, please.";
    std::string text = kSentence;
    // One description in five gets 2 to 8 further items. Their real line breaks are turned into
    // "\n" by escapeText.
    const int extra = random.below(100) < 20 ? random.between(2, 8) : 0;
    for (int i = 0; i < extra; ++i) text += "\n- item " + std::to_string(i + 1) + ": " + kSentence;
    return text;
  }

  // The organizer and attendee lines of one event; its overrides repeat them.
  std::vector<std::string> participants(bool organizerIsMe) {
    std::vector<std::string> people = kPeople;
    // A Fisher-Yates shuffle on our own draws; the standard leaves open how std::shuffle uses the
    // engine, so its order could differ between libraries.
    for (size_t i = people.size() - 1; i > 0; --i) {
      std::swap(people[i], people[random.below(i + 1)]);
    }
    std::vector<std::string> lines;
    const std::string organizer = organizerIsMe ? "Me" : people.back();
    const std::string organizerMail =
        organizerIsMe ? "me@work.example" : mail(organizer, "partner.example");
    lines.push_back("ORGANIZER;CN=" + quoted(organizer) + ":mailto:" + organizerMail);
    const int count = random.between(2, 8);
    for (int i = 0; i < count; ++i) {
      // The organizer attends too, as calendar clients write it.
      const std::string& person = people[people.size() - 1 - i];
      lines.push_back("ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=" +
                      random.pick(kPartstats) + ";RSVP=TRUE;CN=" + quoted(person) +
                      ":mailto:" + mail(person, "partner.example"));
    }
    if (!organizerIsMe) {
      // Outlook writes the scheme in capitals.
      lines.push_back("ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=" + random.pick(kPartstats) +
                      ";CN=Me:" +
                      (random.percent(50) ? "MAILTO:Me@Work.Example" : "mailto:me@work.example"));
    }
    return lines;
  }

  // A parameter value containing a comma, semicolon or colon must be quoted, or a parser would end
  // it too early.
  static std::string quoted(const std::string& name) {
    return name.find_first_of(",;:") == std::string::npos ? name : "\"" + name + "\"";
  }

  // Spaces become dots and ASCII letters lowercase; bytes from 0x80 up are dropped, so an "ö"
  // vanishes and the address stays ASCII.
  static std::string mail(const std::string& person, const std::string& domain) {
    std::string local;
    for (char c : person) {
      if (c == ' ') {
        local += '.';
      } else if (static_cast<unsigned char>(c) < 0x80) {
        local += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    return local + "@" + domain;
  }

  void times(Lines& ics, Zone zone, bool allDay, const Occurrence& occurrence, bool useDuration,
             bool noEnd) {
    ics.add(timeProperty("DTSTART", zone, allDay, occurrence.start));
    // noEnd takes precedence over useDuration.
    if (noEnd) return;
    if (useDuration) {
      // 2880 minutes of an all-day event become P2D; 90 minutes of a timed one become PT1H30M.
      ics.add(allDay ? "DURATION:P" + std::to_string(occurrence.minutes / 1440) + "D"
                     : "DURATION:PT" + std::to_string(occurrence.minutes / 60) + "H" +
                           std::to_string(occurrence.minutes % 60) + "M");
    } else {
      // DTEND is exclusive: a one-day event on the 10th ends on the 11th.
      ics.add(timeProperty("DTEND", zone, allDay, occurrence.start.plusMinutes(occurrence.minutes)));
    }
  }
};

void writeText(const fs::path& path, const std::string& text) {
  // Binary mode keeps the CRLF line ends as they are. The directory must already exist.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first brings out errors of buffered writes; a failed open is caught here as well.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

GeneratedStore generateStore(const fs::path& root, const StoreShape& shape) {
  Generator gen{Random(shape.seed),
                sys_days{std::chrono::year{shape.firstYear} / std::chrono::January / 1}, 0};
  gen.spanDays = static_cast<int>(
      (sys_days{std::chrono::year{shape.firstYear + 2} / std::chrono::January / 1} - gen.firstDay)
          .count());
  // A reference, since a copy of the engine would repeat the draws that gen makes.
  Random& random = gen.random;

  GeneratedStore store;
  fs::create_directories(root);
  writeText(root / "default", "personal/home\n");
  for (const CalendarSpec& spec : kCalendars) {
    const fs::path dir = root / spec.account / spec.name;
    fs::create_directories(dir);
    writeText(dir / "displayname", std::string(spec.title) + "\n");
    writeText(dir / "color", spec.color);
    if (spec.readonly) writeText(dir / "readonly", "");
    if (spec.type) writeText(dir / "type", spec.type);
    store.calendars.push_back(std::string(spec.account) + "/" + spec.name);
  }
  writeText(root / "work" / "displayname", "Work\n");
  writeText(root / "work" / "email", "me@work.example\nMe.Alt@Work.Example\n");
  writeText(root / "personal" / "displayname", "Personal");
  // The spaces, blank line and missing or present line ends differ between these small files, so a
  // reader has to cope with each form.
  writeText(root / "personal" / "email", "  me@home.example  \n\n");
  // What sync tools and editors leave behind: none of it is an event.
  writeText(root / "work" / "calendar" / ".vdirsyncer-status", "{}");
  writeText(root / "work" / "calendar" / "ev1.icspo7csa5g", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n");
  writeText(root / "personal" / "home" / "notes.txt", "not an event");

  for (int i = 0; i < shape.events; ++i) {
    // Each fifth event, starting with the first, is a series: 2,000 of 10,000. This takes no draw.
    const bool series = i % 5 == 0;
    // Holidays come from a subscription: single all-day entries only.
    const CalendarSpec* spec = nullptr;
    // A draw of 45 leaves 30 after the first weight and 5 after the second, which is below 35 and
    // selects the third calendar. A series that lands on the read-only calendar draws again.
    do {
      int pick = random.below(100);
      for (const CalendarSpec& c : kCalendars) {
        if (pick < c.weight) {
          spec = &c;
          break;
        }
        pick -= c.weight;
      }
    } while (series && spec->readonly);
    const bool holidays = spec->readonly;
    const bool allDay = holidays || random.percent(series ? 8 : 12);
    // All-day events keep this value. Their dates are written without a zone, and utc keeps a
    // VTIMEZONE block out of the file.
    Zone zone = Zone::utc;
    if (!allDay) {
      const int z = random.below(100);
      zone = z < 55 ? Zone::berlin : z < 70 ? Zone::newYork : z < 92 ? Zone::utc : Zone::floating;
    }

    // Braces evaluate from left to right, so the start is drawn before the duration.
    Occurrence master{gen.startTime(allDay, series), gen.duration(allDay)};
    std::optional<Rule> rule;
    // May move master.start.date, so it has to run before the date is written or used for
    // firstDates.
    if (series) rule = gen.rule(master.start.date, allDay);

    const std::string uid = gen.uid();
    const std::string& title = random.pick(holidays ? kHolidayTitles
                                           : spec->work ? kWorkTitles : kPersonalTitles);
    // One file in ten has a name unrelated to its UID, so the path can't be derived from the UID;
    // GeneratedEvent::file holds it.
    const std::string fileName =
        random.percent(90) ? uid + ".ics" : random.hex(32) + ".ics";
    const fs::path file = root / spec->account / spec->name / fileName;

    Lines ics;
    ics.add("BEGIN:VCALENDAR");
    ics.add("VERSION:2.0");
    ics.add("PRODID:" + random.pick(kProdIds));
    ics.add("CALSCALE:GREGORIAN");
    if (zone == Zone::berlin) ics.raw(kBerlin);
    if (zone == Zone::newYork) ics.raw(kNewYork);

    const bool attendees = spec->work && random.percent(45);
    const std::vector<std::string> people =
        attendees ? gen.participants(random.percent(40)) : std::vector<std::string>{};
    const bool useDuration = !series && random.percent(10);
    // Only single timed events may lack an end.
    const bool noEnd = !series && !allDay && random.percent(1);
    const bool alarm = random.percent(30);
    const std::string location = random.percent(50) ? random.pick(kLocations) : "";
    const bool describe = random.percent(40);
    const int status = random.below(100);

    ics.add("BEGIN:VEVENT");
    ics.add("UID:" + uid);
    ics.add("DTSTAMP:20251201T090000Z");
    ics.add("CREATED:20251120T081500Z");
    ics.add("LAST-MODIFIED:20251201T090000Z");
    ics.add("SEQUENCE:0");
    ics.add("SUMMARY:" + escapeText(title));
    if (!location.empty()) ics.add("LOCATION:" + escapeText(location));
    if (describe) ics.add("DESCRIPTION:" + escapeText(gen.description()));
    if (status < 50) ics.add("STATUS:CONFIRMED");
    else if (status < 60) ics.add("STATUS:TENTATIVE");
    else if (status < 63) ics.add("STATUS:CANCELLED");
    if (random.percent(10)) ics.add("URL:https://intranet.example.com/events/" + random.hex(10));
    if (allDay) ics.add("TRANSP:TRANSPARENT");
    gen.times(ics, zone, allDay, master, useDuration, noEnd);

    std::vector<sys_days> dates;
    std::vector<size_t> exdates;
    std::vector<size_t> overrides;
    if (rule) {
      ics.add(rule->text(zone, allDay));
      // Exceptions are thus chosen among the first 20 dates at most.
      dates = rule->firstDates(master.start.date, 20);
      // Exceptions fall on real occurrences, never the first, never one slot twice.
      if (dates.size() > 3 && random.percent(30)) {
        for (int n = random.between(1, 3); n > 0; --n) {
          // Ranges from 1 to the last index, leaving out slot 0, the DTSTART. A repeated slot is
          // dropped rather than drawn again, so there may be fewer exceptions than n.
          const size_t slot = 1 + random.below(dates.size() - 1);
          if (std::find(exdates.begin(), exdates.end(), slot) == exdates.end()) exdates.push_back(slot);
        }
      }
      if (dates.size() > 3 && random.percent(25)) {
        for (int n = random.between(1, 2); n > 0; --n) {
          const size_t slot = 1 + random.below(dates.size() - 1);
          // An excluded date is not overridden as well, which would both remove and replace the
          // same occurrence.
          if (std::find(exdates.begin(), exdates.end(), slot) == exdates.end() &&
              std::find(overrides.begin(), overrides.end(), slot) == overrides.end()) {
            overrides.push_back(slot);
          }
        }
      }
      for (size_t slot : exdates) {
        // Uses the zone form and time of day of DTSTART, because an EXDATE must equal the start of
        // the occurrence it removes.
        ics.add(timeProperty("EXDATE", zone, allDay, Wall{dates[slot], master.start.minute}));
      }
    }
    for (const std::string& line : people) ics.add(line);
    if (random.percent(10)) ics.add("X-MICROSOFT-CDO-BUSYSTATUS:BUSY");
    if (random.percent(5)) ics.add("X-APPLE-TRAVEL-ADVISORY-BEHAVIOR:AUTOMATIC");
    if (alarm) {
      ics.add("BEGIN:VALARM");
      ics.add("ACTION:DISPLAY");
      ics.add("DESCRIPTION:Reminder");
      // Fifteen hours before midnight is 09:00 on the previous day.
      ics.add(allDay ? "TRIGGER:-PT15H" : "TRIGGER:-PT15M");
      ics.add("END:VALARM");
    }
    ics.add("END:VEVENT");

    for (size_t slot : overrides) {
      // RECURRENCE-ID names the slot the rule produced, while DTSTART below holds the new time.
      // Together with the shared UID this ties the override to its series.
      const Wall original{dates[slot], master.start.minute};
      Occurrence moved{allDay ? Wall{original.date + days{1}, 0}
                              : original.plusMinutes(random.percent(50) ? 60 * random.between(1, 3)
                                                                        : 1440),
                       master.minutes};
      ics.add("BEGIN:VEVENT");
      ics.add("UID:" + uid);
      ics.add("DTSTAMP:20251205T120000Z");
      ics.add("LAST-MODIFIED:20251205T120000Z");
      ics.add("SEQUENCE:1");
      ics.add(timeProperty("RECURRENCE-ID", zone, allDay, original));
      ics.add("SUMMARY:" + escapeText(random.percent(50) ? title + " (moved)" : title));
      // An override of an event with a location always has one too, but drawn anew.
      if (!location.empty() || random.percent(30)) ics.add("LOCATION:" + escapeText(random.pick(kLocations)));
      gen.times(ics, zone, allDay, moved, false, false);
      for (const std::string& line : people) ics.add(line);
      ics.add("END:VEVENT");
    }
    ics.add("END:VCALENDAR");

    writeText(file, ics.text());
    // Counts only the .ics text, not the small metadata files.
    store.bytes += ics.text().size();
    store.series += series;
    // Counts files that have overrides, not the overrides themselves; the flags add 0 or 1.
    store.withOverrides += !overrides.empty();
    store.withExdates += !exdates.empty();
    store.withTimeZone += zone == Zone::berlin || zone == Zone::newYork;
    store.allDay += allDay;
    store.withAttendees += attendees;
    GeneratedEvent event;
    event.file = file;
    event.calendar = std::string(spec->account) + "/" + spec->name;
    event.uid = uid;
    // The plain title before escaping, without the "(moved)" an override may carry.
    event.summary = title;
    event.recurring = series;
    event.allDay = allDay;
    store.events.push_back(std::move(event));
  }
  return store;
}

namespace {

double secondsOf(std::chrono::year_month_day day) {
  // Midnight UTC as seconds since the Unix epoch; 2026-01-01 gives 1767225600.
  return static_cast<double>(std::chrono::sys_seconds{std::chrono::sys_days{day}}.time_since_epoch().count());
}

}  // namespace

std::vector<Window> months(int firstYear) {
  std::vector<Window> out;
  for (int y = firstYear; y < firstYear + 2; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      const auto month = std::chrono::year{y} / std::chrono::month{m};
      // Adding a month to a year_month carries December over into January of the next year, so
      // each window ends where the next begins.
      const auto next = month + std::chrono::months{1};
      char name[16];
      std::snprintf(name, sizeof name, "%04d-%02u", y, m);
      out.push_back({name, secondsOf(month / 1), secondsOf(next / 1)});
    }
  }
  return out;
}

std::vector<Window> years(int firstYear) {
  using std::chrono::year;
  // Two calendar years, and a window from July to July that crosses the turn of the year and stays
  // within both.
  return {
      {std::to_string(firstYear), secondsOf(year{firstYear} / 1 / 1), secondsOf(year{firstYear + 1} / 1 / 1)},
      {std::to_string(firstYear + 1), secondsOf(year{firstYear + 1} / 1 / 1), secondsOf(year{firstYear + 2} / 1 / 1)},
      {"mid", secondsOf(year{firstYear} / 7 / 1), secondsOf(year{firstYear + 1} / 7 / 1)},
  };
}

}  // namespace tolve

/*
 * Turns the text of an .ics file into an IcsSeries: one master, its overrides, and its rules and
 * extra or excluded dates. parseSeries trims the text unless told it is trimmed, takes the
 * VTIMEZONE blocks out when it can, lets libical parse the remainder, and hands the calendar and
 * the zones to readSeries. readSeries picks one UID and builds each of its events with
 * componentOf, while icsTimeOf resolves times through one FileZones. The result outlives the
 * libical tree, which is freed when parseSeries returns. Trimming and folding are there to spare
 * libical work and must not change what is read.
 */
#include "platform/vdir/ics/ics_reader.h"

#include <strings.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/vdir/ics/ics_written_texts.h"
#include "platform/icalendar/ical_values.h"
#include "records/case_map.h"
#include "records/link.h"

namespace tolve::vdir {

namespace {

// The UID of the file's event: the first VEVENT that has one.
std::optional<std::string> firstUid(icalcomponent* calendar, const ical::Held& held) {
  for (icalcompiter it = icalcomponent_begin_component(calendar, ICAL_VEVENT_COMPONENT);
       icalcompiter_deref(&it); icalcompiter_next(&it)) {
    std::string uid = uidOf(icalcompiter_deref(&it), held);
    if (!uid.empty()) return uid;
  }
  return std::nullopt;
}

// The case-folded address of a "mailto:" link (scheme in lower case), "" for any other link.
std::string mailAddress(const std::string& link) {
  if (uriScheme(link) != "mailto") return {};
  // 7 is the length of "mailto:".
  return caseFolded(link.substr(7));
}

// The caller passes `link` because ATTENDEE and ORGANIZER have different getters. `address` is
// always set, to "" when the link is not a mail one. The scheme is lowered before mailAddress sees
// it, so "MAILTO:" matches too.
Participant participantOf(icalproperty* p, const char* link, std::string& address) {
  Participant participant;
  icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
  if (cn && icalparameter_get_cn(cn)) participant.name = std::string(icalparameter_get_cn(cn));
  participant.url = withLowerScheme(ical::copy(link));
  participant.status = icalendar::participantStatus(p);
  address = mailAddress(participant.url);
  return participant;
}

// None without a valid DTSTART, as nothing can be placed in time without it. Other invalid times
// are treated as absent.
std::optional<IcsComponent> componentOf(icalcomponent* c, FileZones& zones) {
  icalproperty* dtstart = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
  if (!dtstart) return std::nullopt;
  const icaltimetype start = icalproperty_get_dtstart(dtstart);
  if (!icalendar::validTime(start)) return std::nullopt;
  IcsComponent out;
  out.start = icsTimeOf(dtstart, start, zones);
  if (icalproperty* dtend = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
    const icaltimetype end = icalproperty_get_dtend(dtend);
    if (icalendar::validTime(end)) out.end = icsTimeOf(dtend, end, zones);
  }
  // DURATION counts just when no valid DTEND was found. It is kept in seconds: PT1H30M becomes
  // 5400.
  if (!out.end) {
    if (icalproperty* duration = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
      const icaldurationtype d = icalproperty_get_duration(duration);
      if (!icaldurationtype_is_bad_duration(d)) out.durationSeconds = icaldurationtype_as_int(d);
    }
  }
  if (icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
    const icaltimetype value = icalproperty_get_recurrenceid(rid);
    if (icalendar::validTime(value)) out.recurrenceId = icsTimeOf(rid, value, zones);
  }
  if (icalproperty* sequence = icalcomponent_get_first_property(c, ICAL_SEQUENCE_PROPERTY))
    out.sequence = icalproperty_get_sequence(sequence);
  out.title = icalendar::textOf(c, ICAL_SUMMARY_PROPERTY);
  out.location = icalendar::textOf(c, ICAL_LOCATION_PROPERTY);
  out.notes = icalendar::textOf(c, ICAL_DESCRIPTION_PROPERTY);
  out.url = icalendar::textOf(c, ICAL_URL_PROPERTY);
  out.status = icalendar::statusOf(c);
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY)) {
    // Created at the first ATTENDEE, so an event without attendees keeps an unset list, not an
    // empty one.
    if (!out.attendees) out.attendees.emplace();
    std::string address;
    out.attendees->push_back(participantOf(p, icalproperty_get_attendee(p), address));
    // Pushed for each attendee, even when empty, so that index i here belongs to index i in
    // attendees.
    out.attendeeAddresses.push_back(std::move(address));
  }
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY)) {
    out.organizer = participantOf(p, icalproperty_get_organizer(p), out.organizerAddress);
  }
  return out;
}

// libical reads a long content line in time quadratic in its length (4 MB: seconds).
// Folding is transparent to every reader, so long lines are folded before parsing.
constexpr size_t kFoldAt = 4000;

// Lets parseText skip the copy for ordinary files. A CR counts towards the length, so a line of
// 4000 bytes ending in CRLF answers true, although foldLongLines then leaves it whole.
bool hasLongLine(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kFoldAt) return true;
    start = end + 1;
  }
  return false;
}

// A line of 10000 bytes becomes pieces of 4000, 4000 and 2000. Bytes are counted, so a break may
// fall inside a multi-byte character; unfolding joins the bytes again.
std::string foldLongLines(const std::string& text) {
  std::string out;
  // Each fold adds three bytes: CR, LF and a blank.
  out.reserve(text.size() + text.size() / kFoldAt * 3 + 16);
  size_t run = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      run = 0;
    } else if (++run > kFoldAt) {
      out += "\r\n ";
      run = 1;
    }
    out += c;
  }
  return out;
}

// True when `line` (at `at`, a line start) is exactly `word` followed by a line end.
bool lineIs(const std::string& text, size_t at, std::string_view word) {
  // The match is case-sensitive. A block begun in another case is not taken out here and stays in
  // the text for the parser.
  if (text.compare(at, word.size(), word) != 0) return false;
  const size_t next = at + word.size();
  return next == text.size() || text[next] == '\r' || text[next] == '\n';
}

// Gives text.size() after the last line, which is what ends the callers' loops.
size_t nextLine(const std::string& text, size_t at) {
  const size_t end = text.find('\n', at);
  return end == std::string::npos ? text.size() : end + 1;
}

// Takes every VTIMEZONE block out of `text` into `zones`. False, leaving the work to
// the parser, when there is none or one cannot be read on its own.
bool takeZones(const std::string& text, std::string& rest, std::vector<ZoneDefinition>& zones, const ical::Held& held) {
  // Everything before `copied` is already dealt with. With a block at bytes 10 to 60, bytes 0 to
  // 10 are appended, `copied` becomes 60, and the tail follows after the loop.
  size_t copied = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (!lineIs(text, at, "BEGIN:VTIMEZONE")) {
      at = nextLine(text, at);
      continue;
    }
    size_t end = nextLine(text, at);
    while (end < text.size() && !lineIs(text, end, "END:VTIMEZONE")) end = nextLine(text, end);
    // The text ended before END:VTIMEZONE, so where the block stops is unknown.
    if (end >= text.size()) return false;
    end = nextLine(text, end);
    std::optional<ZoneDefinition> zone = blockDefinition(std::string_view(text).substr(at, end - at), held);
    if (!zone) return false;
    zones.push_back(std::move(*zone));
    rest.append(text, copied, at - copied);
    copied = at = end;
  }
  if (zones.empty()) return false;
  rest.append(text, copied, std::string::npos);
  return true;
}

// The properties of an event that reading its series looks at (readSeries, componentOf).
constexpr std::string_view kReadProperties[] = {
    "UID",     "DTSTART", "DTEND",    "DURATION",    "RECURRENCE-ID", "SEQUENCE", "SUMMARY",  "LOCATION",
    "DESCRIPTION", "URL", "STATUS",   "ATTENDEE",    "ORGANIZER",     "RRULE",    "RDATE",    "EXDATE"};

// A property that componentOf or readSeries starts to read must be added to the list above, or
// withoutUnreadLines drops it before libical sees it.
bool isRead(std::string_view name) {
  for (std::string_view read : kReadProperties)
    if (sameName(name, read)) return true;
  return false;
}

// Whether `parameter` (";NAME=VALUE") is one that participantOf does not read and
// that libical reads without fault: a standard CUTYPE, ROLE or RSVP. (libical drops a
// property with a parameter it cannot read, so any other one stays.)
bool isUnreadParameter(std::string_view parameter) {
  static const std::pair<std::string_view, std::vector<std::string_view>> kUnread[] = {
      {"CUTYPE", {"INDIVIDUAL", "GROUP", "RESOURCE", "ROOM", "UNKNOWN"}},
      {"ROLE", {"CHAIR", "REQ-PARTICIPANT", "OPT-PARTICIPANT", "NON-PARTICIPANT"}},
      {"RSVP", {"TRUE", "FALSE"}},
  };
  const size_t equals = parameter.find('=');
  if (equals == std::string_view::npos) return false;
  // For ";ROLE=CHAIR" the equals sign is at 5, so the key is the 4 characters after the semicolon
  // and the value is "CHAIR".
  const std::string_view key = parameter.substr(1, equals - 1), value = parameter.substr(equals + 1);
  for (const auto& [name, values] : kUnread) {
    if (!sameName(key, name)) continue;
    for (std::string_view known : values)
      if (sameName(value, known)) return true;
  }
  return false;
}

// Appends a participant's line (ATTENDEE, ORGANIZER: `name` and the rest, unfolded,
// without its line end) without the parameters isUnreadParameter names, the others
// as written; the line as it is when a parameter is quoted (a quoted value may hold
// ";" or ":").
void appendParticipant(std::string& out, std::string_view name, std::string_view rest, std::string_view lineEnd) {
  const size_t colon = rest.find(':');
  // Looking up to the first colon is enough: if that colon lies inside a quoted value, the opening
  // quote comes before it and is found.
  if (colon == std::string_view::npos || rest.substr(0, colon).find('"') != std::string_view::npos) {
    out.append(name).append(rest).append(lineEnd);
    return;
  }
  out.append(name);
  std::string_view parameters = rest.substr(0, colon);
  // ";ROLE=CHAIR;CN=Team;RSVP=TRUE" leaves ";CN=Team". Each kept part brings its own leading
  // semicolon, so the pieces join without repair.
  while (!parameters.empty()) {
    // `parameters` starts with ";".
    size_t next = parameters.find(';', 1);
    if (next == std::string_view::npos) next = parameters.size();
    const std::string_view parameter = parameters.substr(0, next);
    if (!isUnreadParameter(parameter)) out.append(parameter);
    parameters.remove_prefix(next);
  }
  out.append(rest.substr(colon)).append(lineEnd);
}

}  // namespace

// Makes one pass over the physical lines with a stack of open components. Whenever the nesting
// cannot be followed it returns the whole text, so doubt costs time but loses nothing.
std::string withoutUnreadLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::string_view> open;  // the components begun, by the names they were begun with
  size_t droppedFrom = 0;              // the depth of the component being left out; 0: none
  bool keeping = true;                 // whether the last content line was kept (for its folds)
  const std::string_view all(text.c_str());  // as far as the parser reads
  for (size_t at = 0; at < all.size();) {
    size_t next = all.find('\n', at);
    next = next == std::string_view::npos ? all.size() : next + 1;
    const std::string_view physical = all.substr(at, next - at);
    at = next;
    // A fold shares the fate of the line it continues. The line is never empty here, because it
    // holds at least its line end or one character.
    if (physical.front() == ' ' || physical.front() == '\t') {
      if (keeping) out.append(physical);
      continue;
    }
    std::string_view line = physical;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t nameEnd = std::min(line.find_first_of(";:"), line.size());
    const std::string_view name = line.substr(0, nameEnd);
    const bool begin = sameName(name, "BEGIN"), end = sameName(name, "END");
    if (begin || end) {
      // A folded BEGIN or END, or one with parameters, is not for this reading to judge.
      if (nameEnd == line.size() || line[nameEnd] != ':' || (at < all.size() && (all[at] == ' ' || all[at] == '\t')))
        return text;
    }
    // Taken before the stack changes: for a BEGIN it tells whether the new component lies inside
    // an event. Within an alarm it is false, as the alarm is then on top.
    const bool inEvent = open.size() >= 2 && sameName(open[open.size() - 2], "VCALENDAR") &&
                         sameName(open.back(), "VEVENT");
    if (begin) {
      open.push_back(line.substr(nameEnd + 1));
      // Remembers just the outermost dropped component. With VCALENDAR at depth 1 and VEVENT at 2,
      // an alarm sets 3, and anything nested in it leaves the 3 alone.
      if (inEvent && !droppedFrom) droppedFrom = open.size();
      keeping = !droppedFrom;
    } else if (end) {
      if (open.empty() || !sameName(open.back(), line.substr(nameEnd + 1))) return text;
      // Decided before droppedFrom is cleared, so the END line of a dropped component goes with
      // it. The depth is compared before the pop, while the component still counts.
      keeping = !droppedFrom;
      if (droppedFrom == open.size()) droppedFrom = 0;
      open.pop_back();
    } else {
      // Outside an event, lines such as those of a VTIMEZONE are kept whatever their name.
      keeping = !droppedFrom && (!inEvent || isRead(name));
      if (keeping && inEvent && (sameName(name, "ATTENDEE") || sameName(name, "ORGANIZER"))) {
        // Unfolded, and without the parameters nothing reads (libical parses each).
        std::string unfolded(line.substr(nameEnd));
        // Uses up the folds here and moves `at` past them, so the main loop does not append them a
        // second time.
        while (at < all.size() && (all[at] == ' ' || all[at] == '\t')) {
          size_t end = all.find('\n', at);
          end = end == std::string_view::npos ? all.size() : end + 1;
          std::string_view fold = all.substr(at + 1, end - at - 1);
          while (!fold.empty() && (fold.back() == '\n' || fold.back() == '\r')) fold.remove_suffix(1);
          unfolded.append(fold);
          at = end;
        }
        // Ends with the first physical line's own line end. The joined line may be very long;
        // parseText folds it again if so.
        appendParticipant(out, name, unfolded, physical.substr(line.size()));
        continue;
      }
    }
    if (keeping) out.append(physical);
  }
  return out;
}

std::optional<IcsSeries> parseSeries(const std::string& written, const ical::Held& held, bool trimmed) {
  std::string own;
  if (!trimmed) own = withoutUnreadLines(written);
  // A reference, so text that is already trimmed is not copied; `own` is declared outside the
  // branch to live as long as it.
  const std::string& text = trimmed ? written : own;
  std::string rest;
  std::vector<ZoneDefinition> zones;
  // On success the zones travel beside the tree. On failure the full text is parsed with its
  // VTIMEZONEs still in it, and what takeZones had gathered is ignored.
  if (takeZones(text, rest, zones, held)) {
    ical::ComponentPtr root = parseText(rest, held);
    return readSeries(calendarOf(root.get(), held), zones, held);
  }
  ical::ComponentPtr root = parseText(text, held);
  return readSeries(calendarOf(root.get(), held), {}, held);
}

ical::ComponentPtr parseText(const std::string& text, const ical::Held& held) {
  // The folded copy is a temporary that lives until the end of this statement, long enough for the
  // parser to read it.
  ical::ComponentPtr root(icalparser_parse_string(hasLongLine(text) ? foldLongLines(text).c_str() : text.c_str()));
  // Gets the text as given, not the folded copy.
  keepWrittenBlanks(calendarOf(root.get(), held), text, held);
  return root;
}

// libical wraps several top-level components in an XROOT. The result is borrowed from `root` and
// must not be freed by itself.
icalcomponent* calendarOf(icalcomponent* root, const ical::Held&) {
  if (!root) return nullptr;
  const icalcomponent_kind kind = icalcomponent_isa(root);
  if (kind == ICAL_VCALENDAR_COMPONENT) return root;
  if (kind == ICAL_XROOT_COMPONENT) return icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
  return nullptr;
}

std::optional<IcsSeries> readSeries(icalcomponent* calendar, const std::vector<ZoneDefinition>& known,
                                    const ical::Held& held) {
  if (!calendar) return std::nullopt;
  IcsSeries series;
  // Without any UID (invalid, but real feeds have them), the VEVENTs without one.
  series.uid = firstUid(calendar, held).value_or("");
  FileZones zones(calendar, held);
  // Must come before the first component is read, because componentOf already looks zones up.
  for (const ZoneDefinition& definition : known) zones.define(definition);
  for (icalcompiter it = icalcomponent_begin_component(calendar, ICAL_VEVENT_COMPONENT);
       icalcompiter_deref(&it); icalcompiter_next(&it)) {
    icalcomponent* c = icalcompiter_deref(&it);
    // One file gives one series: events with a UID other than the first one found are left out.
    if (uidOf(c, held) != series.uid) continue;
    std::optional<IcsComponent> component = componentOf(c, zones);
    if (!component) continue;
    if (component->recurrenceId) {
      series.overrides.push_back(std::move(*component));
      continue;
    }
    if (series.master) continue;  // a second master is not ours to guess about
    // From here on, rules and dates come from this component alone; those of overrides are never
    // read.
    series.master = std::move(component);
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype recur = icalproperty_get_rrule(p);
      // libical keeps this text in the property's value, which is freed with the tree, while the
      // series lives on.
      recur.rscale = nullptr;
      // Without a frequency or a positive interval a rule has no step to the next occurrence.
      if (recur.freq == ICAL_NO_RECURRENCE || recur.interval < 1) continue;
      series.rrules.emplace_back(recur, held);
      // Pushed together with rrules, so both lists keep the same length and order.
      series.rules.push_back(icalendar::ruleOf(recur));
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
      // An RDATE holds either a time or a period; libical leaves the time null for a period.
      const bool isPeriod = icaltime_is_null_time(value.time);
      const icaltimetype time = isPeriod ? value.period.start : value.time;
      if (!icalendar::validTime(time)) continue;
      series.rdates.push_back(icsTimeOf(p, time, zones));
      if (!isPeriod) continue;
      // The start goes into rdates like a plain one, and the period adds its length: 09:00 with
      // PT1H gives 09:00 in rdates and a period of 3600 seconds. With neither a valid end nor a
      // usable duration, both stay unset.
      RdatePeriod period{series.rdates.back(), std::nullopt, std::nullopt};
      if (icalendar::validTime(value.period.end)) period.end = icsTimeOf(p, value.period.end, zones);
      else if (!icaldurationtype_is_bad_duration(value.period.duration) &&
               !icaldurationtype_is_null_duration(value.period.duration))
        period.seconds = icaldurationtype_as_int(value.period.duration);
      series.periods.push_back(std::move(period));
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_EXDATE_PROPERTY)) {
      const icaltimetype time = icalproperty_get_exdate(p);
      if (icalendar::validTime(time)) series.exdates.push_back(icsTimeOf(p, time, zones));
    }
  }
  // Overrides without a master still make a series, as when a file holds just single occurrences
  // of it.
  if (!series.master && series.overrides.empty()) return std::nullopt;
  return series;
}

std::string uidOf(icalcomponent* c, const ical::Held&) {
  icalproperty* p = icalcomponent_get_first_property(c, ICAL_UID_PROPERTY);
  const char* text = p ? icalproperty_get_uid(p) : nullptr;
  if (!text) return {};
  std::string_view uid(text);
  while (!uid.empty() && (uid.front() == ' ' || uid.front() == '\t')) uid.remove_prefix(1);
  while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\t')) uid.remove_suffix(1);
  return std::string(uid);
}

IcsTime icsTimeOf(icalproperty* property, icaltimetype value, FileZones& zones) {
  IcsTime time;
  time.wall = wallOf(value);
  time.isDate = value.is_date != 0;
  // Returned before the TZID is looked at, since a date is the same day in any zone.
  if (time.isDate) return time;
  // UTC is settled first, so a TZID on a value ending in Z has no effect.
  if (icaltime_is_utc(value)) {
    time.zone = Zone::utc();
    return time;
  }
  icalparameter* tzidParam = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  const char* tzid = tzidParam ? icalparameter_get_tzid(tzidParam) : nullptr;
  if (!tzid || !*tzid) return time;
  // An unresolved TZID keeps the wall time and leaves the zone as IcsTime sets it by default, the
  // same result as having no TZID.
  if (auto zone = zones.find(tzid)) time.zone = *zone;
  return time;
}

}  // namespace tolve::vdir

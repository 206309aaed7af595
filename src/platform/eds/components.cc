#include "platform/eds/components.h"

#include <strings.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <utility>

#include "calendar/save_rules.h"
#include "records/case_map.h"
#include "records/link.h"

namespace tolve::eds {

namespace {

constexpr Instant kDaySeconds = 86'400;

std::string trimmed(std::string s) {
  const char* space = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

std::string afterZoneinfo(const std::string& path) {
  const std::string marker = "zoneinfo/";
  const size_t at = path.rfind(marker);
  if (at == std::string::npos) return {};
  std::string name = path.substr(at + marker.size());
  for (const char* tree : {"posix/", "right/"})
    if (name.rfind(tree, 0) == 0) name.erase(0, std::char_traits<char>::length(tree));
  return name;
}

ICalTimezone* builtin(const std::string& name) {
  if (name.empty()) return nullptr;
  if (name == "UTC") return i_cal_timezone_get_utc_timezone();
  return i_cal_timezone_get_builtin_timezone(name.c_str());
}

std::string localName() {
  if (const char* tz = std::getenv("TZ")) {
    std::string name = tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (name.empty()) return "UTC";
    if (name[0] == '/') name = afterZoneinfo(name);
    return builtin(name) ? name : "";
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line) && builtin(trimmed(line))) return trimmed(line);
  char target[4096];
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string name = afterZoneinfo(std::string(target, static_cast<size_t>(n)));
    if (builtin(name)) return name;
  }
  return "";
}

// Wall clock of `at` in `zone` (null: UTC) as a libical time with no zone attached.
icaltimetype wallOf(Instant at, icaltimezone* zone) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(at)), 0, utc);
  if (zone && zone != utc) icaltimezone_convert_time(&t, utc, zone);
  t.zone = nullptr;
  return t;
}

std::optional<std::string> text(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  if (!p || !icalproperty_get_value(p)) return std::nullopt;
  const char* s = nullptr;
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY: s = icalproperty_get_summary(p); break;
    case ICAL_LOCATION_PROPERTY: s = icalproperty_get_location(p); break;
    case ICAL_DESCRIPTION_PROPERTY: s = icalproperty_get_description(p); break;
    case ICAL_URL_PROPERTY: s = icalproperty_get_url(p); break;
    default: break;
  }
  if (!s) return std::nullopt;
  return std::string(s);
}

int participantStatus(icalproperty* p) {
  // By word: libical reads some standard words (IN-PROCESS) as unknown values.
  char* raw = icalproperty_get_parameter_as_string_r(p, "PARTSTAT");
  const std::string word = raw ? raw : "";
  free(raw);
  static const std::pair<const char*, int> codes[] = {
      {"NEEDS-ACTION", 1}, {"ACCEPTED", 2},  {"DECLINED", 3},   {"TENTATIVE", 4},
      {"DELEGATED", 5},    {"COMPLETED", 6}, {"IN-PROCESS", 7},
  };
  for (const auto& [name, code] : codes)
    if (strcasecmp(word.c_str(), name) == 0) return code;
  return 0;
}

Participant participantOf(icalproperty* p, const char* link, const std::vector<std::string>& emails) {
  Participant participant;
  icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
  if (cn && icalparameter_get_cn(cn)) participant.name = std::string(icalparameter_get_cn(cn));
  participant.url = withLowerScheme(link ? link : "");
  participant.status = participantStatus(p);
  if (uriScheme(participant.url) == "mailto") {
    const std::string address = lowerCased(participant.url.substr(7));
    participant.isCurrentUser =
        !address.empty() && std::find(emails.begin(), emails.end(), address) != emails.end();
  }
  return participant;
}

int statusOf(icalcomponent* c) {
  icalproperty* p = icalcomponent_get_first_property(c, ICAL_STATUS_PROPERTY);
  if (!p) return 0;
  switch (icalproperty_get_status(p)) {
    case ICAL_STATUS_CONFIRMED: return 1;
    case ICAL_STATUS_TENTATIVE: return 2;
    case ICAL_STATUS_CANCELLED: return 3;
    default: return 0;
  }
}

bool validTime(const icaltimetype& t) {
  return !icaltime_is_null_time(t) && t.year > 0 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
         t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second <= 60;
}

}  // namespace

ICalTimezone* localZone() {
  static ICalTimezone* const zone = builtin(localName());
  return zone;
}

std::string localZoneName() {
  static const std::string name = localName();
  return name;
}

Instant TimeValue::instant() const {
  icaltimezone* z = nullptr;
  if (isUtc()) z = icaltimezone_get_utc_timezone();
  else if (!isDate() && zone) z = native(zone);
  else z = native(localZone());
  icaltimetype t = value;
  t.zone = nullptr;
  if (!z) z = icaltimezone_get_utc_timezone();
  return static_cast<Instant>(icaltime_as_timet_with_zone(t, z));
}

std::optional<TimeValue> timeOf(icalproperty* p, const ZoneLookup& zones) {
  if (!p) return std::nullopt;
  icalvalue* value = icalproperty_get_value(p);
  if (!value) return std::nullopt;
  TimeValue out;
  const icalvalue_kind kind = icalvalue_isa(value);
  if (kind == ICAL_DATETIME_VALUE || kind == ICAL_DATE_VALUE) {
    out.value = icalvalue_get_datetime(value);
  } else if (kind == ICAL_DATETIMEPERIOD_VALUE) {
    const icaldatetimeperiodtype v = icalvalue_get_datetimeperiod(value);
    out.value = icaltime_is_null_time(v.time) ? v.period.start : v.time;
  } else {
    return std::nullopt;
  }
  if (!validTime(out.value)) return std::nullopt;
  if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
    if (const char* id = icalparameter_get_tzid(tzid)) {
      out.tzid = id;
      if (!out.value.is_date && !icaltime_is_utc(out.value)) out.zone = zones(out.tzid);
    }
  }
  return out;
}

std::optional<TimeValue> timeOf(icalcomponent* event, icalproperty_kind kind, const ZoneLookup& zones) {
  return timeOf(icalcomponent_get_first_property(event, kind), zones);
}

Instant slotOf(const TimeValue& recurrenceId, bool dateSeries) {
  if (!dateSeries || recurrenceId.isDate()) return recurrenceId.instant();
  auto midnight = [](icaltimetype day) {
    day.hour = day.minute = day.second = 0;
    day.is_date = 1;
    day.zone = nullptr;
    TimeValue date;
    date.value = day;
    return date.instant();
  };
  if (!recurrenceId.isUtc()) return midnight(recurrenceId.value);
  // Counted in instants: a day of a change of clocks is not 24 hours.
  const Instant at = recurrenceId.instant();
  const icaltimetype wall = wallOf(at, native(localZone()));
  const Instant before = midnight(wall);
  const Instant after = midnight(icaltime_add(wall, icaldurationtype_from_int(static_cast<int>(kDaySeconds))));
  return after - at < at - before ? after : before;
}

Instant instantOf(const ICalTime* time) {
  icaltimetype t = *static_cast<icaltimetype*>(i_cal_object_get_native(I_CAL_OBJECT(time)));
  icaltimezone* z = nullptr;
  if (icaltime_is_utc(t)) z = icaltimezone_get_utc_timezone();
  else if (!t.is_date && t.zone) z = const_cast<icaltimezone*>(t.zone);
  else z = native(localZone());
  if (!z) z = icaltimezone_get_utc_timezone();
  t.zone = nullptr;
  return static_cast<Instant>(icaltime_as_timet_with_zone(t, z));
}

WriteZone WriteZone::of(const TimeValue& value) {
  if (value.isUtc()) return WriteZone{};
  if (!value.isDate() && value.zone) return WriteZone{value.zone, value.tzid};
  return local();
}

WriteZone WriteZone::local() {
  ICalTimezone* zone = localZone();
  if (!zone || zone == i_cal_timezone_get_utc_timezone()) return WriteZone{};
  return WriteZone{zone, localZoneName()};
}

icalproperty* timeProperty(icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone) {
  icaltimetype t;
  if (isDate) {
    t = wallOf(at, native(localZone()));
    t.hour = t.minute = t.second = 0;
    t.is_date = 1;
  } else {
    t = wallOf(at, native(zone.zone));
    if (!zone.zone) t.zone = icaltimezone_get_utc_timezone();
  }
  icalproperty* p = icalproperty_new(kind);
  icalproperty_set_value(p, isDate ? icalvalue_new_date(t) : icalvalue_new_datetime(t));
  if (!isDate && zone.zone) icalproperty_add_parameter(p, icalparameter_new_tzid(zone.tzid.c_str()));
  return p;
}

void setTime(icalcomponent* event, icalproperty_kind kind, Instant at, bool isDate, const WriteZone& zone) {
  removeProperties(event, kind);
  icalcomponent_add_property(event, timeProperty(kind, at, isDate, zone));
}

namespace {

// The dates an all-day span is written with, counted as whole days from the start's.
std::pair<icaltimetype, icaltimetype> daysOf(Instant start, Instant end) {
  icaltimezone* local = native(localZone());
  icaltimetype first = wallOf(start, local);
  icaltimetype last = wallOf(std::max(end, start) - 0.001, local);
  first.hour = first.minute = first.second = last.hour = last.minute = last.second = 0;
  first.is_date = last.is_date = 1;
  icaltimetype after = icaltime_add(last, icaldurationtype_from_int(static_cast<int>(kDaySeconds)));
  if (icaltime_compare_date_only(after, first) <= 0) after = icaltime_add(first, icaldurationtype_from_int(86'400));
  after.is_date = 1;
  return {first, after};
}

}  // namespace

std::optional<std::string> refusalOfSpan(Instant start, Instant end, bool allDay, const WriteZone& startZone,
                                         const WriteZone& endZone) {
  // First: the wall clock of an instant beyond them is not even computed right.
  if (auto refusal = refusalOfInstants(start, end)) return refusal;
  icaltimetype first, last;
  if (allDay) {
    std::tie(first, last) = daysOf(start, end);
  } else {
    first = wallOf(start, native(startZone.zone));
    last = wallOf(end, native(endZone.zone));
  }
  if (!writableYear(first.year)) return kStartOutOfRange;
  if (!writableYear(last.year)) return kEndOutOfRange;
  return std::nullopt;
}

std::optional<std::string> setSpan(icalcomponent* event, Instant start, Instant end, bool allDay,
                                   const WriteZone& startZone, const WriteZone& endZone) {
  if (auto refusal = refusalOfSpan(start, end, allDay, startZone, endZone)) return refusal;
  removeProperties(event, ICAL_DURATION_PROPERTY);
  if (!allDay) {
    setTime(event, ICAL_DTSTART_PROPERTY, start, false, startZone);
    setTime(event, ICAL_DTEND_PROPERTY, end, false, endZone);
    return std::nullopt;
  }
  const auto [first, after] = daysOf(start, end);
  removeProperties(event, ICAL_DTSTART_PROPERTY);
  removeProperties(event, ICAL_DTEND_PROPERTY);
  icalproperty* dtstart = icalproperty_new(ICAL_DTSTART_PROPERTY);
  icalproperty_set_value(dtstart, icalvalue_new_date(first));
  icalproperty* dtend = icalproperty_new(ICAL_DTEND_PROPERTY);
  icalproperty_set_value(dtend, icalvalue_new_date(after));
  icalcomponent_add_property(event, dtstart);
  icalcomponent_add_property(event, dtend);
  return std::nullopt;
}

void setText(icalcomponent* event, icalproperty_kind kind, const std::optional<std::string>& value) {
  removeProperties(event, kind);
  if (!value) return;
  icalproperty* p = icalproperty_new(kind);
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY: icalproperty_set_summary(p, value->c_str()); break;
    case ICAL_LOCATION_PROPERTY: icalproperty_set_location(p, value->c_str()); break;
    case ICAL_DESCRIPTION_PROPERTY: icalproperty_set_description(p, value->c_str()); break;
    case ICAL_URL_PROPERTY: icalproperty_set_url(p, value->c_str()); break;
    default: break;
  }
  icalcomponent_add_property(event, p);
}

void setRules(icalcomponent* event, const std::vector<RecurrenceRule>& rules) {
  removeProperties(event, ICAL_RRULE_PROPERTY);
  static const icalrecurrencetype_frequency kFrequencies[] = {
      ICAL_DAILY_RECURRENCE, ICAL_WEEKLY_RECURRENCE, ICAL_MONTHLY_RECURRENCE, ICAL_YEARLY_RECURRENCE};
  for (const RecurrenceRule& rule : rules) {
    icalrecurrencetype r;
    icalrecurrencetype_clear(&r);
    r.freq = kFrequencies[std::clamp(rule.frequency, 0, 3)];
    r.interval = static_cast<short>(std::clamp<int64_t>(rule.interval, 1, 32767));
    if (rule.daysOfTheWeek) {
      int i = 0;
      for (int day : *rule.daysOfTheWeek) {
        if (i >= ICAL_BY_DAY_SIZE - 1) break;
        if (day >= 1 && day <= 7) r.by_day[i++] = static_cast<short>(day);
      }
    }
    if (rule.occurrenceCount) r.count = static_cast<int>(std::clamp<int64_t>(*rule.occurrenceCount, 1, INT32_MAX));
    icalcomponent_add_property(event, icalproperty_new_rrule(r));
  }
}

void touch(icalcomponent* event, bool significant) {
  const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
  removeProperties(event, ICAL_DTSTAMP_PROPERTY);
  icalcomponent_add_property(event, icalproperty_new_dtstamp(now));
  removeProperties(event, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(event, icalproperty_new_lastmodified(now));
  if (significant) {
    icalproperty* p = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY);
    if (p) icalproperty_set_sequence(p, icalproperty_get_sequence(p) + 1);
    else icalcomponent_add_property(event, icalproperty_new_sequence(1));
  }
}

void removeProperties(icalcomponent* event, icalproperty_kind kind, const std::function<bool(icalproperty*)>& drop) {
  std::vector<icalproperty*> doomed;
  for (icalproperty* p = icalcomponent_get_first_property(event, kind); p;
       p = icalcomponent_get_next_property(event, kind))
    if (!drop || drop(p)) doomed.push_back(p);
  for (icalproperty* p : doomed) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
}

RecurrenceRule ruleOf(const icalrecurrencetype& recur) {
  RecurrenceRule rule;
  switch (recur.freq) {
    case ICAL_WEEKLY_RECURRENCE: rule.frequency = 1; break;
    case ICAL_MONTHLY_RECURRENCE: rule.frequency = 2; break;
    case ICAL_YEARLY_RECURRENCE: rule.frequency = 3; break;
    default: rule.frequency = 0; break;  // daily, and the sub-daily ones callers cannot name
  }
  rule.interval = recur.interval;
  if (recur.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    std::vector<int> days;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && recur.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      days.push_back(static_cast<int>(icalrecurrencetype_day_day_of_week(recur.by_day[i])));
    rule.daysOfTheWeek = std::move(days);
  }
  if (recur.count > 0) rule.occurrenceCount = recur.count;
  return rule;
}

Event fieldsOf(icalcomponent* c, const std::vector<std::string>& emails) {
  Event e;
  e.title = text(c, ICAL_SUMMARY_PROPERTY);
  e.location = text(c, ICAL_LOCATION_PROPERTY);
  e.notes = text(c, ICAL_DESCRIPTION_PROPERTY);
  e.url = text(c, ICAL_URL_PROPERTY);
  e.status = statusOf(c);
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY)) {
    const icaltimetype start = icalproperty_get_dtstart(p);
    e.allDay = start.is_date;
  }
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY))
    e.recurrenceRules.push_back(ruleOf(icalproperty_get_rrule(p)));
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY)) {
    if (!e.attendees) e.attendees.emplace();
    e.attendees->push_back(participantOf(p, icalproperty_get_attendee(p), emails));
  }
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY))
    e.organizer = participantOf(p, icalproperty_get_organizer(p), emails);
  return e;
}

std::string uidOf(icalcomponent* event) {
  icalproperty* p = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY);
  const char* uid = p ? icalproperty_get_uid(p) : nullptr;
  return uid ? uid : "";
}

std::string newUid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace tolve::eds

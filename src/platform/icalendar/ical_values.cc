#include "platform/icalendar/ical_values.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tolve::icalendar {

std::optional<std::string> textOf(icalcomponent* c, icalproperty_kind kind) {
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

void setTextOf(icalproperty* p, icalproperty_kind kind, const std::string& value) {
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY: icalproperty_set_summary(p, value.c_str()); break;
    case ICAL_LOCATION_PROPERTY: icalproperty_set_location(p, value.c_str()); break;
    case ICAL_DESCRIPTION_PROPERTY: icalproperty_set_description(p, value.c_str()); break;
    case ICAL_URL_PROPERTY: icalproperty_set_url(p, value.c_str()); break;
    default: break;
  }
}

int participantStatus(icalproperty* p) {
  // By word: libical reads some standard words (IN-PROCESS) as unknown values.
  char* raw = icalproperty_get_parameter_as_string_r(p, "PARTSTAT");
  const std::string word = raw ? raw : "";
  icalmemory_free_buffer(raw);
  static const std::pair<const char*, int> codes[] = {
      {"NEEDS-ACTION", 1}, {"ACCEPTED", 2},  {"DECLINED", 3},   {"TENTATIVE", 4},
      {"DELEGATED", 5},    {"COMPLETED", 6}, {"IN-PROCESS", 7},
  };
  for (const auto& [name, code] : codes)
    if (strcasecmp(word.c_str(), name) == 0) return code;
  return 0;
}

EventStatus statusOf(icalcomponent* c) {
  icalproperty* p = icalcomponent_get_first_property(c, ICAL_STATUS_PROPERTY);
  if (!p) return EventStatus::none;
  switch (icalproperty_get_status(p)) {
    case ICAL_STATUS_CONFIRMED: return EventStatus::confirmed;
    case ICAL_STATUS_TENTATIVE: return EventStatus::tentative;
    case ICAL_STATUS_CANCELLED: return EventStatus::cancelled;
    default: return EventStatus::none;
  }
}

bool validTime(const icaltimetype& t) {
  return !icaltime_is_null_time(t) && t.year > 0 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
         t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second <= 60;
}

RecurrenceRule ruleOf(const icalrecurrencetype& recur) {
  RecurrenceRule rule;
  switch (recur.freq) {
    case ICAL_WEEKLY_RECURRENCE: rule.frequency = Frequency::weekly; break;
    case ICAL_MONTHLY_RECURRENCE: rule.frequency = Frequency::monthly; break;
    case ICAL_YEARLY_RECURRENCE: rule.frequency = Frequency::yearly; break;
    default: rule.frequency = Frequency::daily; break;  // daily, and the sub-daily ones callers cannot name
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

icalrecurrencetype recurrenceOf(const RecurrenceRule& rule, int maxCount) {
  static const icalrecurrencetype_frequency kFrequencies[] = {ICAL_DAILY_RECURRENCE, ICAL_WEEKLY_RECURRENCE,
                                                              ICAL_MONTHLY_RECURRENCE, ICAL_YEARLY_RECURRENCE};
  icalrecurrencetype r;
  icalrecurrencetype_clear(&r);
  r.freq = kFrequencies[std::clamp(static_cast<int>(rule.frequency), 0, 3)];
  r.interval = static_cast<short>(std::clamp<int64_t>(rule.interval, 1, 32767));
  if (rule.daysOfTheWeek) {
    int n = 0;
    for (int day : *rule.daysOfTheWeek)
      if (day >= 1 && day <= 7 && n < ICAL_BY_DAY_SIZE - 1) r.by_day[n++] = static_cast<short>(day);
  }
  if (rule.occurrenceCount) r.count = static_cast<int>(std::clamp<int64_t>(*rule.occurrenceCount, 1, maxCount));
  return r;
}

void setRules(icalcomponent* event, const std::vector<RecurrenceRule>& rules, int maxCount) {
  std::vector<icalproperty*> old;
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY))
    old.push_back(p);
  for (icalproperty* p : old) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
  for (const RecurrenceRule& rule : rules)
    icalcomponent_add_property(event, icalproperty_new_rrule(recurrenceOf(rule, maxCount)));
}

}  // namespace tolve::icalendar

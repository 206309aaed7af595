#include "calendar/save_rules.h"

namespace tolve {

namespace {

bool storableStart(Instant t) { return t >= kFirstStoreInstant && t < kLastStoreInstant; }
bool storableEnd(Instant t) { return t >= kFirstStoreInstant && t <= kLastStoreInstant; }

}  // namespace

std::optional<std::string> refusalOfInstants(Instant start, Instant end) {
  if (!storableStart(start)) return kStartOutOfRange;
  if (!storableEnd(end)) return kEndOutOfRange;
  return std::nullopt;
}

std::optional<std::string> refusalOfRules(const std::vector<RecurrenceRule>& rules) {
  for (const RecurrenceRule& rule : rules) {
    if (rule.frequency < 0 || rule.frequency > 3) return "The recurrence frequency is not supported.";
    if (rule.interval < 1) return "The recurrence interval must be at least 1.";
    // iCalendar (libical) holds the interval in 16 bits; larger would be cut short.
    if (rule.interval > 32767) return "The recurrence interval must be at most 32767.";
    if (rule.occurrenceCount && *rule.occurrenceCount < 1) return "The recurrence count must be at least 1.";
  }
  return std::nullopt;
}

Event changesOnto(const Event& now, const Event& seen, const Event& changed) {
  Event out = changed;
  auto keepUnlessChanged = [](auto& field, const auto& nowValue, const auto& seenValue) {
    if (field == seenValue) field = nowValue;
  };
  keepUnlessChanged(out.title, now.title, seen.title);
  keepUnlessChanged(out.location, now.location, seen.location);
  keepUnlessChanged(out.notes, now.notes, seen.notes);
  keepUnlessChanged(out.url, now.url, seen.url);
  keepUnlessChanged(out.start, now.start, seen.start);
  keepUnlessChanged(out.end, now.end, seen.end);
  keepUnlessChanged(out.allDay, now.allDay, seen.allDay);
  keepUnlessChanged(out.recurrenceRules, now.recurrenceRules, seen.recurrenceRules);
  return out;
}

std::optional<std::string> savedEvent(const Event& now, const Event& seen, const Event& changed, Event& saved) {
  saved = changesOnto(now, seen, changed);
  if (!saved.start) saved.start = now.start;
  if (!saved.end) saved.end = now.end;
  // Times the caller left as they are stored are not the caller's to answer for.
  if (saved.start != now.start && !storableStart(*saved.start)) return kStartOutOfRange;
  if (saved.end != now.end && !storableEnd(*saved.end)) return kEndOutOfRange;
  if (*saved.end < *saved.start) return "The start date must be before the end date.";
  return std::nullopt;
}

}  // namespace tolve

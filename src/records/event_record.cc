#include "records/event_record.h"

#include <string_view>

#include "records/case_map.h"
#include "records/link.h"
#include "records/time.h"

namespace tolve {

namespace {

// Every "mailto:" removed in one left-to-right pass (case-sensitive, anywhere), then
// full lower-casing.
std::string emailOf(std::string_view link) {
  constexpr std::string_view kPrefix = "mailto:";
  std::string rest;
  rest.reserve(link.size());
  size_t from = 0;
  for (size_t at; (at = link.find(kPrefix, from)) != std::string_view::npos;
       from = at + kPrefix.size()) {
    rest.append(link.substr(from, at - from));
  }
  rest.append(link.substr(from));
  return lowerCased(rest);
}

const char* statusWord(int status) {
  if (status == 3) return "CANCELLED";
  if (status == 2) return "TENTATIVE";
  return "CONFIRMED";
}

}  // namespace

std::string partstat(int status) {
  switch (status) {
    case 2: return "ACCEPTED";
    case 3: return "DECLINED";
    case 4: return "TENTATIVE";
    case 5: return "DELEGATED";
    default: return "NEEDS-ACTION";
  }
}

Json person(const Participant& participant) {
  // Built as a reserved key list: the keys are distinct by construction, so the
  // per-insert key search of operator[] is not needed (this runs once per attendee).
  Json::object_t fields;
  fields.reserve(4);
  fields.emplace_back("name", participant.name.value_or(""));
  fields.emplace_back("email",
                      uriScheme(participant.url) == "mailto" ? emailOf(participant.url) : "");
  fields.emplace_back("partstat", partstat(participant.status));
  fields.emplace_back("isMe", participant.isCurrentUser);
  return Json(std::move(fields));
}

Json eventJSON(const Event& event) {
  // The store always gives a start and an end; should one be missing, the other
  // stands in for it (the epoch when both are), so no time value is ever null.
  Instant start = event.start.value_or(event.end.value_or(0));
  Instant end = event.end.value_or(start);

  Json::object_t fields;
  fields.reserve(16);
  fields.emplace_back("id", event.identifier);
  fields.emplace_back("externalId", event.externalIdentifier);
  fields.emplace_back("calendar", event.calendarIdentifier);
  fields.emplace_back("title", event.title.value_or(""));
  fields.emplace_back("start", timeValue(ms(start)));
  fields.emplace_back("end", timeValue(ms(end)));
  fields.emplace_back("allDay", event.allDay);
  fields.emplace_back("location", event.location.value_or(""));
  fields.emplace_back("notes", event.notes.value_or(""));
  fields.emplace_back("url", event.url.value_or(""));
  fields.emplace_back("recurring", event.hasRecurrenceRules());
  fields.emplace_back("occurrence", timeValue(ms(event.occurrenceDate.value_or(start))));
  fields.emplace_back("status", statusWord(event.status));

  Json::array_t attendees;
  if (event.attendees) {
    attendees.reserve(event.attendees->size());
    for (const Participant& attendee : *event.attendees) attendees.push_back(person(attendee));
  }
  fields.emplace_back("attendees", std::move(attendees));

  if (event.organizer) fields.emplace_back("organizer", person(*event.organizer));

  if (event.attendees) {
    for (const Participant& attendee : *event.attendees) {
      if (attendee.isCurrentUser) {
        fields.emplace_back("myStatus", partstat(attendee.status));
        break;
      }
    }
  }
  return Json(std::move(fields));
}

}  // namespace tolve

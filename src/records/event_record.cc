#include "records/event_record.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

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

const char* statusWord(EventStatus status) {
  if (status == EventStatus::cancelled) return "CANCELLED";
  if (status == EventStatus::tentative) return "TENTATIVE";
  return "CONFIRMED";
}

// The text of timeValue(milliseconds).
void writeTime(JsonText& out, double milliseconds) {
  if (std::optional<int64_t> whole = wholeMilliseconds(milliseconds)) out.integer(*whole);
  else out.value(Json(milliseconds));
}

// The text of timeValue(ms(instant)). Calendars hold whole seconds, and up to 2^53
// milliseconds those are exact as doubles: the same number, without rounding through
// doubles three times an occurrence.
void writeInstant(JsonText& out, Instant instant) {
  constexpr double kExact = 9007199254740.0;  // 2^53 / 1000, rounded down
  if (instant > -kExact && instant < kExact) {
    const auto seconds = static_cast<int64_t>(instant);
    if (static_cast<Instant>(seconds) == instant) return out.integer(seconds * 1000);
  }
  writeTime(out, ms(instant));
}

void writeText(JsonText& out, const std::optional<std::string>& text) {
  if (text) out.string(*text);
  else out.raw(R"("")");
}

void writePerson(JsonText& out, const Participant& participant) {
  out.raw(R"({"name":)");
  writeText(out, participant.name);
  out.raw(R"(,"email":)");
  if (uriScheme(participant.url) == "mailto") out.string(emailOf(participant.url));
  else out.raw(R"("")");
  out.raw(R"(,"partstat":)");
  out.string(partstat(participant.status));
  out.raw(participant.isCurrentUser ? R"(,"isMe":true})" : R"(,"isMe":false})");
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

namespace {

// An event object is written in three fixed parts that hold its three times between
// them: {"id":..,"title":..,"start": <start> ,"end": <end> ,"allDay":..,"occurrence":
// <occurrence> ,"status":..}
void writeHead(JsonText& out, const Event& event) {
  out.raw(R"({"id":)");
  out.string(event.identifier);
  out.raw(R"(,"externalId":)");
  out.string(event.externalIdentifier);
  out.raw(R"(,"calendar":)");
  out.string(event.calendarIdentifier);
  out.raw(R"(,"title":)");
  writeText(out, event.title);
  out.raw(R"(,"start":)");
}

constexpr std::string_view kBeforeEnd = R"(,"end":)";

void writeMiddle(JsonText& out, const Event& event) {
  out.raw(event.allDay ? R"(,"allDay":true,"location":)" : R"(,"allDay":false,"location":)");
  writeText(out, event.location);
  out.raw(R"(,"notes":)");
  writeText(out, event.notes);
  out.raw(R"(,"url":)");
  writeText(out, event.url);
  out.raw(event.hasRecurrenceRules() ? R"(,"recurring":true,"occurrence":)" : R"(,"recurring":false,"occurrence":)");
}

void writeTail(JsonText& out, const Event& event) {
  out.raw(R"(,"status":")");
  out.raw(statusWord(event.status));
  out.raw(R"(","attendees":[)");
  if (event.attendees) {
    bool first = true;
    for (const Participant& attendee : *event.attendees) {
      if (!first) out.raw(',');
      first = false;
      writePerson(out, attendee);
    }
  }
  out.raw(']');
  if (event.organizer) {
    out.raw(R"(,"organizer":)");
    writePerson(out, *event.organizer);
  }
  if (event.attendees) {
    for (const Participant& attendee : *event.attendees) {
      if (attendee.isCurrentUser) {
        out.raw(R"(,"myStatus":)");
        out.string(partstat(attendee.status));
        break;
      }
    }
  }
  out.raw('}');
}

}  // namespace

void writeEvent(JsonText& out, const Occurrence& occurrence) {
  const Event& event = *occurrence.shared;
  writeHead(out, event);
  writeInstant(out, occurrence.start);
  out.raw(kBeforeEnd);
  writeInstant(out, occurrence.end);
  writeMiddle(out, event);
  writeInstant(out, occurrence.occurrenceDate.value_or(occurrence.start));
  writeTail(out, event);
}

namespace {

void makeText(SharedText& made, JsonText& scratch, const Event& event) {
  scratch.clear();
  writeHead(scratch, event);
  made.headEnd = static_cast<uint32_t>(scratch.size());
  writeMiddle(scratch, event);
  made.middleEnd = static_cast<uint32_t>(scratch.size());
  writeTail(scratch, event);
  // Exactly as long as it is: a store may keep one for every event it holds.
  made.text.assign(scratch.view());
}

void writeFrom(JsonText& out, const SharedText& made, const Occurrence& occurrence) {
  const std::string_view text = made.text;
  out.raw(text.substr(0, made.headEnd));
  writeInstant(out, occurrence.start);
  out.raw(kBeforeEnd);
  writeInstant(out, occurrence.end);
  out.raw(text.substr(made.headEnd, made.middleEnd - made.headEnd));
  writeInstant(out, occurrence.occurrenceDate.value_or(occurrence.start));
  out.raw(text.substr(made.middleEnd));
}

}  // namespace

void EventWriter::write(JsonText& out, const Occurrence& occurrence) {
  if (occurrence.text) {
    if (occurrence.text->text.empty()) makeText(*occurrence.text, scratch_, *occurrence.shared);
    return writeFrom(out, *occurrence.text, occurrence);
  }
  // Most occurrences share nothing with another of the query: nothing to look up.
  if (occurrence.first && occurrence.last) return writeEvent(out, occurrence);
  auto found = occurrence.first ? open_.end() : open_.find(occurrence.shared);
  if (found == open_.end()) {
    // An occurrence that shares nothing with a later one is written as it is.
    if (occurrence.last) return writeEvent(out, occurrence);
    found = open_.try_emplace(occurrence.shared).first;
    makeText(found->second, scratch_, *occurrence.shared);
  }
  writeFrom(out, found->second, occurrence);
  if (occurrence.last) open_.erase(found);
}

size_t EventWriter::length(const Occurrence& occurrence) {
  measured_.clear();
  if (!occurrence.text) {
    write(measured_, occurrence);
    return measured_.size();
  }
  if (occurrence.text->text.empty()) makeText(*occurrence.text, scratch_, *occurrence.shared);
  writeInstant(measured_, occurrence.start);
  writeInstant(measured_, occurrence.end);
  writeInstant(measured_, occurrence.occurrenceDate.value_or(occurrence.start));
  return occurrence.text->text.size() + kBeforeEnd.size() + measured_.size();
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

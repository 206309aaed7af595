#include "calendar/commands.h"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "calendar/lookup.h"
#include "channel/output.h"
#include "records/color.h"
#include "records/event_record.h"
#include "records/link.h"
#include "records/rule.h"
#include "records/time.h"

namespace tolve {

CalendarStore* store = nullptr;

// A host reads a reply as one line and parses it whole, which takes several times the
// text, and a JavaScript host's strings stop at 512 MiB. 256 MiB is half of that, some
// 400,000 events (600 bytes each is usual): a year of a store of 150,000 events. The
// helper holds no more than 4 MiB of any reply (calEvents), so the bound is the
// host's, not the helper's memory.
size_t maxEventsReplyBytes = size_t{256} << 20;

std::string accessStatus() {
  switch (store->authorizationStatus()) {
    case AccessStatus::restricted: return "restricted";
    case AccessStatus::denied: return "denied";
    case AccessStatus::fullAccess: return "full";
    case AccessStatus::writeOnly: return "write";
    case AccessStatus::notDetermined: break;
  }
  return "unknown";
}

void announceChanges() {
  store->subscribe([] {
    Json event = Json::object();
    event["event"] = "calendar-changed";
    send(event);
  });
}

namespace {

// Replies up to this long are held whole, as text, and written at once; longer ones are
// measured first and then written as they are made (calEvents). A month of a large
// store fits; a store that keeps its events' texts (SharedText) measures the longer
// ones for little more than their count.
constexpr size_t kHeldReplyBytes = 4u << 20;

const char* const kTooLarge =
    "The events in this range are too many to send at once (more than 256 MiB); ask for a shorter range.";

// The request's member `key`, or null when it has none.
const Json* member(const Json& request, const char* key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

// The member's text, or null when it is missing or not a JSON text.
const std::string* text(const Json& request, const char* key) {
  const Json* value = member(request, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// An empty array with room for `size` elements, so filling it never reallocates.
Json arrayOf(size_t size) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(size);
  return array;
}

Span spanOf(const Json& request) {
  const std::string* span = text(request, "span");
  return span && *span == "future" ? Span::futureEvents : Span::thisEvent;
}

Json calendarJSON(const Calendar& calendar, const std::optional<std::string>& defaultIdentifier) {
  Json object = Json::object();
  object["id"] = calendar.identifier;
  object["title"] = calendar.title;
  object["color"] = hex(calendar.color);
  object["source"] = calendar.sourceTitle;
  object["writable"] = calendar.allowsContentModifications;
  object["subscribed"] = calendar.isSubscribed || calendar.type == CalendarType::subscription ||
                         calendar.type == CalendarType::birthday;
  object["isDefault"] = defaultIdentifier && calendar.identifier == *defaultIdentifier;
  return object;
}

// The "calendars" member when it is an array of texts only; anything else is no filter.
std::optional<std::unordered_set<std::string_view>> calendarFilter(const Json& request) {
  const Json* value = member(request, "calendars");
  if (!value || !value->is_array()) return std::nullopt;
  std::unordered_set<std::string_view> identifiers;
  for (const Json& element : *value) {
    if (!element.is_string()) return std::nullopt;
    identifiers.insert(element.get_ref<const std::string&>());
  }
  return identifiers;
}

void calStatus(const Json& id, const Json& /*request*/) {
  Json result = Json::object();
  result["status"] = accessStatus();
  reply(id, std::move(result));
}

// Answers later, from the store's completion thread.
void calAccess(const Json& id, const Json& /*request*/) {
  store->requestFullAccess([id](bool granted, std::optional<std::string> error) {
    if (granted) store->reset();
    Json result = Json::object();
    result["granted"] = granted;
    result["status"] = accessStatus();
    result["error"] = error.value_or("");
    reply(id, std::move(result));
  });
}

void calCalendars(const Json& id, const Json& /*request*/) {
  std::optional<std::string> defaultIdentifier;
  if (std::optional<Calendar> preferred = store->defaultCalendarForNewEvents())
    defaultIdentifier = preferred->identifier;
  const std::vector<Calendar> calendars = store->calendars();
  Json result = arrayOf(calendars.size());
  for (const Calendar& calendar : calendars) result.push_back(calendarJSON(calendar, defaultIdentifier));
  reply(id, std::move(result));
}

void calEvents(const Json& id, const Json& request) {
  const std::optional<Instant> from = date(member(request, "from"));
  if (!from) return fail(id, "from/to required");
  const std::optional<Instant> to = date(member(request, "to"));
  if (!to) return fail(id, "from/to required");

  std::optional<std::vector<std::string>> taken;
  if (std::optional<std::unordered_set<std::string_view>> filter = calendarFilter(request)) {
    taken.emplace();
    for (Calendar& calendar : store->calendars())
      if (filter->count(calendar.identifier)) taken->push_back(std::move(calendar.identifier));
    if (taken->empty()) return reply(id, Json::array());
  }
  // Each occurrence goes into the reply's text as the store hands it over, written
  // straight from the parts it shares with its series; no event value or JSON value is
  // made for it. A reply of up to kHeldReplyBytes is held, as text, and written whole.
  // A longer one is first measured to its end (the store's first round), so that one
  // beyond the bound is refused before any of it goes out, and then written as it is
  // made (the second round), in memory of a piece or two whatever its length.
  std::optional<ReplyWriter> held(std::in_place, id);  // the first round's line, while it is short
  held->append("[");
  std::optional<ReplyWriter> streamed;  // the second round's
  JsonText object;
  EventWriter writer;
  size_t length = held->size();  // of the line so far, as the first round finds it
  bool first = true;
  bool measuring = false;  // the first round counts the rest without holding it
  bool tooLarge = false;
  std::optional<std::string> refusal;
  try {
    refusal = store->eachOccurrence(*from, *to, taken, 2, [&](int round, const Occurrence& occurrence) {
      if (round == 1) {
        if (!measuring) return false;  // the line was held whole
        if (!streamed) {
          streamed.emplace(id);
          streamed->append("[");
          streamed->stream();
          writer = EventWriter();
          first = true;
        }
      }
      const bool comma = !first;
      first = false;
      if (measuring && !streamed) {
        length += comma + writer.length(occurrence);
      } else {
        object.clear();
        if (comma) object.raw(',');
        writer.write(object, occurrence);
        if (streamed) {
          streamed->append(object.view());
          return true;
        }
        length += object.size();
      }
      if (length + 2 > maxEventsReplyBytes) {
        tooLarge = true;
        return false;
      }
      if (!measuring && length > kHeldReplyBytes) {
        measuring = true;
        held.reset();  // made again in the second round
      }
      if (!measuring) held->append(object.view());
      return true;
    });
  } catch (...) {
    return;  // as send() drops a message it cannot write
  }
  if (refusal) return fail(id, *refusal);
  if (tooLarge) return fail(id, kTooLarge);
  ReplyWriter* out = streamed ? &*streamed : held ? &*held : nullptr;
  // A store that gave no second round, against its word: the line was never begun.
  if (!out) return fail(id, "The calendar store changed while the events were listed; ask again.");
  out->append("]");
  out->send();
}

void calSave(const Json& id, const Json& request) {
  std::optional<std::string> unsettled;
  std::optional<Event> found = findEventToChange(request, unsettled);
  if (unsettled) return fail(id, *unsettled);
  // Not found: a new event, which the store names when it saves it.
  Event event = found ? std::move(*found) : Event{};

  if (const std::string* calendarId = text(request, "calendarId")) {
    if (store->calendarWithIdentifier(*calendarId)) event.calendarIdentifier = *calendarId;
  }
  if (event.calendarIdentifier.empty()) {
    if (std::optional<Calendar> preferred = store->defaultCalendarForNewEvents())
      event.calendarIdentifier = preferred->identifier;
  }
  if (const std::string* title = text(request, "title")) event.title = *title;
  if (std::optional<Instant> start = date(member(request, "start"))) event.start = start;
  if (std::optional<Instant> end = date(member(request, "end"))) event.end = end;
  if (const Json* allDay = member(request, "allDay"); allDay && allDay->is_boolean())
    event.allDay = allDay->get<bool>();
  if (const std::string* location = text(request, "location")) event.location = *location;
  if (const std::string* notes = text(request, "notes")) event.notes = *notes;
  if (const std::string* url = text(request, "url"); url && !url->empty()) event.url = parseLink(*url);
  // Any "rrule" member clears the rules; only a text can bring one back.
  if (const Json* rrule = member(request, "rrule")) {
    event.recurrenceRules.clear();
    std::optional<std::string> ruleText;
    if (rrule->is_string()) ruleText = rrule->get<std::string>();
    if (std::optional<RecurrenceRule> made = rule(ruleText)) event.recurrenceRules.push_back(*made);
  }

  if (std::optional<std::string> refusal = store->saveEvent(event, spanOf(request)))
    return fail(id, *refusal);
  Json result = Json::object();
  result["id"] = event.identifier;
  reply(id, std::move(result));
}

void calDelete(const Json& id, const Json& request) {
  std::optional<std::string> unsettled;
  const std::optional<Event> found = findEventToChange(request, unsettled);
  if (unsettled) return fail(id, *unsettled);
  if (!found) return fail(id, "event not found");
  if (std::optional<std::string> refusal = store->removeEvent(*found, spanOf(request)))
    return fail(id, *refusal);
  Json result = Json::object();
  result["deleted"] = true;
  reply(id, std::move(result));
}

using Command = void (*)(const Json& id, const Json& request);

// Looked up in this order; the first equal name runs.
constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"cal.status", calStatus},       {"cal.access", calAccess}, {"cal.calendars", calCalendars},
    {"cal.events", calEvents},       {"cal.save", calSave},     {"cal.delete", calDelete},
};

}  // namespace

void handleCalendar(const Json& id, const std::string& cmd, const Json& request) {
  for (const auto& [name, command] : kCommands) {
    if (cmd == name) return command(id, request);
  }
  fail(id, "unknown command " + cmd);
}

}  // namespace tolve

#pragma once

#include <string>
#include <unordered_map>

#include "records/event.h"
#include "records/occurrence.h"
#include "channel/json.h"

namespace tolve {

// The event object the host sees for one event or occurrence. Never holds null;
// texts the store lacks are "". Should the store give no start or no end, the other
// stands in for it (the epoch when both are missing).
Json eventJSON(const Event& event);

// Appends the event object of one occurrence to `out`: byte for byte what
// serialize(eventJSON(event)) gives for *occurrence.shared with the occurrence's times
// put in, written straight from the shared parts without making that Event or the
// JSON value.
void writeEvent(JsonText& out, const Occurrence& occurrence);

// Writes the event objects of one query's occurrences as writeEvent does, but writes
// the fixed text of a shared part once and copies it for the other occurrences that
// share it: into the store's cell (Occurrence::text) when there is one, where it stays
// for later queries; else for this query only, from its first occurrence
// (Occurrence::first) until its last one (Occurrence::last). One per query.
class EventWriter {
 public:
  void write(JsonText& out, const Occurrence& occurrence);
  // The length of what write() would append, for one writer measuring a whole query
  // before another writes it: with a store's cell, its text's length and that of the
  // times, without copying the text.
  size_t length(const Occurrence& occurrence);

 private:
  std::unordered_map<const Event*, SharedText> open_;  // shared parts with occurrences to come
  JsonText scratch_;
  JsonText measured_;
};

// The participant object {"name", "email", "partstat", "isMe"}. "email" is set only
// when the link's scheme is exactly "mailto": the link with every "mailto:" removed,
// fully lower-cased.
Json person(const Participant& participant);

// The participation word of a participant status code.
std::string partstat(int status);

}  // namespace tolve

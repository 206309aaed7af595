#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/event.h"

namespace tolve {

// The reply text of an occurrence's shared parts, without its times, as the writer of
// a reply makes it (records/event_record.h); empty until made. A store may keep one
// for each set of shared parts, from one query to the next, for as long as those parts
// stay as they are, so that an event is turned into text once rather than at every
// query that returns it.
struct SharedText {
  std::string text;
  // Where the times go: start and end at headEnd, the occurrence date at middleEnd.
  uint32_t headEnd = 0;
  uint32_t middleEnd = 0;
};

// One occurrence as a query hands it over, without a value of its own. `shared` holds
// what the occurrence has in common with the others of its series (or of the same
// moved occurrence): everything but its times, which are here. For one query it is
// the same object, unchanged, for every occurrence it serves from the one marked
// `first` until the one marked `last`, and lives at least that long; its own times say
// nothing.
//
// `text`, when the store keeps texts, is its cell for the text of those shared parts:
// a writer fills it when it is empty and writes from it when it is not. While the
// cell holds text, `shared` may be null.
struct Occurrence {
  const Event* shared = nullptr;
  Instant start = 0;
  Instant end = 0;
  std::optional<Instant> occurrenceDate;
  bool last = true;   // no later occurrence of this query shares `shared`
  bool first = true;  // no earlier occurrence of this query shares `shared`
  SharedText* text = nullptr;
};

}  // namespace tolve

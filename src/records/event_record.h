#pragma once

#include <string>

#include "calendar/store.h"
#include "channel/json.h"

namespace tolve {

// The event object the host sees for one event or occurrence.
Json eventJSON(const Event& event);

// The participant object.
Json person(const Participant& participant);

// The participation word of a participant status code.
std::string partstat(int status);

}  // namespace tolve

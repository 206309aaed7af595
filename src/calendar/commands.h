#pragma once

#include <string>

#include "calendar/store.h"
#include "channel/json.h"

namespace tolve {

// The one calendar store of the process, set at start-up before the request loop
// runs and alive until exit. Not guarded: the store locks inside.
extern CalendarStore* store;

// The calendar access word for the store's status, read afresh.
std::string accessStatus();

// Answers every "cal." command. Runs on the request loop's thread.
void handleCalendar(const Json& id, const std::string& cmd, const Json& request);

}  // namespace tolve

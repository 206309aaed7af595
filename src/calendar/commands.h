#pragma once

#include <cstddef>
#include <string>

#include "calendar/store.h"
#include "channel/json.h"

namespace tolve {

// The one calendar store of the process, set at start-up before the request loop
// runs and alive until exit. Not guarded: the store locks inside.
extern CalendarStore* store;

// The largest reply "cal.events" writes (commands.cc says why); a longer one is
// refused with a readable error. Set before the request loop runs; tests lower it.
extern size_t maxEventsReplyBytes;

// The calendar access word for the store's status, read afresh.
std::string accessStatus();

// Subscribes to the store's change notices for the rest of the process's life: each
// notice writes one {"event": "calendar-changed"}, on the thread that posts it.
// REQUIRES: `store` is set; called once, at start-up, before the request loop runs.
void announceChanges();

// Answers every "cal." command. Runs on the request loop's thread.
void handleCalendar(const Json& id, const std::string& cmd, const Json& request);

}  // namespace tolve

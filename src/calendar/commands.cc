#include "calendar/commands.h"

#include "channel/output.h"

namespace tolve {

CalendarStore* store = nullptr;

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

void handleCalendar(const Json& id, const std::string& cmd, const Json& /*request*/) {
  fail(id, "unknown command " + cmd);
}

}  // namespace tolve

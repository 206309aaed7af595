// Entry point of the Evolution Data Server module (see platform/eds_module.h).

#include <string>

#include "platform/eds/eds_store.h"

extern "C" __attribute__((visibility("default"))) tolve::CalendarStore* tolveEdsStore(std::string* /*error*/) {
  // Never destroyed: its main loop and EDS's objects live until the process exits,
  // and tearing them down at exit would race the loop's last signals.
  static tolve::EdsStore* const store = new tolve::EdsStore();
  return store;
}

// Entry point of the Evolution Data Server module (see platform/eds_module/module.h).

#include <glib.h>

#include <string>
#include <type_traits>

#include "platform/eds/eds_store.h"
#include "platform/eds_module/module.h"

extern "C" __attribute__((visibility("default"))) tolve::CalendarStore* tolveEdsStore(tolve::Error* /*error*/) {
  // The helper writes nothing but its messages: glib's and EDS's diagnostics (a
  // closed bus, a calendar that cannot be read) would go to standard error.
  g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                        nullptr, nullptr);
  // Never destroyed: its main loop and EDS's objects live until the process exits,
  // and tearing them down at exit would race the loop's last signals.
  static tolve::EdsStore* const store = new tolve::EdsStore();
  return store;
}

static_assert(std::is_same_v<decltype(&tolveEdsStore), tolve::EdsModuleEntry>, "the loader calls it by this type");

/*
 * Provides one process-wide libical mutex and copies library-allocated strings before freeing
 * them.
 */
#include "platform/vdir/ical.h"

namespace tolve::ical {

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

std::string take(char* owned) {
  if (!owned) return {};
  std::string text(owned);
  icalmemory_free_buffer(owned);
  return text;
}

}  // namespace tolve::ical

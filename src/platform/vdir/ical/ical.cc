/*
 * Copies a libical-allocated string, then frees the buffer exactly once.
 */
#include "platform/vdir/ical/ical.h"

namespace tolve::ical {

std::string take(char* owned) {
  if (!owned) return {};
  std::string text(owned);
  icalmemory_free_buffer(owned);
  return text;
}

}  // namespace tolve::ical

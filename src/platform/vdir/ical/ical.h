#pragma once

#include <memory>
#include <string>

#include <libical/ical.h>

#include "platform/vdir/ical/ical_lock.h"

namespace tolve::ical {

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
// An owned component tree (a root or one detached from its parent). Destroy it with
// the libical lock held.
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// Takes ownership of a string from a `_r` function.
std::string take(char* owned);

// Copies a borrowed (ring-buffer or component-owned) string; null gives "".
inline std::string copy(const char* borrowed) { return borrowed ? std::string(borrowed) : std::string(); }

}  // namespace tolve::ical

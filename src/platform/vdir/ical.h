#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <libical/ical.h>

namespace tolve::ical {

// libical keeps process-wide state (built-in zone table, zone caches, error state):
// every call into it holds this lock. Order: a store's own lock before this one.
std::mutex& lock();

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
// An owned component tree (a root or one detached from its parent).
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// Takes ownership of a string from a `_r` function.
std::string take(char* owned);

// Copies a borrowed (ring-buffer or component-owned) string; null gives "".
inline std::string copy(const char* borrowed) { return borrowed ? std::string(borrowed) : std::string(); }

}  // namespace tolve::ical

#pragma once

// What every calendar store does the same way when it saves an event.

#include <optional>
#include <string>
#include <vector>

#include "calendar/store.h"

namespace tolve {

// The refusal for rules an iCalendar store cannot hold, in the store's words; none
// when they can be saved.
std::optional<std::string> refusalOfRules(const std::vector<RecurrenceRule>& rules);

// The caller's changes put onto the event as the store holds it now (`now`): a field
// the caller left as it was given (`seen`) keeps the stored value, so an outside edit
// the store has not read yet is not undone by an unrelated save.
Event changesOnto(const Event& now, const Event& seen, const Event& changed);

// The event a save of an existing one writes: changesOnto, with the stored start and
// end where the caller has none, both clamped to the store's years. Instead, the
// refusal when the end would come before the start.
std::optional<std::string> savedEvent(const Event& now, const Event& seen, const Event& changed, Event& saved);

}  // namespace tolve

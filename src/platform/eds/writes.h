#pragma once

// The calls that write a calendar's components to EDS, each committed when it
// returns. The zone of every TZID a component names goes to the calendar first, so
// that EDS stores its VTIMEZONE beside the event.

#include <optional>
#include <string>

#include "platform/eds/book.h"
#include "platform/eds/components.h"
#include "platform/eds/glib_ptr.h"
#include "error.h"

namespace tolve::eds {

// libical-glib's copy of a component of ours, for EDS's calls.
Ref<ICalComponent> forEds(icalcomponent* c);

// A new series (its master, or a single event) into `target`.
std::optional<Error> create(Book& target, icalcomponent* c, const ZoneLookup& zones);

// A changed component of `target`: with E_CAL_OBJ_MOD_ALL a master, with
// E_CAL_OBJ_MOD_THIS an override (made when the series has none for its slot).
std::optional<Error> modify(Book& target, icalcomponent* c, ECalObjModType mod, const ZoneLookup& zones);

// Removes the whole series (no component), or one override only, never touching the
// master.
std::optional<Error> remove(Book& book, const std::string& uid, icalcomponent* override_);

}  // namespace tolve::eds

#pragma once

#include <string>

#include "calendar/store.h"
#include "error.h"

namespace tolve {

// The Evolution Data Server store and its libraries (glib, gio, libsoup, libecal,
// and the shared libical they bring) live in a module beside the executable,
// loaded after "ready" so that they do not slow start-up.
inline constexpr const char* kEdsModuleName = "tolve-eds.so";

// The module's entry point: makes the store (alive until the process ends), or
// returns null with the reason in `error`.
inline constexpr const char* kEdsModuleEntry = "tolveEdsStore";
using EdsModuleEntry = CalendarStore* (*)(Error* error);

}  // namespace tolve

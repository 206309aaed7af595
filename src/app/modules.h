#pragma once

#include <string>

#include "audio/commands.h"
#include "calendar/store.h"
#include "error.h"

namespace tolve {

// Loads the module `name` from the executable's own directory, that of /proc/self/exe
// (the file itself, also when started through a link such as /usr/bin/tolve-helper;
// no search path, no environment) and returns the address of its symbol `entry`, or null with the
// loader's reason in `error`. The module stays loaded until the process ends.
void* moduleEntry(const char* name, const char* entry, Error& error);

// Loads the audio module (platform/audio/module.h) and returns its pieces, or the
// loader's error.
AudioPlatform loadAudioModule();

// Loads the EDS module (platform/eds_module/module.h) and makes its store; null with
// the reason when it cannot.
CalendarStore* loadEdsStore(Error& error);

}  // namespace tolve

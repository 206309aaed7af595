#pragma once

#include <string>

namespace tolve {

// Loads the module `name` from the executable's own directory, that of /proc/self/exe
// (the file itself, also when started through a link such as /usr/bin/tolve-helper;
// no search path, no environment) and returns the address of its symbol `entry`, or null with the
// loader's reason in `error`. The module stays loaded until the process ends.
void* moduleEntry(const char* name, const char* entry, std::string& error);

}  // namespace tolve

#pragma once

#include <string>

#include "channel/json.h"

namespace tolve {

// Answers every "audio." command. Runs on the request loop's thread.
void handleAudio(const Json& id, const std::string& cmd, const Json& request);

// End of standard input: with no recording held, exits with status 0 at once;
// otherwise stops the recording on another thread, then exits with status 0.
// Called on the request loop's thread; never returns to it with work left.
[[noreturn]] void finishAtEndOfInput();

}  // namespace tolve

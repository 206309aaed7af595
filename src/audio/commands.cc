#include "audio/commands.h"

#include <unistd.h>

#include "channel/output.h"

namespace tolve {

void handleAudio(const Json& id, const std::string& cmd, const Json& /*request*/) {
  fail(id, "unknown command " + cmd);
}

void finishAtEndOfInput() { ::_exit(0); }

}  // namespace tolve

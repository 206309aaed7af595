#pragma once

#include <string>

#include "channel/json.h"

namespace tolve {

// The commands of one family ("cal.", "audio."), as the request loop hands them on.
class Commands {
 public:
  virtual ~Commands() = default;

  // Answers `cmd`, the request's "cmd" (with the family's prefix), exactly once: now,
  // or later from another thread. A name the family does not know gets "unknown
  // command " and the name. Runs on the request loop's thread.
  virtual void handle(const Json& id, const std::string& cmd, const Json& request) = 0;
};

}  // namespace tolve

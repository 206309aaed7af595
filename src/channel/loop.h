#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "channel/commands.h"
#include "channel/output.h"

namespace tolve {

// Longest request line kept; a longer line is skipped whole, like a malformed one,
// so a runaway host cannot make the helper grow without bound.
inline constexpr size_t kMaxLineBytes = 64u << 20;

// Reads requests and hands each to its family's commands, one at a time. Everything
// it is given must outlive it.
class RequestLoop {
 public:
  // "cal." names go to `calendar`, "audio." names to `audio`; "ping" is answered here,
  // with `calendarAccess()` as its calendar access word, and every other name on `out`.
  RequestLoop(Output& out, Commands& calendar, Commands& audio, std::function<std::string()> calendarAccess);

  // Handles one request line (terminator already removed): drops it silently unless
  // it is a JSON object with a text "cmd", answers "ping", and dispatches "cal." and
  // "audio." commands. Returns when the command's handler has returned.
  void handleLine(std::string_view line);

  // Reads requests from `fd` one line at a time until end of input or a read error,
  // handling each before reading the next. The last line counts without a line feed.
  void readRequests(int fd);

 private:
  Output& out_;
  Commands& calendar_;
  Commands& audio_;
  const std::function<std::string()> calendarAccess_;
};

}  // namespace tolve

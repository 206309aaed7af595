#pragma once

#include <cstddef>
#include <string_view>

namespace tolve {

// Longest request line kept; a longer line is skipped whole, like a malformed one,
// so a runaway host cannot make the helper grow without bound.
inline constexpr size_t kMaxLineBytes = 64u << 20;

// Handles one request line (terminator already removed): drops it silently unless
// it is a JSON object with a text "cmd", answers "ping", and dispatches "cal." and
// "audio." commands. Returns when the command's handler has returned.
void handleLine(std::string_view line);

// Reads requests from `fd` one line at a time until end of input or a read error,
// handling each before reading the next. The last line counts without a line feed.
void readRequests(int fd);

// The request loop of the process: readRequests on standard input, then the
// end-of-input steps (which exit the process).
[[noreturn]] void requestLoop();

}  // namespace tolve

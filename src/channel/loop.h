#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "channel/json.h"
#include "channel/output.h"

namespace tolve {

// Longest request line kept; a longer line is skipped whole, like a malformed one,
// so a runaway host cannot make the helper grow without bound.
inline constexpr size_t kMaxLineBytes = 64u << 20;

// What the loop needs of the calendar side (CalendarCommands).
class CalendarHandler {
 public:
  virtual ~CalendarHandler() = default;
  // The calendar access word, read afresh ("ping" carries it).
  virtual std::string accessStatus() = 0;
  // Answers `cmd`, a name beginning with "cal.", exactly once: now, or later from
  // another thread. Runs on the request loop's thread.
  virtual void handleCalendar(const Json& id, const std::string& cmd, const Json& request) = 0;
};

// What the loop needs of the audio side (AudioCommands).
class AudioHandler {
 public:
  virtual ~AudioHandler() = default;
  // Answers `cmd`, a name beginning with "audio.", exactly once: now, or later from
  // another thread. Runs on the request loop's thread.
  virtual void handleAudio(const Json& id, const std::string& cmd, const Json& request) = 0;
};

// Reads requests and hands each on, one at a time. Everything it is given must
// outlive it.
class RequestLoop {
 public:
  // "cal." names go to `calendar`, "audio." names to `audio`; "ping" and every other
  // name are answered here, on `out`.
  RequestLoop(Output& out, CalendarHandler& calendar, AudioHandler& audio);

  // Handles one request line (terminator already removed): drops it silently unless
  // it is a JSON object with a text "cmd", answers "ping", and dispatches "cal." and
  // "audio." commands. Returns when the command's handler has returned.
  void handleLine(std::string_view line);

  // Reads requests from `fd` one line at a time until end of input or a read error,
  // handling each before reading the next. The last line counts without a line feed.
  void readRequests(int fd);

 private:
  Output& out_;
  CalendarHandler& calendar_;
  AudioHandler& audio_;
};

}  // namespace tolve

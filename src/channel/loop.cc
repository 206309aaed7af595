/*
 * Turns a byte stream into request lines and gets each one answered. Bytes gather in a buffer
 * until a line feed completes the line, which is then parsed and dispatched by the prefix of its
 * command. All of this runs on the calling thread, so a handler that takes long delays the next
 * read.
 */
#include "channel/loop.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace tolve {

RequestLoop::RequestLoop(Output& out, CalendarHandler& calendar, AudioHandler& audio)
    : out_(out), calendar_(calendar), audio_(audio) {}

void RequestLoop::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Json request = parseLine(line);
  if (request.is_discarded() || !request.is_object()) return;
  auto cmdIt = request.find("cmd");
  if (cmdIt == request.end() || !cmdIt->is_string()) return;
  const std::string cmd = cmdIt->get<std::string>();
  auto idIt = request.find("id");
  // A request without an "id" is still answered, under id 0.
  const Json id = idIt != request.end() ? *idIt : Json(0);

  if (cmd == "ping") {
    Json result = Json::object();
    result["pong"] = true;
    result["calendar"] = calendar_.accessStatus();
    out_.reply(id, std::move(result));
  } else if (cmd.starts_with("cal.")) {
    calendar_.handleCalendar(id, cmd, request);
  } else if (cmd.starts_with("audio.")) {
    audio_.handleAudio(id, cmd, request);
  } else {
    out_.fail(id, "unknown command " + cmd);
  }
}

void RequestLoop::readRequests(int fd) {
  std::string pending;
  bool skipping = false;  // inside a line longer than kMaxLineBytes
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t newline = data.find('\n');
      std::string_view piece = data.substr(0, newline);
      if (!skipping) {
        // Tested before appending, so the buffer never holds more than the limit: a line of
        // exactly 64 MiB is kept, one byte more drops it.
        if (pending.size() + piece.size() > kMaxLineBytes) {
          skipping = true;
          pending.clear();
          pending.shrink_to_fit();
        } else {
          pending.append(piece);
        }
      }
      // The chunk ended inside a line; `pending` and `skipping` carry over to the next read.
      if (newline == std::string_view::npos) break;
      data.remove_prefix(newline + 1);
      if (!skipping) handleLine(pending);
      skipping = false;
      pending.clear();
      // clear() keeps the capacity, so room above 1 MiB is given back after a large line.
      if (pending.capacity() > (1u << 20)) pending.shrink_to_fit();
    }
  }
  if (!skipping && !pending.empty()) handleLine(pending);
}

}  // namespace tolve

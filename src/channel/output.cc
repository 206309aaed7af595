#include "channel/output.h"

#include <cerrno>
#include <unistd.h>

namespace tolve {

std::mutex outLock;

namespace {

// Loops over short writes; gives up silently on a closed pipe or other error,
// since the host is the only channel there is to report it on.
void writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void send(const Json& message) {
  std::string text;
  try {
    text = serialize(message);
  } catch (...) {
    return;
  }
  text.push_back('\n');  // one write per line: a level event ten times a second adds up
  std::lock_guard<std::mutex> hold(outLock);
  writeAll(text.data(), text.size());
}

void reply(const Json& id, Json result) {
  Json message = Json::object();
  message["id"] = id;
  message["ok"] = true;
  message["result"] = std::move(result);
  send(message);
}

void fail(const Json& id, const std::string& message) {
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = false;
  out["error"] = message;
  send(out);
}

}  // namespace tolve

#include "channel/output.h"

#include <algorithm>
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
  std::lock_guard<std::mutex> hold(outLock);
  writeAll(text.data(), text.size());
  writeAll("\n", 1);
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

ReplyWriter::ReplyWriter(const Json& id) {
  std::string head = "{\"id\":";
  head += serialize(id);
  head += ",\"ok\":true,\"result\":";
  append(head);
}

void ReplyWriter::append(std::string_view text) {
  constexpr size_t kPiece = 1 << 20;
  if (pieces_.empty() || pieces_.back().size() + text.size() > pieces_.back().capacity()) {
    pieces_.emplace_back();
    pieces_.back().reserve(std::max(kPiece, text.size()));
  }
  pieces_.back().append(text);
  size_ += text.size();
}

void ReplyWriter::send() {
  append("}");
  std::lock_guard<std::mutex> hold(outLock);
  for (const std::string& piece : pieces_) writeAll(piece.data(), piece.size());
  writeAll("\n", 1);
}

}  // namespace tolve

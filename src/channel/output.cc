#include "channel/output.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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

// While a ReplyWriter streams, it alone writes standard output, and other messages
// wait here (each a whole line) until its line ends. Guarded by outLock.
bool replyStreaming = false;
std::vector<std::string> heldLines;
std::condition_variable streamEnded;

// Whether this thread may write now. REQUIRES: outLock held.
void awaitNoStream(std::unique_lock<std::mutex>& hold) {
  streamEnded.wait(hold, [] { return !replyStreaming; });
}

// Writes the held lines and lets others write again. REQUIRES: outLock held.
void endStream() {
  for (const std::string& line : heldLines) writeAll(line.data(), line.size());
  heldLines.clear();
  replyStreaming = false;
  streamEnded.notify_all();
}

}  // namespace

void send(const Json& message) {
  std::string text;
  try {
    text = serialize(message);
    text += '\n';
  } catch (...) {
    return;
  }
  std::lock_guard<std::mutex> hold(outLock);
  if (replyStreaming) {
    heldLines.push_back(std::move(text));
    return;
  }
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

ReplyWriter::ReplyWriter(const Json& id) {
  std::string head = "{\"id\":";
  head += serialize(id);
  head += ",\"ok\":true,\"result\":";
  append(head);
}

ReplyWriter::~ReplyWriter() {
  if (!streaming_ || sent_) return;
  std::lock_guard<std::mutex> hold(outLock);
  writeAll("\n", 1);
  endStream();
}

void ReplyWriter::append(std::string_view text) {
  constexpr size_t kPiece = 1 << 20;
  if (pieces_.empty() || pieces_.back().size() + text.size() > pieces_.back().capacity()) {
    if (streaming_ && !pieces_.empty()) {
      // The full piece goes out, and its room takes the next one.
      writePieces();
      pieces_.resize(1);
      pieces_.back().clear();
      if (pieces_.back().capacity() < text.size()) pieces_.back().reserve(text.size());
    } else {
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(kPiece, text.size()));
    }
  }
  pieces_.back().append(text);
  size_ += text.size();
}

void ReplyWriter::writePieces() {
  for (const std::string& piece : pieces_) writeAll(piece.data(), piece.size());
}

void ReplyWriter::stream() {
  if (streaming_) return;
  {
    std::unique_lock<std::mutex> hold(outLock);
    awaitNoStream(hold);
    replyStreaming = true;
  }
  streaming_ = true;
  writePieces();
  if (!pieces_.empty()) pieces_.resize(1), pieces_.back().clear();
}

void ReplyWriter::send() {
  append("}");
  sent_ = true;
  if (streaming_) {
    writePieces();
    std::lock_guard<std::mutex> hold(outLock);
    writeAll("\n", 1);
    endStream();
    return;
  }
  std::unique_lock<std::mutex> hold(outLock);
  awaitNoStream(hold);
  writePieces();
  writeAll("\n", 1);
}

}  // namespace tolve

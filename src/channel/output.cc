/*
 * Puts messages out as whole lines from several threads. Ordinary messages are serialised first
 * and written under the lock; a large reply gathers in pieces and is written at the end, or
 * streamed as it grows. While one streams, `replyStreaming` stands in for the lock: other messages
 * queue, and endStream() releases them.
 */
#include "channel/output.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <new>

namespace tolve {

void Output::awaitNoStream(std::unique_lock<std::mutex>& hold) {
  // Waiting releases outLock, which the streaming thread needs to end its line.
  streamEnded.wait(hold, [this] { return !replyStreaming; });
}

void Output::endStream() {
  // Held lines go out before the flag drops, under the same lock, so no newer message overtakes
  // them.
  for (const std::string& line : heldLines) write(line);
  heldLines.clear();
  replyStreaming = false;
  streamEnded.notify_all();
}

void Output::send(const Json& message) {
  std::string text;
  try {
    text = serialize(message);
    text += '\n';
  } catch (const std::bad_alloc&) {
    return;  // the one way serialising fails (invalid UTF-8 is replaced)
  }
  std::lock_guard<std::mutex> hold(outLock);
  if (replyStreaming) {
    heldLines.push_back(std::move(text));
    return;
  }
  write(text);
}

void Output::sendLine(std::string_view line) {
  std::lock_guard<std::mutex> hold(outLock);
  if (replyStreaming) {
    heldLines.emplace_back(line);
    return;
  }
  write(line);
}

void Output::reply(const Json& id, Json result) {
  Json message = Json::object();
  message["id"] = id;
  message["ok"] = true;
  message["result"] = std::move(result);
  send(message);
}

void Output::fail(const Json& id, const Error& error) {
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = false;
  out["error"] = error.message;
  send(out);
}

void FdOutput::write(std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write, say 60 of 100 bytes, the loop goes on with the remaining 40.
    data += n;
    size -= static_cast<size_t>(n);
  }
}

ReplyWriter::ReplyWriter(Output& out, const Json& id) : out_(out) {
  std::string head = "{\"id\":";
  head += serialize(id);
  head += ",\"ok\":true,\"result\":";
  append(head);
}

ReplyWriter::~ReplyWriter() {
  // Without streaming nothing has been written yet, so an unsent reply just vanishes.
  if (!streaming_ || sent_) return;
  std::lock_guard<std::mutex> hold(out_.outLock);
  out_.write("\n");
  out_.endStream();
}

void ReplyWriter::append(std::string_view text) {
  constexpr size_t kPiece = 1 << 20;
  // A piece is filled only within its capacity, so appending never reallocates and copies it.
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
  for (const std::string& piece : pieces_) out_.write(piece);
}

void ReplyWriter::stream() {
  if (streaming_) return;
  {
    std::unique_lock<std::mutex> hold(out_.outLock);
    out_.awaitNoStream(hold);
    out_.replyStreaming = true;
  }
  streaming_ = true;
  // Written without outLock: the flag set above already keeps other writers away.
  writePieces();
  if (!pieces_.empty()) pieces_.resize(1), pieces_.back().clear();
}

void ReplyWriter::send() {
  append("}");
  // Set after the append, so that if that throws while streaming, the destructor still ends the
  // line.
  sent_ = true;
  if (streaming_) {
    writePieces();
    std::lock_guard<std::mutex> hold(out_.outLock);
    out_.write("\n");
    out_.endStream();
    return;
  }
  std::unique_lock<std::mutex> hold(out_.outLock);
  out_.awaitNoStream(hold);
  // The lock is held across all pieces, so no other line can land between them.
  writePieces();
  out_.write("\n");
}

}  // namespace tolve

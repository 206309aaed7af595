#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channel/json.h"

namespace tolve {

// Guards standard output and the messages held while a reply streams, and nothing
// else. Always the innermost lock: holders take no other lock. Callers may hold their
// own lock while writing (the mixer does).
extern std::mutex outLock;

// Writes `message` as one line on standard output: serialised outside the lock,
// then the text and a line feed in two writes under `outLock`. Any thread may call.
// Never reports failure; a message that cannot be serialised is dropped.
void send(const Json& message);

// {"id": id, "ok": true, "result": result}
void reply(const Json& id, Json result);

// {"id": id, "ok": false, "error": message}
void fail(const Json& id, const std::string& message);

// A success reply whose result is written piece by piece, for results too large to
// build as one value first. The text is kept in pieces of about a MiB, so it needs
// little more memory than its own length; send() writes it as one line, like reply().
// A reply whose whole length is known beforehand can go out while it is made
// instead (stream()), in memory of a piece or two whatever its length.
class ReplyWriter {
 public:
  explicit ReplyWriter(const Json& id);  // {"id":<id>,"ok":true,"result":
  // Ends a line begun by stream() that send() did not finish (an exception): the host
  // gets a line it cannot read rather than a helper that writes nothing more.
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Appends JSON text of the result.
  void append(std::string_view text);
  // Bytes of the line so far.
  size_t size() const { return size_; }
  // Writes what there is and, from then on, each piece once it is full. Until send()
  // every other message waits in memory and goes out after the line, in its order,
  // so that no other thread blocks on outLock while the reply is being made.
  // REQUIRES: the rest of the line will be written (its length is known to be fine).
  void stream();
  // Closes the object and writes the line (the rest of it, once streaming).
  void send();

 private:
  void writePieces();

  std::vector<std::string> pieces_;
  size_t size_ = 0;
  bool streaming_ = false;
  bool sent_ = false;
};

}  // namespace tolve

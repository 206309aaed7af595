#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channel/json.h"

namespace tolve {

// Guards standard output and nothing else. Always the innermost lock: holders take
// no other lock. Callers may hold their own lock while writing (the mixer does).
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
class ReplyWriter {
 public:
  explicit ReplyWriter(const Json& id);  // {"id":<id>,"ok":true,"result":
  // Appends JSON text of the result.
  void append(std::string_view text);
  // Bytes of the line so far.
  size_t size() const { return size_; }
  // Closes the object and writes the line under outLock.
  void send();

 private:
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

}  // namespace tolve

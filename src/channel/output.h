#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channel/json.h"
#include "error.h"

namespace tolve {

// Where replies and events go: one line per message, whole lines only, from any
// thread. Holds the one lock every line is written under and what a streaming reply
// holds back; an implementation says where the bytes go (write). The helper has one,
// on standard output, made by main and alive until the process ends.
class Output {
 public:
  virtual ~Output() = default;

  // Writes `message` as one line: serialised outside the lock, then the text and its
  // line feed in one write under `outLock`. Any thread may call. Never reports
  // failure; a message that cannot be serialised is dropped.
  void send(const Json& message);

  // Writes `line`, one message's JSON text already serialised (as serialize()
  // makes it) and its line feed, as send() writes a message. Any thread.
  void sendLine(std::string_view line);

  // {"id": id, "ok": true, "result": result}
  void reply(const Json& id, Json result);

  // {"id": id, "ok": false, "error": error.message}: the message is all the wire
  // carries of an error.
  void fail(const Json& id, const Error& error);

 protected:
  // Writes `bytes` in full, or as much as the destination takes; a failure is dropped,
  // since the host is the only channel there is to report it on. Called by one thread
  // at a time: under outLock, or by the one reply that streams while it streams.
  virtual void write(std::string_view bytes) = 0;

 private:
  friend class ReplyWriter;

  // Whether this thread may write now. REQUIRES: outLock held.
  void awaitNoStream(std::unique_lock<std::mutex>& hold);
  // Writes the held lines and lets others write again. REQUIRES: outLock held.
  void endStream();

  // Guards the writes and the streaming state below, and nothing else. Always the
  // innermost lock: holders take no other lock. Callers may hold their own lock while
  // writing (the mixer does).
  std::mutex outLock;
  // While a ReplyWriter streams, it alone writes, and other messages wait in
  // heldLines (each a whole line) until its line ends. Guarded by outLock.
  bool replyStreaming = false;
  std::vector<std::string> heldLines;
  std::condition_variable streamEnded;
};

// An Output onto a descriptor it does not own: standard output in the helper. Loops
// over short writes and gives up silently on a closed pipe or other error.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}

 protected:
  void write(std::string_view bytes) override;

 private:
  const int fd_;
};

// A success reply whose result is written piece by piece, for results too large to
// build as one value first. The text is kept in pieces of about a MiB, so it needs
// little more memory than its own length; send() writes it as one line, like
// Output::reply(). A reply whose whole length is known beforehand can go out while
// it is made instead (stream()), in memory of a piece or two whatever its length.
// `out` must outlive the writer.
class ReplyWriter {
 public:
  ReplyWriter(Output& out, const Json& id);  // {"id":<id>,"ok":true,"result":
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

  Output& out_;
  std::vector<std::string> pieces_;
  size_t size_ = 0;
  bool streaming_ = false;
  bool sent_ = false;
};

}  // namespace tolve

/*
 * Splits the written bytes into lines and queues the JSON objects among them for waiting tests.
 */
#include "fakes/fake_output.h"

#include <thread>

namespace tolve {

std::optional<Json> FakeOutput::reply(const Json& id, std::chrono::milliseconds timeout) {
  // Events carry no "ok", so they are passed over and stay queued for another take.
  return take([&](const Json& m) { return m.contains("ok") && m["id"] == id; }, timeout);
}

std::vector<Json> FakeOutput::rest(std::chrono::milliseconds settle) {
  // Sleeps before locking, since write needs the lock to add the stragglers.
  std::this_thread::sleep_for(settle);
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Json> out(messages_.begin(), messages_.end());
  messages_.clear();
  return out;
}

std::string FakeOutput::text() {
  std::lock_guard<std::mutex> hold(lock_);
  return text_;
}

void FakeOutput::write(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the new bytes are searched: a streamed reply of many MiB comes in many writes.
  size_t searched = text_.size();
  text_.append(bytes);
  // The step also runs on `continue`, so a line that is no message still moves lineStart_ past it.
  // Bytes after the last line feed wait for a later write.
  for (size_t nl; (nl = text_.find('\n', searched)) != std::string::npos; searched = lineStart_ = nl + 1) {
    Json parsed = Json::parse(std::string_view(text_).substr(lineStart_, nl - lineStart_), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    messages_.push_back(std::move(parsed));
    changed_.notify_all();
  }
}

}  // namespace tolve

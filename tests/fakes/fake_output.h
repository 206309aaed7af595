#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/output.h"

namespace tolve {

// An Output that keeps, in memory, every line written to it, so that tests assert on
// the exact lines the host would read; messages are taken as they come in, from any
// thread, waiting for those written later. Thread-safe.
class FakeOutput : public Output {
 public:
  // The first message not yet taken that `match` accepts, waiting up to `timeout`.
  // A line that is not a JSON object is never a message (but stays in text()).
  template <class Match>
  std::optional<Json> take(Match match, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::unique_lock<std::mutex> hold(lock_);
    std::optional<Json> found;
    changed_.wait_for(hold, timeout, [&] {
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (match(*it)) {
          found = std::move(*it);
          messages_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The reply to the request `id`.
  std::optional<Json> reply(const Json& id, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  // Every message not yet taken, after waiting `settle` for stragglers.
  std::vector<Json> rest(std::chrono::milliseconds settle = std::chrono::milliseconds(100));

  // Every byte written so far, taken or not.
  std::string text();

 protected:
  void write(std::string_view bytes) override;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;          // guarded by lock_
  size_t lineStart_ = 0;      // where text_'s unfinished line begins; guarded by lock_
  std::deque<Json> messages_;  // guarded by lock_
};

}  // namespace tolve

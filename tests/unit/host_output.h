#pragma once

// Standard output captured as the host sees it, for tests of the command handlers.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel/json.h"

namespace tolve {

// Points standard output at a pipe and collects the JSON lines written to it.
// Other lines (the test runner's own) are passed on to standard error.
class HostOutput {
 public:
  HostOutput() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_ = fds[0];
    reader_ = std::thread([this] { readLines(); });
  }

  ~HostOutput() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader ends
    ::close(saved_);
    reader_.join();
    ::close(read_);
  }

  // The first message not yet taken that `match` accepts, waiting up to `timeout`.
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

  std::optional<Json> reply(const Json& id, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return take([&](const Json& m) { return m.contains("ok") && m["id"] == id; }, timeout);
  }

  // Every message not yet taken, after waiting `settle` for stragglers.
  std::vector<Json> rest(std::chrono::milliseconds settle = std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(settle);
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Json> out(messages_.begin(), messages_.end());
    messages_.clear();
    return out;
  }

 private:
  void readLines() {
    std::string pending;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) {
      // Only the new bytes are searched: a reply of many MiB comes in many reads.
      size_t searched = pending.size();
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n', searched)) != std::string::npos; pending.erase(0, nl + 1), searched = 0) {
        std::string line = pending.substr(0, nl);
        Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
          std::fprintf(stderr, "%s\n", line.c_str());
          continue;
        }
        std::lock_guard<std::mutex> hold(lock_);
        messages_.push_back(std::move(parsed));
        changed_.notify_all();
      }
    }
  }

  int saved_ = -1;
  int read_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Json> messages_;  // guarded by lock_
};

}  // namespace tolve

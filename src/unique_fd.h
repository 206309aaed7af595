#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolve {

// Owns one descriptor and closes it when it goes, on every way out, a throw included.
// The one place in the helper that closes a descriptor. Not thread-safe: an owner
// shares it only with threads it joins before the UniqueFd goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (a negative one is "none", e.g. a failed open's result).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the one held, if any, and takes `fd`. A failing close is ignored: the
  // descriptor is gone either way, and callers that must know use close().
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes it now: 0, or the errno of a failing close (a write the kernel reports
  // only then, as on NFS or a full disk). Nothing is held afterwards either way.
  int close() {
    const int old = release();
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace tolve

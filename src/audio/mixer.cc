#include "audio/mixer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace tolve {
namespace {

// A lead of more than this many samples stops the leading source from waiting.
constexpr size_t kMaxLead = 8000;
// The file's name is checked after this many bytes (0.1 s of sound): often enough
// that a deleted recording is noticed at once, rarely enough to cost nothing.
constexpr int64_t kCheckBytes = 3200;

// The float as the shortest decimal that reads back to it, so 0.4f is sent as 0.4
// rather than as the digits of its widened double.
Json levelNumber(float level) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, level);
  if (ec != std::errc()) return Json(static_cast<double>(level));
  *end = '\0';
  return Json(std::strtod(text, nullptr));
}

}  // namespace

std::unique_ptr<Mixer> Mixer::open(const std::string& path, Error& error,
                                   EventSink sendEvent) {
  UniqueFd fd;
  // A NUL inside the path would make open() name another file.
  if (path.find('\0') == std::string::npos) {
    // Non-blocking only while opening: a FIFO without a reader fails instead of hanging.
    do {
      fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    } while (!fd && errno == EINTR);
    if (fd) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) fd.reset();
    }
  }
  if (!fd) {
    error = Error::tolve(1, "cannot open " + path);
    return nullptr;
  }
  return std::unique_ptr<Mixer>(new Mixer(std::move(fd), std::move(sendEvent)));
}

Mixer::Mixer(UniqueFd fd, EventSink sendEvent) : out_(std::move(fd)), sendEvent_(std::move(sendEvent)) {}

Mixer::~Mixer() = default;

void Mixer::push(std::span<const float> samples, bool system) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!out_) return;  // a late block after close()
  std::vector<float>& queue = system ? sys_ : mic_;
  queue.insert(queue.end(), samples.begin(), samples.end());
  (system ? sysSeen_ : micSeen_) = true;
  drain(false);
}

int64_t Mixer::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (out_) {
    drain(true);
    if (out_) checkLinked();
  }
  out_.reset();  // nothing is buffered in user space; a failing close changes nothing
  return bytes_;
}

int64_t Mixer::bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

int64_t Mixer::position(bool system) const {
  std::lock_guard<std::mutex> guard(lock_);
  return mixed_ + static_cast<int64_t>((system ? sys_ : mic_).size());
}

void Mixer::drain(bool flush) {
  const size_t s = sys_.size();
  const size_t m = mic_.size();
  size_t n = (sysSeen_ && micSeen_) ? std::min(s, m) : std::max(s, m);
  if (flush || (s > m && s - m > kMaxLead)) n = std::max(n, s);
  if (flush || (m > s && m - s > kMaxLead)) n = std::max(n, m);
  if (n == 0) return;

  pcm_.resize(2 * n);
  uint8_t* pcm = pcm_.data();
  float acc = levelAcc_;
  auto put = [&pcm, &acc](size_t i, float sum) {
    float v = sum * 0.9f;
    v = v < 1.0f ? std::max(v, -1.0f) : 1.0f;  // NaN fails the test and becomes 1
    const auto sample = static_cast<int16_t>(v * 32767.0f);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(pcm + 2 * i, &sample, 2);
    } else {
      const auto bits = static_cast<uint16_t>(sample);
      pcm[2 * i] = static_cast<uint8_t>(bits & 0xff);
      pcm[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    acc += v * v;
  };
  // One pass in three stretches: both sides present, then whichever side is longer
  // against silence (adding 0 changes no value that reaches the file or the meter).
  const float* sysData = sys_.data();
  const float* micData = mic_.data();
  const size_t paired = std::min({n, s, m});
  size_t i = 0;
  for (; i < paired; ++i) put(i, micData[i] + sysData[i]);
  for (; i < std::min(n, s); ++i) put(i, sysData[i]);
  for (; i < std::min(n, m); ++i) put(i, micData[i]);
  levelN_ += static_cast<int64_t>(n);
  levelAcc_ = acc;
  mixed_ += static_cast<int64_t>(n);
  sys_.erase(sys_.begin(), sys_.begin() + static_cast<ptrdiff_t>(std::min(s, n)));
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<ptrdiff_t>(std::min(m, n)));

  if (!writeFailed_) writePcm(2 * n);
  if (!out_) return;  // the file was deleted: the recording ended with it

  if (levelN_ > kLevelSamples) {
    const float level =
        std::min(4.0f * std::sqrt(levelAcc_ / static_cast<float>(levelN_)), 1.0f);
    levelAcc_ = 0;
    levelN_ = 0;
    Json event;
    event["event"] = "audio-level";
    event["level"] = levelNumber(level);
    sendEvent_(event);
  }
}

void Mixer::writePcm(size_t size) {
  size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t written = ::write(out_.get(), pcm_.data() + done, size - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      err = written < 0 ? errno : ENOSPC;  // no progress on a regular file: out of space
      break;
    }
  }
  bytes_ += static_cast<int64_t>(done);
  uncheckedBytes_ += static_cast<int64_t>(done);
  if (err == 0) {
    if (uncheckedBytes_ >= kCheckBytes) checkLinked();
    return;
  }

  writeFailed_ = true;
  // Drop half a sample left by a short write, so the file stays whole samples.
  if (bytes_ % 2 != 0 && ::ftruncate(out_.get(), bytes_ - 1) == 0) bytes_ -= 1;
  report(err);
}

void Mixer::checkLinked() {
  uncheckedBytes_ = 0;
  struct stat st {};
  if (::fstat(out_.get(), &st) != 0 || st.st_nlink > 0) return;
  out_.reset();
  bytes_ = 0;
  if (!writeFailed_) report(ENOENT);
  writeFailed_ = true;
}

void Mixer::report(int error) {
  Json event;
  event["event"] = "audio-error";
  event["error"] = Error::posix(error).message;
  sendEvent_(event);
}

}  // namespace tolve

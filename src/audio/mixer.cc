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

// Opens `path` for writing with `flags` added; none (errno set) when it cannot be.
UniqueFd openForWriting(const std::string& path, int flags) {
  UniqueFd fd;
  // A NUL inside the path would make open() name another file.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return fd;
  }
  // Non-blocking only while opening: a FIFO without a reader fails instead of hanging.
  do {
    fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | flags, 0666));
  } while (!fd && errno == EINTR);
  if (fd) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) {
      fd.reset();
      errno = EIO;
    }
  }
  return fd;
}

bool sameFile(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Writes `size` bytes, retrying short writes; `done` counts what was written.
// Returns 0, or the errno that stopped it (ENOSPC when a write made no progress).
int writeAll(int fd, const uint8_t* data, size_t size, size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd, data + done, size - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return written < 0 ? errno : ENOSPC;  // no progress on a regular file: out of space
    }
  }
  return 0;
}

// Clips `v` to [-1, 1] (NaN fails the test and becomes 1), stores v × 32767
// truncated as a little-endian 16-bit sample at `at`, and returns the clipped v.
inline float store(float v, uint8_t* at) {
  v = v < 1.0f ? std::max(v, -1.0f) : 1.0f;
  const auto sample = static_cast<int16_t>(v * 32767.0f);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &sample, 2);
  } else {
    const auto bits = static_cast<uint16_t>(sample);
    at[0] = static_cast<uint8_t>(bits & 0xff);
    at[1] = static_cast<uint8_t>(bits >> 8);
  }
  return v;
}

// The float as the shortest decimal that reads back to it, so 0.4f is sent as 0.4
// rather than as the digits of its widened double. (from_chars rounds as strtod
// does, without its locale and its long arithmetic.)
Json levelNumber(float level) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, level);
  double value = static_cast<double>(level);
  if (ec == std::errc()) std::from_chars(text, end, value);
  return Json(value);
}

}  // namespace

std::unique_ptr<Mixer> Mixer::open(const std::string& path, Error& error,
                                   EventSink sendEvent) {
  UniqueFd fd = openForWriting(path, O_CREAT | O_TRUNC);
  if (!fd) {
    error = Error::tolve(1, "cannot open " + path);
    return nullptr;
  }
  return std::unique_ptr<Mixer>(new Mixer(std::move(fd), std::move(sendEvent)));
}

std::unique_ptr<Mixer> Mixer::open(const std::string& path, Options options, Error& error,
                                   EventSink sendEvent) {
  std::vector<std::string> paths = {path};
  for (const std::optional<std::string>& track : {options.systemPath, options.micPath}) {
    if (!track) continue;
    if (std::find(paths.begin(), paths.end(), *track) != paths.end()) {
      error = Error::tolve(1, "cannot open " + *track);
      return nullptr;
    }
    paths.push_back(*track);
  }
  std::unique_ptr<Mixer> mixer = open(path, error, std::move(sendEvent));
  if (!mixer) return nullptr;

  // Tracks are opened without truncating, so that a start refused here leaves
  // a file that was there as it was; they are emptied once all are open.
  std::vector<int> opened = {mixer->out_.get()};
  std::optional<Track>* slots[] = {&mixer->sysTrack_, &mixer->micTrack_};
  const std::optional<std::string>* wanted[] = {&options.systemPath, &options.micPath};
  for (size_t k = 0; k < 2; ++k) {
    if (!*wanted[k]) continue;
    Track track;
    track.path = **wanted[k];
    track.fd = openForWriting(track.path, O_CREAT | O_EXCL);
    track.created = track.fd.valid();
    if (!track.fd && errno == EEXIST) track.fd = openForWriting(track.path, 0);
    const bool same = track.fd && std::any_of(opened.begin(), opened.end(), [&](int other) {
                        return sameFile(track.fd.get(), other);
                      });
    if (!track.fd || same) {
      track.fd.reset();
      if (track.created) ::unlink(track.path.c_str());
      mixer->discardTracks();
      error = Error::tolve(1, "cannot open " + track.path);
      return nullptr;
    }
    opened.push_back(track.fd.get());
    slots[k]->emplace(std::move(track));
  }
  for (std::optional<Track>* slot : slots) {
    // A FIFO or a device cannot be truncated and needs not be.
    if (*slot && !(*slot)->created) (void)::ftruncate((*slot)->fd.get(), 0);
  }
  mixer->canceller_ = std::move(options.canceller);
  if (mixer->canceller_) mixer->dropOut_ = mixer->canceller_->delay();
  return mixer;
}

Mixer::Mixer(UniqueFd fd, EventSink sendEvent) : out_(std::move(fd)), sendEvent_(std::move(sendEvent)) {
  levelEvent_["event"] = "audio-level";
  levelEvent_["level"] = 0.0;
}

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
  for (std::optional<Track>* track : {&sysTrack_, &micTrack_}) {
    if (*track) (*track)->fd.reset();
  }
  return bytes_;
}

void Mixer::discardTracks() {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::optional<Track>* track : {&sysTrack_, &micTrack_}) {
    if (!*track) continue;
    (*track)->fd.reset();
    if ((*track)->created) ::unlink((*track)->path.c_str());
    track->reset();
  }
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
  if (sysTrack_ || micTrack_ || canceller_) {
    drainSeparately(n, flush);
    return;
  }
  if (n == 0) return;

  pcm_.resize(2 * n);
  uint8_t* pcm = pcm_.data();
  float acc = levelAcc_;
  auto put = [&pcm, &acc](size_t i, float sum) {
    const float v = store(sum * 0.9f, pcm + 2 * i);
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
  sendLevel();
}

void Mixer::drainSeparately(size_t n, bool flush) {
  const size_t s = std::min(sys_.size(), n);
  const size_t m = std::min(mic_.size(), n);
  // The n decided positions, silence where a source has no sample.
  sysScratch_.assign(n, 0.0f);
  micScratch_.assign(n, 0.0f);
  std::copy_n(sys_.begin(), s, sysScratch_.begin());
  std::copy_n(mic_.begin(), m, micScratch_.begin());
  sys_.erase(sys_.begin(), sys_.begin() + static_cast<ptrdiff_t>(s));
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<ptrdiff_t>(m));
  mixed_ += static_cast<int64_t>(n);
  if (!canceller_) {
    if (n > 0) emit(sysScratch_.data(), micScratch_.data(), n);
    return;
  }

  pendingSys_.insert(pendingSys_.end(), sysScratch_.begin(), sysScratch_.end());
  pendingMicHere_.insert(pendingMicHere_.end(), m, 1);
  pendingMicHere_.insert(pendingMicHere_.end(), n - m, 0);
  frameSys_.insert(frameSys_.end(), sysScratch_.begin(), sysScratch_.end());
  frameMic_.insert(frameMic_.end(), micScratch_.begin(), micScratch_.end());
  const size_t frame = canceller_->frameSize();
  auto run = [&] {
    size_t at = 0;
    for (; at + frame <= frameSys_.size(); at += frame) {
      float* mic = frameMic_.data() + at;
      canceller_->process(frameSys_.data() + at, mic, mic);
      const size_t dropped = std::min(dropOut_, frame);
      dropOut_ -= dropped;
      cleaned_.insert(cleaned_.end(), mic + dropped, mic + frame);
    }
    frameSys_.erase(frameSys_.begin(), frameSys_.begin() + static_cast<ptrdiff_t>(at));
    frameMic_.erase(frameMic_.begin(), frameMic_.begin() + static_cast<ptrdiff_t>(at));
  };
  run();
  // At close the last frames are completed with silence until every decided
  // position has come out of the canceller.
  while (flush && cleaned_.size() < pendingSys_.size()) {
    const size_t fill = frame - frameSys_.size() % frame;
    frameSys_.insert(frameSys_.end(), fill, 0.0f);
    frameMic_.insert(frameMic_.end(), fill, 0.0f);
    run();
  }
  // Written a frame and the canceller's delay behind what is decided, always
  // the same distance, so each drain writes as much as it decided: a drain of
  // just over one level event's worth still sends one.
  const size_t behind = frame + canceller_->delay();
  const size_t due = flush ? pendingSys_.size()
                           : (pendingSys_.size() > behind ? pendingSys_.size() - behind : 0);
  const size_t ready = std::min(due, cleaned_.size());
  if (ready == 0) return;
  // Where the microphone had no sample the mix has silence for it, whatever the
  // canceller made of its echo estimate.
  for (size_t i = 0; i < ready; ++i) {
    if (!pendingMicHere_[i]) cleaned_[i] = 0.0f;
  }
  emit(pendingSys_.data(), cleaned_.data(), ready);
  pendingSys_.erase(pendingSys_.begin(), pendingSys_.begin() + static_cast<ptrdiff_t>(ready));
  pendingMicHere_.erase(pendingMicHere_.begin(),
                        pendingMicHere_.begin() + static_cast<ptrdiff_t>(ready));
  cleaned_.erase(cleaned_.begin(), cleaned_.begin() + static_cast<ptrdiff_t>(ready));
}

void Mixer::emit(const float* sys, const float* mic, size_t count) {
  pcm_.resize(2 * count);
  float acc = levelAcc_;
  for (size_t i = 0; i < count; ++i) {
    const float v = store((mic[i] + sys[i]) * 0.9f, pcm_.data() + 2 * i);
    acc += v * v;
  }
  levelN_ += static_cast<int64_t>(count);
  levelAcc_ = acc;
  if (!writeFailed_) writePcm(2 * count);
  if (sysTrack_) writeTrack(*sysTrack_, sys, count);
  if (micTrack_) writeTrack(*micTrack_, mic, count);
  if (!out_) return;  // the file was deleted: the recording ended with it
  sendLevel();
}

void Mixer::writeTrack(Track& track, const float* samples, size_t count) {
  if (track.failed || !track.fd) return;
  trackPcm_.resize(2 * count);
  for (size_t i = 0; i < count; ++i) store(samples[i], trackPcm_.data() + 2 * i);
  size_t done = 0;
  const int err = writeAll(track.fd.get(), trackPcm_.data(), trackPcm_.size(), done);
  track.bytes += static_cast<int64_t>(done);
  if (err == 0) return;
  track.failed = true;
  if (track.bytes % 2 != 0 && ::ftruncate(track.fd.get(), track.bytes - 1) == 0) track.bytes -= 1;
  report(err);
}

void Mixer::sendLevel() {
  if (levelN_ <= kLevelSamples) return;
  const float level = std::min(4.0f * std::sqrt(levelAcc_ / static_cast<float>(levelN_)), 1.0f);
  levelAcc_ = 0;
  levelN_ = 0;
  if (!sendLine_) {
    levelEvent_["level"] = levelNumber(level);
    sendEvent_(levelEvent_);
    return;
  }
  levelText_.clear();
  levelText_.raw(R"({"event":"audio-level","level":)");
  levelText_.value(levelNumber(level));
  levelText_.raw("}\n");
  sendLine_(levelText_.view());
}

void Mixer::sendLevelsAsText(LineSink sendLine) {
  std::lock_guard<std::mutex> guard(lock_);
  sendLine_ = std::move(sendLine);
}

void Mixer::writePcm(size_t size) {
  size_t done = 0;
  const int err = writeAll(out_.get(), pcm_.data(), size, done);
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

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "channel/json.h"
#include "error.h"
#include "unique_fd.h"

namespace tolve {

// Pairs system and microphone samples (16 kHz mono float), mixes them and appends
// them to the recording file as 16-bit little-endian PCM, sending "audio-level"
// events as it goes. Thread-safe: push and close may be called from any thread.
// Lock order: the mixer's lock, then outLock (inside the event sink).
//
// A failing file write (a full disk, say) is reported once as
// {"event": "audio-error", "error": <the system's error text>}. From then on the
// file is left as it is, a prefix of the recording in whole samples with no gap in
// it; mixing and level events go on, but no more samples are written. `bytes`
// counts only bytes that reached the file, so it always equals the file's length.
//
// A file deleted while it is written (about every 0.1 s of sound, and at close,
// the mixer checks that the file still has a name) is reported once the same way,
// with the text for ENOENT. Nobody can reach what is written from then on, so the
// mixer ends the recording there: it closes the file, which frees its space, takes
// no more samples and sends no more level events, and `bytes` is 0 from then on,
// as no file holds any of the recording.
class Mixer {
 public:
  using EventSink = std::function<void(const Json&)>;

  // A level event is due once a drain has written more than this many samples
  // since the last one (0.1 s), at most one per drain.
  static constexpr int64_t kLevelSamples = 1600;

  // Creates `path` empty (replacing any file) and opens it for writing. On failure
  // returns null and sets `error` to {"tolve", 1, "cannot open " + path}.
  // `sendEvent` receives level events (and at most one "audio-error" when a write
  // to the file fails).
  static std::unique_ptr<Mixer> open(const std::string& path, Error& error, EventSink sendEvent);

  ~Mixer();  // closes the file if close() was not called

  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // One converted block from a source; an empty block still marks the source seen.
  // After close() a push is dropped.
  void push(std::span<const float> samples, bool system);

  // Writes everything pending, closes the file, returns the bytes written in total.
  // A second call writes nothing and returns the same count.
  int64_t close();

  int64_t bytes() const;

  // The position, in samples from the start of the recording, that the next
  // sample pushed for the source will take when it is mixed.
  int64_t position(bool system) const;

 private:
  Mixer(UniqueFd fd, EventSink sendEvent);

  // REQUIRES: lock_ held.
  void drain(bool flush);
  // Appends the first `size` bytes of pcm_ to the file, or reports why it cannot.
  // REQUIRES: lock_ held.
  void writePcm(size_t size);
  // Ends the recording when its file has lost its last name. REQUIRES: lock_ held.
  void checkLinked();
  void report(int error);  // one "audio-error" with the system's text for `error`

  std::vector<float> sys_;  // system samples not yet written
  std::vector<float> mic_;  // microphone samples not yet written
  bool sysSeen_ = false;    // a system block arrived, even an empty one; never reset
  bool micSeen_ = false;
  mutable std::mutex lock_;  // guards every field, and all writes to the file
  UniqueFd out_;             // the recording file; none once closed
  int64_t bytes_ = 0;        // bytes the file holds
  int64_t mixed_ = 0;        // samples mixed so far, written or not
  float levelAcc_ = 0;       // sum of squared mixed values since the last level event
  int64_t levelN_ = 0;       // samples summed in levelAcc_

  const EventSink sendEvent_;
  bool writeFailed_ = false;  // a write failed: the file takes no more samples
  int64_t uncheckedBytes_ = 0;  // written since the file's name was last checked
  std::vector<uint8_t> pcm_;  // scratch block of little-endian samples for one drain
};

}  // namespace tolve

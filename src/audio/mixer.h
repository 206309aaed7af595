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

namespace tolve {

// Pairs system and microphone samples (16 kHz mono float), mixes them and appends
// them to the recording file as 16-bit little-endian PCM, sending "audio-level"
// events as it goes. Thread-safe: push and close may be called from any thread.
// Lock order: the mixer's lock, then outLock (inside the event sink).
class Mixer {
 public:
  using EventSink = std::function<void(const Json&)>;

  // Creates `path` empty (replacing any file) and opens it for writing. On failure
  // returns null and sets `error` to {"tolve", 1, "cannot open " + path}.
  // `sendEvent` receives level events (and at most one "audio-error" when a write
  // to the file fails); the default writes them to the host.
  static std::unique_ptr<Mixer> open(const std::string& path, Error& error,
                                     EventSink sendEvent = nullptr);

  ~Mixer();  // closes the file if close() was not called

  // One converted block from a source; an empty block still marks the source seen.
  // After close() a push is dropped.
  void push(std::span<const float> samples, bool system);

  // Writes everything pending, closes the file, returns the bytes written in total.
  // A second call writes nothing and returns the same count.
  int64_t close();

  int64_t bytes() const;
  // ... the rest is the implementer's.
};

}  // namespace tolve

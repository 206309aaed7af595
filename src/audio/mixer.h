#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/echo_canceller.h"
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
//
// Tracks and echo cancellation (opt-in, see Options): each source can also be
// written alone to a track file, with the mix: the same positions and count,
// silence where the mix has silence for it, each sample clipped and scaled as
// the mix's are but without the mix's gain. A canceller cleans the microphone
// of the system sound's echo before it is mixed and written; it works on whole
// frames, so the mix and the tracks are written a frame plus the canceller's
// own delay later than without it (the positions stay the same), and close
// writes them all. A track whose write fails is reported like the
// recording file, once, and the rest goes on.
class Mixer {
 public:
  using EventSink = std::function<void(const Json&)>;
  // Receives one event's JSON text with its line feed (Output::sendLine).
  using LineSink = std::function<void(std::string_view)>;

  struct Options {
    std::optional<std::string> systemPath;  // the system sound alone
    std::optional<std::string> micPath;     // the (cleaned) microphone alone
    std::unique_ptr<EchoCanceller> canceller;  // null: the microphone as it is
  };

  // A level event is due once a drain has written more than this many samples
  // since the last one (0.1 s), at most one per drain.
  static constexpr int64_t kLevelSamples = 1600;

  // Creates `path` empty (replacing any file) and opens it for writing. On failure
  // returns null and sets `error` to {"tolve", 1, "cannot open " + path}.
  // `sendEvent` receives level events (and at most one "audio-error" when a write
  // to the file fails).
  static std::unique_ptr<Mixer> open(const std::string& path, Error& error, EventSink sendEvent);

  // The same with tracks and a canceller. Paths that repeat one before them
  // (the same text, or the same file by another name) are refused with
  // {"tolve", 1, "cannot open " + the repeated path} before anything is opened
  // (for the same file, before any track is truncated). A track that cannot be
  // opened fails the same way: the recording file is then left empty, the
  // tracks created here are removed, a track file that existed is left as it was.
  static std::unique_ptr<Mixer> open(const std::string& path, Options options, Error& error,
                                     EventSink sendEvent);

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

  // For a start that failed after the mixer was made: closes the tracks and
  // removes the track files that open() created (those that existed stay).
  void discardTracks();

  // From now on level events go to `sendLine` as the text that serialize()
  // makes of them, ten a second without building a Json value each time.
  // REQUIRES: before the first push.
  void sendLevelsAsText(LineSink sendLine);

  // The position, in samples from the start of the recording, that the next
  // sample pushed for the source will take when it is mixed.
  int64_t position(bool system) const;

 private:
  // One source's own file.
  struct Track {
    std::string path;
    UniqueFd fd;
    int64_t bytes = 0;     // bytes the file holds
    bool created = false;  // open() made the file
    bool failed = false;   // a write failed: the file takes no more samples
  };

  Mixer(UniqueFd fd, EventSink sendEvent);

  // REQUIRES: lock_ held.
  void drain(bool flush);
  // drain() with tracks or a canceller, `n` samples decided. REQUIRES: lock_ held.
  void drainSeparately(size_t n, bool flush);
  // Mixes and writes `count` samples (absent sources are 0 in `sys` and `mic`).
  // REQUIRES: lock_ held.
  void emit(const float* sys, const float* mic, size_t count);
  void writeTrack(Track& track, const float* samples, size_t count);  // REQUIRES: lock_ held
  // Sends a level event when one is due. REQUIRES: lock_ held.
  void sendLevel();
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
  // The level event, made once (ten a second): each sends it with its own level.
  Json levelEvent_;
  LineSink sendLine_;   // when set, level events go here as text
  JsonText levelText_;  // the text of the last one, its room kept
  bool writeFailed_ = false;  // a write failed: the file takes no more samples
  int64_t uncheckedBytes_ = 0;  // written since the file's name was last checked
  std::vector<uint8_t> pcm_;  // scratch block of little-endian samples for one drain

  std::optional<Track> sysTrack_, micTrack_;
  std::unique_ptr<EchoCanceller> canceller_;
  // Decided positions on their way through the canceller: the system sound and
  // whether the microphone had a sample there, in order; the canceller's input
  // short of a frame; its output not yet written, once the first delay()
  // samples (which stand for no input) are dropped.
  std::vector<float> pendingSys_;
  std::vector<uint8_t> pendingMicHere_;
  std::vector<float> frameSys_, frameMic_;
  std::vector<float> cleaned_;
  size_t dropOut_ = 0;
  std::vector<float> sysScratch_, micScratch_;  // one drain's decided positions
  std::vector<uint8_t> trackPcm_;               // one track's samples for one drain
};

}  // namespace tolve

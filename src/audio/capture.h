#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture_service.h"
#include "audio/converter.h"
#include "audio/echo_canceller.h"
#include "audio/mixer.h"
#include "audio/timeline.h"
#include "error.h"

namespace tolve {

// What a host may ask for beyond the recording file (see Mixer::Options).
struct CleanSpeech {
  bool echoCancel = false;  // only when both sources are recorded
  std::optional<std::string> systemPath;
  std::optional<std::string> micPath;
};

// One recording: owns its stream, the two sources' converters and the mixer
// that writes the recording file, and is the stream's output.
//
// Each source's samples pass its timeline (timeline.h), which places them where
// the steady clock puts them; buffers without a time stamp follow each other.
//
// A source's converted samples go to the mixer at once until its first samples
// are in (so a recording has them soon after it starts), then in blocks of just
// over one level event's worth that end at the same positions in the recording
// for both sources: each block pair is one file write and one level event,
// about ten of each a second however the service splits the sound into
// buffers. A source goes at most one block beyond the other, so a buffer
// completes at most one block pair, unless it is behind (holds four blocks: a
// late packet): then it goes up to four blocks beyond, so that both catch up.
// A source that holds about a second (the other source has stalled) goes on
// alone: the mixer's rule for a lead then decides. What is left over waits
// for the next buffer, or for stop, which pushes it, by turns, before the
// mixer closes.
class Capture : public CaptureStreamOutput {
 public:
  // Now on the steady clock, in nanoseconds.
  using Clock = std::function<int64_t()>;

  // `service`, `converters` and `cancellers` (may be null: no echo
  // cancellation) must outlive the capture. `sendEvent` receives "audio-error"
  // and the mixer's events (AudioCommands: its Output), from any thread. `clock`
  // tells the time that the recording's position 0 stands for when the start
  // opens the file (default: the steady clock). `sendLine`, when set, takes
  // the level events as text instead (Mixer::sendLevelsAsText).
  Capture(CaptureService& service, PlatformConverterFactory& converters,
          Mixer::EventSink sendEvent, Clock clock = nullptr,
          EchoCancellerFactory* cancellers = nullptr, Mixer::LineSink sendLine = nullptr);
  ~Capture() override;

  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Opens the recording file at `path` and starts capturing the chosen sources.
  // Blocks until the stream runs or fails: call it on a task thread, once.
  // Returns the error whose message the host is told: "no display",
  // "cannot open <path>", or the service's own. A stop that comes first or
  // meanwhile wins: the file is closed by it, and whatever stream this start
  // brings up is ended here before it returns (without error). A start that
  // fails once the files are open removes the track files it created.
  std::optional<Error> start(const std::string& path, bool mic, bool system,
                             const CleanSpeech& speech = {});

  // Stops the stream, pushes what the sources hold, writes what is pending and
  // closes the file. Blocks; any thread, any number of times, also while `start`
  // runs. Returns the file's byte count, or 0 when no file was opened.
  int64_t stop();

  // Stream callbacks: a buffer on its source's thread, the service's stop notice.
  void didOutput(const SampleBuffer& buffer, CaptureSource source) override;
  void didStopWithError(const Error& error) override;

 private:
  // One source's converter and what it converted but has not pushed yet.
  struct Source {
    explicit Source(PlatformConverterFactory& converters) : conv(converters) {}

    // Guards the rest: the converter, which only the source's own thread uses,
    // converts into `held`. Taken before the mixer's lock; held while pushing,
    // so the source's blocks reach the mixer in order.
    std::mutex lock;
    Converter conv;
    // Made by start before the callbacks can see the mixer.
    std::unique_ptr<Timeline> timeline;
    std::vector<float> block;  // one buffer's converted samples
    std::vector<float> held;   // placed, not pushed yet; about a second at most
    bool flowing = false;      // samples were pushed: from now on, whole blocks
  };

  // Pushes what `source` holds by the rule above. REQUIRES: source.lock held.
  void push(Mixer& mixer, Source& source, bool system);
  void sendEvent(const Json& event);

  CaptureService& service_;
  PlatformConverterFactory& converters_;
  EchoCancellerFactory* const cancellers_;
  const Mixer::EventSink sendEvent_;
  const Mixer::LineSink sendLine_;
  const Clock clock_;

  std::mutex lock_;  // guards stream_, stopped_ and mixerOwner_
  std::unique_ptr<CaptureStream> stream_;  // set once capturing, until stop
  bool stopped_ = false;                   // stop was called
  std::unique_ptr<Mixer> mixerOwner_;      // set once by start, kept to the end
  // The callbacks' view of mixerOwner_, read without the lock. Stored before any
  // stream exists; the mixer itself drops pushes once closed.
  std::atomic<Mixer*> mixer_{nullptr};

  Source sys_;
  Source mic_;
};

}  // namespace tolve

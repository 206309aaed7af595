#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sample_buffer.h"
#include "error.h"

namespace tolve {

// The two things a recording can capture.
enum class CaptureSource { system, mic };

// What the capture service offers to record from. A display stands for the
// device whose output is "the computer's own sound".
struct ShareableContent {
  std::vector<std::string> displays;
};

// The settings a stream is made with; everything else is the service's choice.
struct StreamConfiguration {
  bool capturesAudio = false;      // record `display`'s sound
  bool captureMicrophone = false;  // record the default microphone
  double sampleRate = 48000;       // asked for; buffers carry what the service gives
  uint32_t channelCount = 1;
};

// Receives what a stream produces. The stream calls `didOutput` for one source
// at a time on that source's own thread, named "sys" or "mic"; the two threads
// may run at the same time. `didStopWithError` comes at most once per stream, on
// a thread of the service's choosing, and never after `stop` was called.
class CaptureStreamOutput {
 public:
  virtual ~CaptureStreamOutput() = default;
  virtual void didOutput(const SampleBuffer& buffer, CaptureSource source) = 0;
  virtual void didStopWithError(const Error& error) = 0;
};

// One capture of a display's sound and/or the microphone. Destroying a stream
// ends it if it runs and returns only when no callback is running or will run.
class CaptureStream {
 public:
  using Completion = std::function<void(std::optional<Error>)>;

  virtual ~CaptureStream() = default;

  // Registers the output for `source`. Call before `start`; a source without an
  // output is not captured. Returns the service's error when it refuses.
  virtual std::optional<Error> addOutput(CaptureSource source) = 0;

  // Starts capturing. `done` runs exactly once, on any thread (possibly before
  // `start` returns), with no error once every registered source delivers, or with
  // the service's error. The service never lets it wait for ever.
  virtual void start(Completion done) = 0;

  // Stops capturing. `done` runs exactly once, as for `start`; when it runs, no
  // output callback is running or will run. Harmless on a stream that never
  // started, that failed, or that was already stopped.
  virtual void stop(Completion done) = 0;
};

// The platform's capture service. Thread-safe; every call may block for a
// bounded time (connecting to the service).
class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // What can be recorded, or the service's error.
  virtual std::optional<ShareableContent> shareableContent(Error& error) = 0;

  // A stream over `display` that delivers to `output`, which must outlive the
  // stream. Never null.
  virtual std::unique_ptr<CaptureStream> makeStream(const std::string& display,
                                                    const StreamConfiguration& config,
                                                    CaptureStreamOutput& output) = 0;

  // Whether this process may capture; never asks the user.
  virtual bool preflightAccess() = 0;
  // Whether this process may capture, asking the user if the platform does that.
  virtual bool requestAccess() = 0;
};

}  // namespace tolve

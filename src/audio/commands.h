#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture_service.h"
#include "audio/echo_canceller.h"
#include "audio/platform_converter.h"
#include "channel/json.h"
#include "channel/loop.h"
#include "channel/output.h"

namespace tolve {

// The platform pieces every recording is built from, or the reason there are none.
// Without `cancellers`, "echoCancel" records the microphone as it is.
struct AudioPlatform {
  CaptureService* service = nullptr;
  PlatformConverterFactory* converters = nullptr;
  EchoCancellerFactory* cancellers = nullptr;  // may be null
  Error error;  // why they could not be had, when they are null
};

// The "audio." commands: the recording slot, the tasks that start and stop
// recordings, and their replies and events on `out`. `out` and the platform's pieces
// must outlive the object; the destructor waits for the tasks it started.
class AudioCommands : public AudioHandler {
 public:
  // Pieces that are there now.
  AudioCommands(Output& out, CaptureService& service, PlatformConverterFactory& converters,
                EchoCancellerFactory* cancellers = nullptr);
  // Pieces that may still be loading: the first audio command calls `awaitPlatform`
  // (once) and waits for its answer.
  AudioCommands(Output& out, std::function<AudioPlatform()> awaitPlatform);
  ~AudioCommands() override;

  AudioCommands(const AudioCommands&) = delete;
  AudioCommands& operator=(const AudioCommands&) = delete;

  // Answers every "audio." command; other names get "unknown command ".
  void handleAudio(const Json& id, const std::string& cmd, const Json& request) override;

  // End of standard input: stops the recording held, if any, and waits for stops
  // already under way (no reply for the held one). Called on the request loop's
  // thread, once, after its last command.
  void finish();

 private:
  class Session;

  bool audioAvailable(const Json& id);
  void startRecording(const Json& id, const Json& request);
  void stopRecording(const Json& id);
  // A task thread is done with the object. REQUIRES: the thread holds no session.
  void taskEnded(bool stop);

  Output& out;

  // Set at construction; settled by the first audio command, on the loop's thread,
  // and read only there.
  std::function<AudioPlatform()> awaitPlatform;
  std::optional<AudioPlatform> platform;
  CaptureService* service = nullptr;               // platform's, once settled
  PlatformConverterFactory* converters = nullptr;  // platform's, once settled
  EchoCancellerFactory* cancellers = nullptr;      // platform's, once settled; may stay null

  // The recording in progress. Filled and emptied on the loop's thread, emptied by
  // a failed start on its task thread.
  std::mutex captureLock;
  std::shared_ptr<Session> capture;  // guarded by captureLock

  // Task threads that have not ended: stops that have not replied yet, which
  // finish() waits for so that their files are complete and their replies written,
  // and starts, which only the destructor waits for.
  std::mutex stopsLock;
  std::condition_variable stopsDone;
  int runningStops = 0;   // guarded by stopsLock
  int runningStarts = 0;  // guarded by stopsLock
};

}  // namespace tolve

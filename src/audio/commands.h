#pragma once

#include <functional>
#include <string>

#include "audio/capture_service.h"
#include "audio/echo_canceller.h"
#include "audio/platform_converter.h"
#include "channel/json.h"

namespace tolve {

// The platform pieces every recording is built from. Called once by main before
// the request loop starts; all must live until the process ends. Without
// `cancellers`, "echoCancel" records the microphone as it is.
void useAudioPlatform(CaptureService& service, PlatformConverterFactory& converters,
                      EchoCancellerFactory* cancellers = nullptr);

// The same pieces, or the reason there are none.
struct AudioPlatform {
  CaptureService* service = nullptr;
  PlatformConverterFactory* converters = nullptr;
  EchoCancellerFactory* cancellers = nullptr;  // may be null
  std::string error;  // why they could not be had, when they are null
};

// As above, for pieces that may still be loading: the first audio command calls
// `await` (once) and waits for its answer.
void useAudioPlatform(std::function<AudioPlatform()> await);

// Answers every "audio." command. Runs on the request loop's thread.
void handleAudio(const Json& id, const std::string& cmd, const Json& request);

// End of standard input: stops the recording held, if any, and waits for stops
// already under way (no reply for the held one), then exits with status 0.
// Called on the request loop's thread.
[[noreturn]] void finishAtEndOfInput();

}  // namespace tolve

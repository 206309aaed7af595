#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "audio/capture_service.h"

namespace tolve {

// The capture service on a PulseAudio (or PipeWire pulse) sound server. The
// "display" is the default sink: system sound is recorded from its monitor, the
// microphone from the default source. Each source has its own connection whose
// event thread, named "sys" or "mic", delivers that source's buffers.
class PulseCaptureService : public CaptureService {
 public:
  struct Options {
    std::string server;  // empty: libpulse's default discovery
    std::chrono::milliseconds connectTimeout{5000};  // connecting, and each query
    std::chrono::milliseconds readyTimeout{5000};    // a record stream becoming ready
    std::chrono::milliseconds probeTimeout{2000};    // the access probes
    // How much sound each delivery carries. Short enough for the first samples
    // and a lively level meter; 20 ms costs over 1% of a core in wake-ups alone.
    std::chrono::milliseconds fragment{50};
  };

  PulseCaptureService();
  explicit PulseCaptureService(Options options);

  std::optional<ShareableContent> shareableContent(Error& error) override;
  std::unique_ptr<CaptureStream> makeStream(const std::string& display,
                                            const StreamConfiguration& config,
                                            CaptureStreamOutput& output) override;
  // Both: whether a connection to the server succeeds within the probe timeout.
  bool preflightAccess() override;
  bool requestAccess() override;

 private:
  const Options options_;
};

}  // namespace tolve

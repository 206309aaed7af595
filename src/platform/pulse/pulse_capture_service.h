#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "audio/capture_service.h"

namespace tolve {

// The capture service on a PulseAudio (or PipeWire pulse) sound server. The
// "display" is the default sink when the content was read. A stream records, at
// each moment, the monitor of the server's current default sink for system sound
// and the current default source for the microphone (never a monitor): it follows
// the user's devices (source_capture.h). Each source has its own connection whose
// event thread, named "sys" or "mic", delivers that source's buffers.
class PulseCaptureService : public CaptureService {
 public:
  struct Options {
    std::string server;  // empty: libpulse's default discovery
    std::chrono::milliseconds connectTimeout{5000};  // connecting, and each query
    std::chrono::milliseconds readyTimeout{5000};    // a record stream becoming ready
    std::chrono::milliseconds probeTimeout{2000};    // the access probes
    // How much sound the server gathers per packet until the first samples
    // arrive: short, so that a recording has them soon after it starts.
    std::chrono::milliseconds firstFragment{20};
    // How much sound goes out as it arrives before pacing starts: enough for
    // the resampler's first output.
    std::chrono::milliseconds warmUp{120};
    // Then a source's thread wakes at most once per period and hands on what it
    // took in as one buffer. Every wake-up costs a context switch and system
    // calls before any sound is handled, and a cold cache; a level meter that
    // moves about ten times a second needs a wake-up about as often.
    std::chrono::milliseconds period{105};
    // With both sources their threads take turns instead: each wakes once per
    // two turns, the other one turn later. The capture pairs the two sources'
    // sound in blocks of a little over 0.1 s and, while the two are in step,
    // lets a source run at most one block ahead (capture.h), so each wake-up
    // completes one block pair: one level event, ten a second evenly, from half
    // the wake-ups.
    std::chrono::milliseconds turn{100};
    // And the server is asked for packets of this length. A server that honours
    // it (PipeWire) then sends one or two packets per wake-up; a little shorter
    // than the period, so the packet is there when the thread wakes, rather than
    // the thread waking twice, once for the period and once for the packet.
    // PulseAudio sends whatever blocks its devices render, whatever the length asked.
    std::chrono::milliseconds fragment{100};
    // A change of the server's devices comes as a burst of events (a sink leaves,
    // its monitor leaves, the default moves), each a millisecond or two apart on
    // both servers, and the server's answers are not yet consistent inside one
    // (PipeWire names "@DEFAULT_SINK@" the default for a moment). A source looks
    // for its device again once no change came for `settle`, and at the latest
    // `settleAtMost` after the first change, however long the burst goes on.
    std::chrono::milliseconds settle{100};
    std::chrono::milliseconds settleAtMost{500};
    // A buffer's time is the least late of the timing reports over this much
    // of the stream.
    std::chrono::milliseconds stampWindow{10000};
    // A source without a stream that delivers sends a gap notice this often.
    std::chrono::milliseconds gapInterval{50};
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

#include "platform/echo/webrtc_echo_canceller.h"

// webrtc::Config finds an option by the address of a static in an inline
// template: the copies made here must be the library's own (default
// visibility), or the library never sees the options set here.
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#pragma GCC visibility pop

#include <memory>
#include <vector>

#include "platform/echo/echo_delay.h"

namespace tolve {
namespace {

constexpr int kRate = 16000;
// How far from the delay it was told the canceller's own search finds the echo,
// less a margin (measured: told 100 ms, it finds up to 166 ms, not 168).
// Earlier, the synthetic echo said 10 ms, but in the e2e scene an echo 25 ms
// late, told 100, stayed at 14 to 25 dB removed where told 60 it removed 136.
constexpr int kReachLaterMs = 50;
constexpr int kReachEarlierMs = 40;

// A webrtc audio processor with its echo canceller alone, or null.
std::unique_ptr<webrtc::AudioProcessing> makeProcessor(const WebrtcEchoSettings& settings) {
  webrtc::Config config;
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(settings.delayAgnostic));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(settings.extendedFilter));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return nullptr;
  webrtc::ProcessingConfig streams = {{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                       webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
  const auto level = static_cast<webrtc::EchoCancellation::SuppressionLevel>(settings.suppression);
  if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError ||
      apm->high_pass_filter()->Enable(false) != 0 || apm->noise_suppression()->Enable(false) != 0 ||
      apm->gain_control()->Enable(false) != 0 || apm->echo_cancellation()->Enable(true) != 0 ||
      apm->echo_cancellation()->set_suppression_level(level) != 0) {
    return nullptr;
  }
  return apm;
}

class WebrtcEchoCanceller : public EchoCanceller {
 public:
  WebrtcEchoCanceller(std::unique_ptr<webrtc::AudioProcessing> apm, const WebrtcEchoSettings& settings)
      : apm_(std::move(apm)), settings_(settings), stream_(kRate, 1) {}

  size_t frameSize() const override { return stream_.num_frames(); }
  // Measured: the band-splitting filters around the canceller hold back 7 ms.
  size_t delay() const override { return 112; }

  void process(const float* system, const float* mic, float* out) override {
    if (settings_.findDelay && delay_.add(system, mic, stream_.num_frames()) &&
        (delay_.delayMs() > settings_.reportedDelayMs + kReachLaterMs ||
         delay_.delayMs() < settings_.reportedDelayMs - kReachEarlierMs) &&
        !removing()) {
      // The echo lies beyond the canceller's reach from where it started (and
      // in delay-agnostic mode a delay told later is not heeded): start again
      // from the delay found, losing what it had learnt (and 7 ms of sound) once.
      WebrtcEchoSettings moved = settings_;
      moved.reportedDelayMs = delay_.delayMs();
      if (std::unique_ptr<webrtc::AudioProcessing> fresh = makeProcessor(moved)) {
        apm_ = std::move(fresh);
        settings_ = moved;
      }
    }
    const float* far[] = {system};
    far_.resize(stream_.num_frames());
    float* farOut[] = {far_.data()};
    apm_->ProcessReverseStream(far, stream_, stream_, farOut);
    apm_->set_stream_delay_ms(settings_.reportedDelayMs);
    const float* near[] = {mic};
    float* cleaned[] = {out};
    // `out` may be `mic`: its energy first.
    float in = 0;
    for (size_t i = 0; i < stream_.num_frames(); ++i) in += mic[i] * mic[i];
    apm_->ProcessStream(near, stream_, stream_, cleaned);
    float left = 0;
    for (size_t i = 0; i < stream_.num_frames(); ++i) left += out[i] * out[i];
    micEnergy_ = kFade * micEnergy_ + in;
    outEnergy_ = kFade * outEnergy_ + left;
  }

 private:
  // Whether the canceller already takes the echo 30 dB down (over about the
  // last half second): then it found the delay itself, whatever EchoDelay says.
  // Not 20: on an echo 25 ms late, told 100, it stayed at 20 dB, where started
  // again from the delay found it removed 43 and 136 (two e2e runs replayed).
  bool removing() const { return outEnergy_ < 0.001f * micEnergy_; }

  static constexpr float kFade = 0.98f;  // per 10 ms frame: a time constant of 0.5 s

  std::unique_ptr<webrtc::AudioProcessing> apm_;
  WebrtcEchoSettings settings_;  // reportedDelayMs: where apm_'s search started
  const webrtc::StreamConfig stream_;
  EchoDelay delay_;
  float micEnergy_ = 0, outEnergy_ = 0;  // faded sums of squares, in and out
  std::vector<float> far_;  // the far end as the processor leaves it (unused)
};

}  // namespace

std::unique_ptr<EchoCanceller> makeWebrtcEchoCanceller(const WebrtcEchoSettings& settings) {
  std::unique_ptr<webrtc::AudioProcessing> apm = makeProcessor(settings);
  if (!apm) return nullptr;
  return std::make_unique<WebrtcEchoCanceller>(std::move(apm), settings);
}

}  // namespace tolve

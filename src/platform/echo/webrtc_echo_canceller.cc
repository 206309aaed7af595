#include "platform/echo/webrtc_echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <vector>

namespace tolve {
namespace {

constexpr int kRate = 16000;

class WebrtcEchoCanceller : public EchoCanceller {
 public:
  explicit WebrtcEchoCanceller(webrtc::AudioProcessing* apm) : apm_(apm), stream_(kRate, 1) {}
  ~WebrtcEchoCanceller() override { delete apm_; }

  size_t frameSize() const override { return stream_.num_frames(); }
  // Measured: the band-splitting filters around the canceller hold back 7 ms.
  size_t delay() const override { return 112; }

  void process(const float* system, const float* mic, float* out) override {
    const float* far[] = {system};
    far_.resize(stream_.num_frames());
    float* farOut[] = {far_.data()};
    apm_->ProcessReverseStream(far, stream_, stream_, farOut);
    apm_->set_stream_delay_ms(0);
    const float* near[] = {mic};
    float* cleaned[] = {out};
    apm_->ProcessStream(near, stream_, stream_, cleaned);
  }

 private:
  webrtc::AudioProcessing* apm_;
  const webrtc::StreamConfig stream_;
  std::vector<float> far_;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeWebrtcEchoCanceller(const WebrtcEchoSettings& settings) {
  webrtc::Config config;
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  if (!apm) return nullptr;
  webrtc::ProcessingConfig streams = {{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                       webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
  const auto level = static_cast<webrtc::EchoCancellation::SuppressionLevel>(settings.suppression);
  if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError ||
      apm->high_pass_filter()->Enable(false) != 0 || apm->noise_suppression()->Enable(false) != 0 ||
      apm->gain_control()->Enable(false) != 0 || apm->echo_cancellation()->Enable(true) != 0 ||
      apm->echo_cancellation()->set_suppression_level(level) != 0) {
    delete apm;
    return nullptr;
  }
  return std::make_unique<WebrtcEchoCanceller>(apm);
}

}  // namespace tolve

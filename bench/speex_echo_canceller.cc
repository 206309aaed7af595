/*
 * Runs speexdsp's echo canceller, and optionally its preprocessor, behind the EchoCanceller
 * interface. The factory sets up the library states and hands them to the object, which frees
 * them. Each process call takes one frame of floats through 16-bit buffers and back. The states
 * adapt from frame to frame, so frames must come in order.
 */
#include "speex_echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolve {
namespace {

// The clamp keeps the product within 16 bits, and a NaN fails the comparison and becomes 1. At -1
// the result is -32767, so -32768 is never produced.
spx_int16_t toInt16(float v) {
  v = v < 1.0f ? std::max(v, -1.0f) : 1.0f;
  return static_cast<spx_int16_t>(std::lrint(v * 32767.0f));
}

class SpeexEchoCanceller : public EchoCanceller {
 public:
  SpeexEchoCanceller(SpeexEchoState* echo, SpeexPreprocessState* preprocess, int frame)
      : echo_(echo), preprocess_(preprocess), frame_(frame), far_(frame), near_(frame), out_(frame) {}
  // The preprocessor goes first because it was given a pointer to the echo state.
  ~SpeexEchoCanceller() override {
    if (preprocess_) speex_preprocess_state_destroy(preprocess_);
    speex_echo_state_destroy(echo_);
  }

  size_t frameSize() const override { return static_cast<size_t>(frame_); }
  // The preprocessor's overlap-add hands out each frame one frame later.
  size_t delay() const override { return preprocess_ ? static_cast<size_t>(frame_) : 0; }

  void process(const float* system, const float* mic, float* out) override {
    for (int i = 0; i < frame_; ++i) {
      far_[i] = toInt16(system[i]);
      near_[i] = toInt16(mic[i]);
    }
    // Microphone first, then system sound: the buffers have the same type, so swapping them would
    // still compile.
    speex_echo_cancellation(echo_, near_.data(), far_.data(), out_.data());
    if (preprocess_) speex_preprocess_run(preprocess_, out_.data());
    for (int i = 0; i < frame_; ++i) out[i] = static_cast<float>(out_[i]) / 32767.0f;
  }

 private:
  SpeexEchoState* echo_;
  SpeexPreprocessState* preprocess_;  // null: no residual echo suppression
  const int frame_;
  std::vector<spx_int16_t> far_, near_, out_;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeSpeexEchoCanceller(const SpeexEchoSettings& settings) {
  constexpr int kRate = 16000;
  // The filter length is in samples: 300 ms gives 300 * 16000 / 1000 = 4800, or 30 frames of 160.
  SpeexEchoState* echo =
      speex_echo_state_init(settings.frameSamples, settings.filterMs * kRate / 1000);
  if (!echo) return nullptr;
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* preprocess = nullptr;
  if (settings.suppress) {
    preprocess = speex_preprocess_state_init(settings.frameSamples, kRate);
    if (!preprocess) {
      // No object owns the echo state yet, so it has to be freed here.
      speex_echo_state_destroy(echo);
      return nullptr;
    }
    // Its residual echo suppression works through the denoiser's gains, so the
    // denoiser stays on, allowed to take 1 dB of noise at most.
    int on = 1, noiseDb = -1, off = 0;
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseDb);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_VAD, &off);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  }
  return std::make_unique<SpeexEchoCanceller>(echo, preprocess, settings.frameSamples);
}

}  // namespace tolve

#include "platform/soxr/soxr_converter.h"

#include <soxr.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tolve {
namespace {

constexpr double kTargetRate = 16000;
// Far above any audio device; soxr never returns for absurd ratios (1e20 Hz in).
constexpr double kMaxRate = 1e9;

template <typename T>
T load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);  // the input carries no alignment promise
  return value;
}

// One sample as a float in [-1, 1) for integers, unchanged for floats.
float sampleAt(SampleType type, const uint8_t* at) {
  switch (type) {
    case SampleType::s16: return static_cast<float>(load<int16_t>(at)) * (1.0f / 32768.0f);
    case SampleType::s32:
      return static_cast<float>(static_cast<double>(load<int32_t>(at)) * (1.0 / 2147483648.0));
    case SampleType::f32: return load<float>(at);
    case SampleType::f64: return static_cast<float>(load<double>(at));
  }
  return 0;
}

class SoxrConverter : public PlatformConverter {
 public:
  SoxrConverter(soxr_t soxr, const PcmFormat& from) : soxr_(soxr), from_(from) {}
  ~SoxrConverter() override { soxr_delete(soxr_); }

  size_t convert(const void* input, size_t frames, float* out, size_t capacity) override {
    // A null input would tell soxr the stream ended; an empty one must not.
    static const float kNothing = 0;
    const float* in = &kNothing;
    size_t count = 0;
    // Mono float, with nothing left from before, goes to soxr as it is: most
    // buffers, saving a copy of each.
    const bool direct = pending_.empty() && from_.channels == 1 &&
                        from_.sampleType == SampleType::f32 &&
                        reinterpret_cast<uintptr_t>(input) % alignof(float) == 0;
    if (direct) {
      if (frames > 0) in = static_cast<const float*>(input);
      count = frames;
    } else {
      const size_t kept = pending_.size();
      pending_.resize(kept + frames);
      downmix(static_cast<const uint8_t*>(input), frames, pending_.data() + kept);
      if (!pending_.empty()) in = pending_.data();
      count = pending_.size();
    }
    size_t used = 0;
    size_t written = 0;
    given_ += static_cast<double>(frames) * kTargetRate / from_.sampleRate;
    if (soxr_process(soxr_, in, count, &used, out, capacity, &written) != nullptr) {
      pending_.clear();  // soxr will take none of it: keeping it would only grow
      given_ = written_;
      return 0;
    }
    written_ += static_cast<double>(written);
    if (direct) {
      pending_.assign(in + used, in + count);  // what did not fit waits for the next call
    } else {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
    }
    return written;
  }

  // Counted rather than asked: soxr's output keeps the input's timing, and
  // soxr_delay tells the filter's delay, not the samples it holds (measured:
  // 64 to 192 while it held 85 to 240, varying with its blocks).
  double delay() const override { return given_ - written_; }

 private:
  // Averages the channels of `frames` frames at `input` into `mono`.
  void downmix(const uint8_t* input, size_t frames, float* mono) const {
    const size_t size = sampleSize(from_.sampleType);
    const size_t channels = from_.channels;
    if (channels == 1 && from_.sampleType == SampleType::f32) {
      std::memcpy(mono, input, frames * sizeof(float));
      return;
    }
    // Step between frames and between channels, in bytes.
    const size_t frameStep = from_.interleaved ? size * channels : size;
    const size_t channelStep = from_.interleaved ? size : size * frames;
    const float scale = 1.0f / static_cast<float>(channels);
    for (size_t i = 0; i < frames; ++i) {
      const uint8_t* frame = input + i * frameStep;
      float sum = 0;
      for (size_t c = 0; c < channels; ++c) {
        sum += sampleAt(from_.sampleType, frame + c * channelStep);
      }
      mono[i] = sum * scale;
    }
  }

  soxr_t soxr_;
  const PcmFormat from_;
  std::vector<float> pending_;  // downmixed frames soxr has not taken yet
  double given_ = 0;    // input so far, in output samples
  double written_ = 0;  // output so far
};

// soxr's variable-rate mode: its ratio moves smoothly ("slews") to each new
// value over the output of one call, so a correction never clicks.
class SoxrRateCorrector : public RateCorrector {
 public:
  SoxrRateCorrector(soxr_t soxr, double maxRatio) : soxr_(soxr), maxRatio_(maxRatio) {}
  ~SoxrRateCorrector() override { soxr_delete(soxr_); }

  void setRatio(double ratio) override {
    if (!(ratio >= 1 / maxRatio_ && ratio <= maxRatio_)) return;  // NaN too
    if (ratio == ratio_) return;
    ratio_ = ratio;
    slew_ = true;
  }

  void process(const float* input, size_t count, std::vector<float>& out) override {
    static const float kNothing = 0;
    if (count == 0) return;
    // Slewing over what this call gives out: about the length of one buffer.
    if (slew_) {
      soxr_set_io_ratio(soxr_, ratio_, static_cast<size_t>(static_cast<double>(count) / ratio_));
      slew_ = false;
    }
    size_t done = 0;
    while (done < count) {
      const size_t room = static_cast<size_t>(static_cast<double>(count - done) / ratio_) + 64;
      const size_t kept = out.size();
      out.resize(kept + room);
      size_t used = 0;
      size_t written = 0;
      const float* in = count > done ? input + done : &kNothing;
      if (soxr_process(soxr_, in, count - done, &used, out.data() + kept, room, &written) !=
          nullptr) {
        out.resize(kept);
        return;
      }
      out.resize(kept + written);
      done += used;
      given_ += static_cast<double>(used) / ratio_;
      written_ += static_cast<double>(written);
      if (used == 0 && written == 0) return;  // soxr takes nothing more: never spin
    }
  }

  // Counted, as for the converter. While the ratio slews the count takes the
  // new one at once; the error of all slews together is at most half a slew's
  // length times the ratio's whole change (a few samples).
  double delay() const override { return given_ - written_; }

 private:
  soxr_t soxr_;
  const double maxRatio_;
  double ratio_ = 1;
  bool slew_ = false;
  double given_ = 0;    // input so far, in output samples
  double written_ = 0;  // output so far
};

}  // namespace

std::unique_ptr<RateCorrector> SoxrConverterFactory::makeRateCorrector(double maxRatio) {
  if (!(maxRatio >= 1 && maxRatio <= 2)) return nullptr;
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Variable-rate mode wants the largest ratio it will be asked for as its
  // rates; HQ is the quality that mode offers.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  soxr_t soxr = soxr_create(maxRatio, 1, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || soxr == nullptr) {
    if (soxr != nullptr) soxr_delete(soxr);
    return nullptr;
  }
  if (soxr_set_io_ratio(soxr, 1, 0) != nullptr) {
    soxr_delete(soxr);
    return nullptr;
  }
  return std::make_unique<SoxrRateCorrector>(soxr, maxRatio);
}

std::unique_ptr<PlatformConverter> SoxrConverterFactory::make(const PcmFormat& from) {
  if (!(from.sampleRate > 0 && from.sampleRate <= kMaxRate)) return nullptr;  // NaN too
  if (from.channels == 0 || sampleSize(from.sampleType) == 0) return nullptr;
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // The recording is 16-bit speech at 16 kHz. Flat (0 dB) to 7 kHz, the band
  // wideband speech codecs keep, and images and aliases rejected to 16-bit
  // precision (more than 100 dB down here), below what a 16-bit sample holds.
  // soxr's default (20-bit, flat to 7.3 kHz) needs a longer filter, which it
  // runs in larger blocks: its first output came after 37 ms of sound, this
  // one's after 18 ms (a recording's first samples sooner), at slightly less CPU.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
  quality.passband_end = 7000.0 / 8000.0;
  // Blocks of at most 2^10 points; soxr would pick 2^11 for the filter, which
  // doubles the sound it waits for before its first output.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 8;
  runtime.log2_large_dft_size = 10;
  soxr_t soxr = soxr_create(from.sampleRate, kTargetRate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || soxr == nullptr) {
    if (soxr != nullptr) soxr_delete(soxr);
    return nullptr;
  }
  return std::make_unique<SoxrConverter>(soxr, from);
}

}  // namespace tolve

/*
 * Builds converters that log their input in the factory and write a running frame count instead of
 * audio. They keep a reference to the factory, so it must outlive them.
 */
#include "fakes/fake_platform_converter.h"

#include <algorithm>

namespace tolve {
namespace {

class FakePlatformConverter : public PlatformConverter {
 public:
  FakePlatformConverter(FakePlatformConverterFactory& factory, int index, PcmFormat format)
      : factory_(factory), index_(index), format_(format) {}

  size_t convert(const void* input, size_t frames, float* out, size_t capacity) override {
    // Three frames of two channels with four-byte samples are 24 bytes.
    const size_t size = frames * format_.channels * sampleSize(format_.sampleType);
    const auto* bytes = static_cast<const uint8_t*>(input);
    factory_.calls.push_back({index_, frames, capacity, std::vector<uint8_t>(bytes, bytes + size)});
    // Added before the fill: calls with 3 and then 5 frames write 3s, then 8s.
    received_ += frames;
    const size_t n = std::min(factory_.samplesPerCall, capacity);
    std::fill(out, out + n, static_cast<float>(received_));
    return n;
  }

 private:
  FakePlatformConverterFactory& factory_;
  const int index_;
  const PcmFormat format_;
  size_t received_ = 0;
};

}  // namespace

std::unique_ptr<PlatformConverter> FakePlatformConverterFactory::make(const PcmFormat& from) {
  builds.push_back(from);
  if (std::find(refuse.begin(), refuse.end(), from) != refuse.end()) return nullptr;
  // A refused format uses up an index as well.
  return std::make_unique<FakePlatformConverter>(*this, static_cast<int>(builds.size()) - 1, from);
}

}  // namespace tolve

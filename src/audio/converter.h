#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "audio/platform_converter.h"
#include "audio/sample_buffer.h"

namespace tolve {

// Turns captured buffers of any PCM format into 16,000 Hz mono float blocks,
// keeping one platform converter per input format so resampling runs on across
// buffers. Not thread-safe: each source's converter is used by one thread.
class Converter {
 public:
  // `factory` must outlive the converter.
  explicit Converter(PlatformConverterFactory& factory);

  // Never fails: every failure gives an empty block. A buffer of a format other
  // than the previous one builds a new platform converter (dropping what the old
  // one held back); a format the factory refused is not tried again until a buffer
  // of another format arrives. A buffer without a format changes nothing.
  std::vector<float> convert(const SampleBuffer& buffer);
  // The same, appending the block to `out`.
  void convert(const SampleBuffer& buffer, std::vector<float>& out);

  // How far, in output samples, the output lags the input converted so far.
  double delay() const { return conv_ ? conv_->delay() : 0; }

 private:
  PlatformConverterFactory& factory_;
  std::unique_ptr<PlatformConverter> conv_;  // null before the first format, or when refused
  std::optional<PcmFormat> inFormat_;        // format of the latest buffer that had one
  const PcmFormat target_;                   // 16,000 Hz mono f32, not interleaved
  // The platform converter's output room, kept from one call to the next; grown
  // when a buffer needs more, left uninitialised (a large one costs only the
  // pages the converter writes).
  std::unique_ptr<float[]> room_;
  size_t roomSize_ = 0;
};

}  // namespace tolve

/*
 * Turns each captured buffer into 16 kHz mono samples appended to the caller's vector. The
 * buffer's format selects the platform converter, its frame count sizes a reused scratch room, and
 * the converter's output is copied from there. Every early return leaves the vector untouched.
 */
#include "audio/converter.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace tolve {
namespace {

constexpr double kTargetRate = 16000;

PcmFormat targetFormat() {
  PcmFormat format;
  format.sampleType = SampleType::f32;
  format.sampleRate = kTargetRate;
  format.channels = 1;
  format.interleaved = false;
  return format;
}

// Bytes that `frames` frames of `format` take, or 0 when that does not fit a size_t.
size_t frameBytes(const PcmFormat& format, size_t frames) {
  size_t perFrame = 0;
  size_t total = 0;
  if (__builtin_mul_overflow(sampleSize(format.sampleType), size_t{format.channels}, &perFrame) ||
      __builtin_mul_overflow(perFrame, frames, &total)) {
    return 0;
  }
  return total;
}

}  // namespace

Converter::Converter(PlatformConverterFactory& factory)
    : factory_(factory), target_(targetFormat()) {}

std::vector<float> Converter::convert(const SampleBuffer& buffer) {
  std::vector<float> out;
  convert(buffer, out);
  return out;
}

void Converter::convert(const SampleBuffer& buffer, std::vector<float>& out) {
  if (!buffer.format) return;
  const PcmFormat& format = *buffer.format;
  // Comes before the frame count check, so even an empty buffer can switch converters.
  if (!inFormat_ || *inFormat_ != format) {
    inFormat_ = format;
    conv_ = factory_.make(format);
  }

  const int64_t n = buffer.frames;
  if (n == 0) return;
  if (n < 0 || n > std::numeric_limits<int32_t>::max()) return;
  if (!conv_) return;
  const size_t need = frameBytes(format, static_cast<size_t>(n));
  if (need == 0 || buffer.bytes.size() < need) return;  // the PCM data is short

  // 480 frames at 48,000 Hz give a share of 160 and a capacity of 192. The negated test also
  // refuses a NaN share before the integer cast.
  const double share = std::trunc(static_cast<double>(n) * kTargetRate / format.sampleRate);
  if (!(share >= 0 && share + 32 <= std::numeric_limits<uint32_t>::max())) return;
  const auto capacity = static_cast<size_t>(share) + 32;
  if (capacity > roomSize_) {
    room_.reset(new (std::nothrow) float[capacity]);
    // A failed allocation records size 0, so the next buffer allocates again rather than using a
    // null room.
    roomSize_ = room_ ? capacity : 0;
    if (!room_) return;
  }

  size_t length = conv_->convert(buffer.bytes.data(), static_cast<size_t>(n), room_.get(), capacity);
  if (length > capacity) length = capacity;
  out.insert(out.end(), room_.get(), room_.get() + length);
}

}  // namespace tolve

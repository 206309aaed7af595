#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolve {

enum class SampleType { s16, s32, f32, f64 };

// Bytes of one sample of `type`; 0 for a value outside the enumeration.
constexpr size_t sampleSize(SampleType type) {
  switch (type) {
    case SampleType::s16: return 2;
    case SampleType::s32: return 4;
    case SampleType::f32: return 4;
    case SampleType::f64: return 8;
  }
  return 0;
}

// A PCM layout as the capture service delivers it. Samples are native-endian.
struct PcmFormat {
  SampleType sampleType = SampleType::f32;
  double sampleRate = 0;
  uint32_t channels = 0;
  bool interleaved = true;

  // Identical formats compare equal, a NaN rate included, so a format that cannot
  // be converted is recognised as the same one buffer after buffer.
  bool operator==(const PcmFormat& other) const {
    const bool sameRate = sampleRate == other.sampleRate ||
                          (sampleRate != sampleRate && other.sampleRate != other.sampleRate);
    return sampleType == other.sampleType && sameRate && channels == other.channels &&
           interleaved == other.interleaved;
  }
};

// One captured buffer. `bytes` holds `frames` frames: interleaved, or for a
// non-interleaved format one plane per channel, back to back.
//
// Time: `time` is when the first frame was captured (its arrival less the
// stream's latency), in nanoseconds of the steady clock (CLOCK_MONOTONIC); 0
// when the service cannot tell, and the buffer then follows the one before it.
// `restart` marks the first buffer of a new stream of the same source (the
// recording followed a device switch): its frames do not continue the previous
// buffer's, and `time` places them.
//
// A gap notice is a buffer with no format, no frames and `time` set: the source
// has no device now, so the time before `time` holds none of its sound. The
// service sends one at least every 100 ms for as long as a source has no stream.
struct SampleBuffer {
  bool valid = true;
  std::optional<PcmFormat> format;  // absent: the buffer carries no format description
  int64_t frames = 0;
  std::vector<uint8_t> bytes;
  int64_t time = 0;
  bool restart = false;

  bool isGapNotice() const { return !format && frames == 0 && time != 0; }
};

}  // namespace tolve

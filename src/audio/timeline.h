#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/platform_converter.h"

namespace tolve {

// Places one source's converted samples in the recording where the steady
// clock puts them, so that the recording's time is the clock's: position p
// holds what was captured p / 16,000 s after the origin.
//
// - The first stamped block, the first after a restart (a new stream) and the
//   first after a gap are placed exactly by their stamps: silence before them
//   when they come late, their overlap cut when they come early.
// - A gap notice is silence up to its time, pushed while the gap lasts.
// - Otherwise the source's clock is followed: a control loop measures how far
//   the source is from where the clock puts it and resamples it by the rate it
//   estimates (a device whose clock is tens of ppm fast or slow), so the source
//   stays within a few milliseconds of the clock however long the recording.
//   A deviation of more than 20 ms at once (samples lost or repeated upstream)
//   is filled or cut, never resampled.
// - Blocks without a stamp follow the one before them.
//
// Not thread-safe: one source's thread uses it.
class Timeline {
 public:
  static constexpr int64_t kRate = 16000;
  // A deviation beyond this is mended at once: 20 ms.
  static constexpr int64_t kTolerance = kRate / 50;
  // The estimated clock error is held within this (real devices are within
  // about ±100 ppm; this leaves room for worse ones).
  static constexpr double kMaxDrift = 2000e-6;
  // The most the corrector is asked for: the drift and the pull back together.
  static constexpr double kMaxRatio = 1.004;

  // What the service said of the buffer a block was converted from.
  struct Stamp {
    int64_t time = 0;       // ns on the steady clock of its first frame; 0: unknown
    int64_t frames = 0;     // its frames
    double rate = 0;        // its frames per second
    bool restart = false;   // the first buffer of a new stream
    double converterDelay = 0;  // the converter's lag after converting it, in output samples
  };

  // `origin`: the steady-clock time (ns) of position 0. `corrector` (may be
  // null: then the clock is followed by filling and cutting alone) must take
  // ratios within [1 / kMaxRatio, kMaxRatio].
  Timeline(int64_t origin, std::unique_ptr<RateCorrector> corrector);

  // Appends to `out` what the source pushes for `block`: silence, the block
  // (resampled), or what is left of it. `next` is the position that the first
  // sample appended to `out` will take in the recording.
  void place(const Stamp& stamp, std::span<const float> block, int64_t next,
             std::vector<float>& out);

  // A gap notice at `time`: appends the silence up to it.
  void gap(int64_t time, int64_t next, std::vector<float>& out);

  // The current estimate of the source's clock error (0.0003: 300 ppm fast).
  double drift() const { return drift_; }

 private:
  // Where the clock puts `time`, in samples (fractional).
  double positionOf(int64_t time) const;
  // Moves the end of what is appended by `samples`: silence (positive) or a cut
  // of what is appended now and later (negative).
  void shift(int64_t samples, std::vector<float>& out, size_t blockStart);
  // One step of the control loop with the deviation `dev` (samples, positive:
  // the source is behind the clock) measured at `time`.
  void follow(double dev, int64_t time);

  const int64_t origin_;
  std::unique_ptr<RateCorrector> corrector_;
  bool placed_ = false;      // a stamped block was placed: the loop may run
  bool exactNext_ = true;    // place the next stamped block exactly
  int64_t cutPending_ = 0;   // samples still to cut from what comes next
  int64_t lastTime_ = 0;     // when the loop last ran
  double smoothed_ = 0;      // the deviation, smoothed, in seconds
  double drift_ = 0;         // the estimated clock error
  std::vector<float> corrected_;  // the corrector's output for one block
};

}  // namespace tolve

/*
 * Plays the capture service, its streams and the sample converters in memory, so tests need no
 * sound hardware. makeStream gives the stream and the service a shared log: the stream records its
 * calls there, and the test reads them and drives the output back through deliver, fail and
 * releaseStart. The state behind the log's accessors is guarded by the log's lock, while the
 * service's settings are read without one, so set them before a stream can use them.
 */
#include "fakes/fake_capture_service.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tolve {

std::vector<CaptureSource> FakeStreamLog::outputs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return outputs_;
}

bool FakeStreamLog::started() const {
  std::lock_guard<std::mutex> hold(lock_);
  return started_;
}

bool FakeStreamLog::stopped() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopped_;
}

bool FakeStreamLog::destroyed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return destroyed_;
}

// The output is called after the lock is let go, so it may call stop on the stream, which takes
// the same lock. Once the stream is destroyed nothing is delivered.
void FakeStreamLog::deliver(const SampleBuffer& buffer, CaptureSource source) {
  CaptureStreamOutput* output;
  {
    std::lock_guard<std::mutex> hold(lock_);
    output = destroyed_ ? nullptr : output_;
  }
  if (output) output->didOutput(buffer, source);
}

void FakeStreamLog::fail(const Error& error) {
  CaptureStreamOutput* output;
  {
    std::lock_guard<std::mutex> hold(lock_);
    output = destroyed_ ? nullptr : output_;
  }
  if (output) output->didStopWithError(error);
}

// Gives up after two seconds: with no start waiting, no completion runs and started_ becomes
// false.
void FakeStreamLog::releaseStart(std::optional<Error> error) {
  CaptureStream::Completion done;
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(2), [&] { return bool(pendingStart_); });
    done = std::move(pendingStart_);
    // Emptied by hand, so that a further call waits for a new start instead of testing a
    // moved-from value.
    pendingStart_ = nullptr;
    // Recorded before the completion runs, and before `error` is moved from, so that whoever the
    // completion wakes already sees it.
    started_ = done && !error;
  }
  if (done) done(std::move(error));
}

// A stream that only records what it is asked to do.
class FakeStream : public CaptureStream {
 public:
  FakeStream(FakeCaptureService& service, std::shared_ptr<FakeStreamLog> log)
      : service_(service), log_(std::move(log)) {}

  ~FakeStream() override {
    std::lock_guard<std::mutex> hold(log_->lock_);
    log_->destroyed_ = true;
  }

  std::optional<Error> addOutput(CaptureSource source) override {
    auto refusal = service_.addOutputErrors.find(source);
    if (refusal != service_.addOutputErrors.end()) return refusal->second;
    std::lock_guard<std::mutex> hold(log_->lock_);
    log_->outputs_.push_back(source);
    return std::nullopt;
  }

  // With holdStart the completion is parked for releaseStart and runs on its caller's thread;
  // otherwise it runs here, before start returns.
  void start(Completion done) override {
    if (service_.holdStart) {
      std::lock_guard<std::mutex> hold(log_->lock_);
      log_->pendingStart_ = std::move(done);
      log_->changed_.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> hold(log_->lock_);
      log_->started_ = !service_.startError;
    }
    done(service_.startError);
  }

  void stop(Completion done) override {
    {
      std::lock_guard<std::mutex> hold(log_->lock_);
      log_->stopped_ = true;
    }
    done(service_.stopError);
  }

 private:
  FakeCaptureService& service_;
  std::shared_ptr<FakeStreamLog> log_;
};

std::optional<ShareableContent> FakeCaptureService::shareableContent(Error& error) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++contentQueries_;
  }
  if (contentError) {
    error = *contentError;
    return std::nullopt;
  }
  ShareableContent content;
  content.displays = displays;
  return content;
}

std::unique_ptr<CaptureStream> FakeCaptureService::makeStream(const std::string& display,
                                                              const StreamConfiguration& config,
                                                              CaptureStreamOutput& output) {
  // The log is filled in before it joins streams_, so awaitStream hands out a complete one.
  auto log = std::make_shared<FakeStreamLog>();
  log->display = display;
  log->config = config;
  log->output_ = &output;
  {
    std::lock_guard<std::mutex> hold(lock_);
    streams_.push_back(log);
  }
  changed_.notify_all();
  return std::make_unique<FakeStream>(*this, log);
}

int FakeCaptureService::contentQueries() const {
  std::lock_guard<std::mutex> hold(lock_);
  return contentQueries_;
}

std::vector<std::shared_ptr<FakeStreamLog>> FakeCaptureService::streams() const {
  std::lock_guard<std::mutex> hold(lock_);
  return streams_;
}

// `n` counts from 1. After two seconds without that many streams the result is null.
std::shared_ptr<FakeStreamLog> FakeCaptureService::awaitStream(size_t n) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::seconds(2), [&] { return streams_.size() >= n; });
  return streams_.size() >= n ? streams_[n - 1] : nullptr;
}

namespace {

class CopyingConverter : public PlatformConverter {
 public:
  size_t convert(const void* input, size_t frames, float* out, size_t capacity) override {
    size_t n = std::min(frames, capacity);
    std::memcpy(out, input, n * sizeof(float));
    return n;
  }
};

// The ratio is the step through the input per output sample and must be above 0 for phase_ to
// advance. With ratio 1.5 and input 0, 1, 2, 3 it reads positions 0, 1.5 and 3, giving those
// values; phase_ is then 4.5, four samples are dropped and 0.5 carries into the next call.
class LinearRateCorrector : public RateCorrector {
 public:
  void setRatio(double ratio) override { ratio_ = ratio; }

  void process(const float* input, size_t count, std::vector<float>& out) override {
    held_.insert(held_.end(), input, input + count);
    // phase_: where the next output sample lies, in samples from held_[0].
    for (;;) {
      const auto whole = static_cast<size_t>(phase_);
      const double frac = phase_ - static_cast<double>(whole);
      if (whole >= held_.size() || (frac > 0 && whole + 1 >= held_.size())) break;
      const float a = held_[whole];
      out.push_back(frac > 0 ? static_cast<float>(a + (held_[whole + 1] - a) * frac) : a);
      phase_ += ratio_;
    }
    // A step may land past the held input: at ratio 3 with two samples held, phase_ reaches 3, two
    // are dropped and the 1 left skips a sample of the next input.
    const auto used = std::min(static_cast<size_t>(phase_), held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(used));
    phase_ -= static_cast<double>(used);
  }

  // In output samples: one input sample held, phase_ 0.5 and ratio 0.5 make 1.
  double delay() const override {
    return (static_cast<double>(held_.size()) - phase_) / ratio_;
  }

 private:
  double ratio_ = 1;
  double phase_ = 0;
  std::vector<float> held_;
};

}  // namespace

std::unique_ptr<RateCorrector> CopyingConverterFactory::makeRateCorrector(double) {
  if (!correctRate) return nullptr;
  return std::make_unique<LinearRateCorrector>();
}

std::unique_ptr<PlatformConverter> CopyingConverterFactory::make(const PcmFormat& from) {
  if (from.sampleType != SampleType::f32 || from.sampleRate != 16000 || from.channels != 1) {
    return nullptr;
  }
  return std::make_unique<CopyingConverter>();
}

SampleBuffer floatBuffer(const std::vector<float>& samples) {
  SampleBuffer buffer;
  PcmFormat format;
  format.sampleType = SampleType::f32;
  format.sampleRate = 16000;
  format.channels = 1;
  format.interleaved = true;
  buffer.format = format;
  buffer.frames = static_cast<int64_t>(samples.size());
  buffer.bytes.resize(samples.size() * sizeof(float));
  // memcpy must not be given a null pointer even for zero bytes, and an empty vector's data() may
  // be null.
  if (!samples.empty()) std::memcpy(buffer.bytes.data(), samples.data(), buffer.bytes.size());
  return buffer;
}

}  // namespace tolve

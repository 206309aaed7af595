#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_service.h"
#include "audio/platform_converter.h"

namespace tolve {

// What a fake stream was asked to do, kept by the service after the stream is
// gone so tests can assert on it. Thread-safe.
class FakeStreamLog {
 public:
  std::string display;
  StreamConfiguration config;

  std::vector<CaptureSource> outputs() const;
  bool started() const;    // its start completed without error
  bool stopped() const;    // stop was called
  bool destroyed() const;  // the stream object is gone

  // Calls the stream's output as the service would, on the calling thread.
  // REQUIRES: the stream still exists.
  void deliver(const SampleBuffer& buffer, CaptureSource source);
  // The service stopping the stream by itself.
  void fail(const Error& error);

  // With FakeCaptureService::holdStart, blocks until the stream's start is waiting,
  // then lets it complete (with `error`, if given).
  void releaseStart(std::optional<Error> error = std::nullopt);

 private:
  friend class FakeStream;
  friend class FakeCaptureService;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  CaptureStreamOutput* output_ = nullptr;
  std::vector<CaptureSource> outputs_;
  bool started_ = false;
  bool stopped_ = false;
  bool destroyed_ = false;
  CaptureStream::Completion pendingStart_;
};

// An in-memory capture service. Each failure field makes that step fail.
// Configure before use; read the logs afterwards.
class FakeCaptureService : public CaptureService {
 public:
  std::optional<Error> contentError;        // shareableContent fails
  std::vector<std::string> displays{"display-1"};
  std::map<CaptureSource, Error> addOutputErrors;  // addOutput refuses that source
  std::optional<Error> startError;          // start completes with this error
  std::optional<Error> stopError;           // stop completes with this error
  bool holdStart = false;  // start waits for FakeStreamLog::releaseStart
  bool access = true;

  std::optional<ShareableContent> shareableContent(Error& error) override;
  std::unique_ptr<CaptureStream> makeStream(const std::string& display,
                                            const StreamConfiguration& config,
                                            CaptureStreamOutput& output) override;
  bool preflightAccess() override { return access; }
  bool requestAccess() override { return access; }

  int contentQueries() const;
  // Every stream made so far, oldest first.
  std::vector<std::shared_ptr<FakeStreamLog>> streams() const;
  // Blocks until `n` streams have been made (or a second passed); the last one.
  std::shared_ptr<FakeStreamLog> awaitStream(size_t n = 1);

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int contentQueries_ = 0;
  std::vector<std::shared_ptr<FakeStreamLog>> streams_;
};

// A platform converter for buffers that are already 16 kHz mono float: copies.
// Its rate correctors interpolate linearly (a ramp stays a ramp, so a test can
// read each output sample's source time from its value); at ratio 1 they copy.
class CopyingConverterFactory : public PlatformConverterFactory {
 public:
  std::unique_ptr<PlatformConverter> make(const PcmFormat& from) override;
  std::unique_ptr<RateCorrector> makeRateCorrector(double maxRatio) override;

  bool correctRate = true;  // false: no corrector, as on a platform without one
};

// A valid 16 kHz mono float buffer holding `samples`.
SampleBuffer floatBuffer(const std::vector<float>& samples);

}  // namespace tolve

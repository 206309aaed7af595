#include "platform/pulse/pulse_capture_service.h"

#include "platform/pulse/connection.h"
#include "platform/pulse/source_capture.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tolve {
namespace {

using std::chrono::milliseconds;

class PulseStream : public CaptureStream, public SourceCapture::Owner {
 public:
  PulseStream(const PulseCaptureService::Options& options, StreamConfiguration config,
              CaptureStreamOutput& output)
      : options_(options), config_(config), output_(output) {}

  ~PulseStream() override { end(); }

  std::optional<Error> addOutput(CaptureSource source) override {
    std::lock_guard<std::mutex> hold(opLock_);
    for (CaptureSource s : outputs_) {
      if (s == source) return Error{"pulse", PA_ERR_EXIST, "output already added"};
    }
    outputs_.push_back(source);
    return std::nullopt;
  }

  void start(Completion done) override {
    std::unique_lock<std::mutex> hold(opLock_);
    if (started_) {
      hold.unlock();
      done(Error{"pulse", PA_ERR_BADSTATE, "the stream was already started"});
      return;
    }
    started_ = true;
    std::vector<CaptureSource> chosen;
    for (CaptureSource source : {CaptureSource::system, CaptureSource::mic}) {
      bool wanted = source == CaptureSource::system ? config_.capturesAudio
                                                    : config_.captureMicrophone;
      bool registered = false;
      for (CaptureSource s : outputs_) registered = registered || s == source;
      if (wanted && registered) chosen.push_back(source);
    }
    Error error;
    bool ok = true;
    for (size_t i = 0; i < chosen.size() && ok; ++i) {
      // Alone, a source wakes once per period; two take turns.
      const bool turns = chosen.size() > 1;
      sources_.push_back(std::make_unique<SourceCapture>(
          *this, chosen[i], options_, turns ? 2 * options_.turn : options_.period,
          turns ? static_cast<long>(i) * options_.turn : milliseconds(0)));
      ok = sources_.back()->open(config_, error);
    }
    if (ok) {
      std::lock_guard<std::mutex> state(stateLock_);
      // A source that failed while the next one was being set up fails the start.
      if (failure_) {
        error = *failure_;
        ok = false;
      } else {
        running_ = true;
      }
    }
    if (!ok) sources_.clear();
    hold.unlock();
    done(ok ? std::nullopt : std::optional<Error>(error));
  }

  void stop(Completion done) override {
    end();
    done(std::nullopt);
  }

  // A source's connection failed. Runs on that source's event thread with its
  // loop lock held.
  void reportFailure(const Error& error) override {
    bool notify = false;
    {
      std::lock_guard<std::mutex> state(stateLock_);
      if (!failure_) failure_ = error;
      notify = running_ && !stopping_ && !notified_;
      notified_ = notified_ || notify;
    }
    if (notify) output_.didStopWithError(error);
  }

  void deliver(const SampleBuffer& buffer, CaptureSource source) override {
    output_.didOutput(buffer, source);
  }

 private:
  // Ends every source. Each source's teardown takes its loop lock, so a failure
  // notice or delivery in progress finishes first and none follows.
  void end() {
    std::lock_guard<std::mutex> hold(opLock_);
    {
      std::lock_guard<std::mutex> state(stateLock_);
      stopping_ = true;
    }
    sources_.clear();
  }

  const PulseCaptureService::Options options_;
  const StreamConfiguration config_;
  CaptureStreamOutput& output_;

  std::mutex opLock_;  // serialises addOutput, start and stop; guards the three below
  std::vector<CaptureSource> outputs_;
  std::vector<std::unique_ptr<SourceCapture>> sources_;
  bool started_ = false;

  std::mutex stateLock_;  // guards the four below; taken inside a loop lock
  std::optional<Error> failure_;  // the first failure of any source
  bool running_ = false;          // started successfully: failures are notices now
  bool stopping_ = false;
  bool notified_ = false;
};

}  // namespace

PulseCaptureService::PulseCaptureService() : PulseCaptureService(Options{}) {}

PulseCaptureService::PulseCaptureService(Options options) : options_(std::move(options)) {}

std::optional<ShareableContent> PulseCaptureService::shareableContent(Error& error) {
  Connection connection("pulse-query", options_.server);
  if (!connection.connect(options_.connectTimeout, error)) return std::nullopt;
  LoopLock hold(connection.loop());
  struct Answer {
    bool done = false;
    std::string defaultSink;
    EventLoop* loop;
  } answer;
  answer.loop = &connection.loop();
  bool ok = query(
      connection, options_.connectTimeout,
      [&] {
        return pa_context_get_server_info(
            connection.context(),
            [](pa_context*, const pa_server_info* info, void* data) {
              auto* a = static_cast<Answer*>(data);
              if (info && info->default_sink_name) a->defaultSink = info->default_sink_name;
              a->done = true;
              a->loop->signal();
            },
            &answer);
      },
      [&] { return answer.done; }, error);
  if (!ok) return std::nullopt;
  ShareableContent content;
  if (!answer.defaultSink.empty()) content.displays.push_back(answer.defaultSink);
  return content;
}

std::unique_ptr<CaptureStream> PulseCaptureService::makeStream(const std::string& display,
                                                               const StreamConfiguration& config,
                                                               CaptureStreamOutput& output) {
  // The stream records the default sink's monitor whichever sink that is, so
  // the display (the default sink a moment ago) only said there is one.
  (void)display;
  return std::make_unique<PulseStream>(options_, config, output);
}

bool PulseCaptureService::preflightAccess() {
  Connection connection("pulse-probe", options_.server);
  Error ignored;
  return connection.connect(options_.probeTimeout, ignored);
}

bool PulseCaptureService::requestAccess() { return preflightAccess(); }

}  // namespace tolve

#include "platform/pulse/pulse_capture_service.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tolve {
namespace {

using std::chrono::milliseconds;

Error pulseError(int code) { return Error{"pulse", code, pa_strerror(code)}; }

Error timeoutError() {
  return Error{"pulse", PA_ERR_TIMEOUT, "the sound server did not answer in time"};
}

// Holds a threaded mainloop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server with its own event thread. After connect(),
// the context is used only with the loop's lock held.
class Connection {
 public:
  // `lost` runs on the event thread, lock held, when the context fails or ends.
  Connection(const char* threadName, const std::string& server, std::function<void()> lost = {})
      : server_(server), lost_(std::move(lost)) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    pa_threaded_mainloop_set_name(loop_, threadName);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tolve");
  }

  // REQUIRES: the owner has ended everything it made on this connection.
  ~Connection() {
    if (running_) {
      {
        LoopLock hold(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the event thread and connects. REQUIRES: the lock is not held.
  bool connect(milliseconds timeout, Error& error) {
    if (!loop_ || !context_) {
      error = pulseError(PA_ERR_INTERNAL);
      return false;
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      error = pulseError(PA_ERR_INTERNAL);
      return false;
    }
    running_ = true;
    LoopLock hold(loop_);
    pa_context_set_state_callback(context_, &Connection::onState, this);
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = lastError();
      return false;
    }
    auto settled = [&] {
      pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!waitFor(settled, timeout)) {
      error = timeoutError();
      return false;
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      error = lastError();
      return false;
    }
    return true;
  }

  // Waits on the event thread's signals until `done()` holds or `timeout` passes;
  // returns done(). REQUIRES: the lock is held, the thread runs.
  template <class Pred>
  bool waitFor(Pred done, milliseconds timeout) {
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } alarm{loop_};
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          a->fired = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    if (!event) return done();
    while (!done() && !alarm.fired) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // The context's last error. REQUIRES: the lock is held.
  Error lastError() { return pulseError(pa_context_errno(context_)); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  static void onState(pa_context* context, void* data) {
    auto* self = static_cast<Connection*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->lost_) self->lost_();
  }

  const std::string server_;
  const std::function<void()> lost_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;  // the event thread was started
};

// Runs one server query on `connection` and waits for its answer. `begin`
// starts the operation with the given callback data; `finished` tells when the
// answer is complete. REQUIRES: the lock is held.
template <class Begin, class Finished>
bool query(Connection& connection, milliseconds timeout, Begin begin, Finished finished,
           Error& error) {
  pa_operation* op = begin();
  if (!op) {
    error = connection.lastError();
    return false;
  }
  bool answered = connection.waitFor(
      [&] { return finished() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  // Cancelling guarantees the callback, whose data lives in our caller, never runs later.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) {
    error = timeoutError();
    return false;
  }
  if (!finished()) {
    error = connection.lastError();
    return false;
  }
  return true;
}

std::optional<PcmFormat> formatOf(const pa_sample_spec& spec) {
  PcmFormat format;
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32NE: format.sampleType = SampleType::f32; break;
    case PA_SAMPLE_S16NE: format.sampleType = SampleType::s16; break;
    case PA_SAMPLE_S32NE: format.sampleType = SampleType::s32; break;
    default: return std::nullopt;
  }
  format.sampleRate = spec.rate;
  format.channels = spec.channels;
  format.interleaved = true;
  return format;
}

class PulseStream;

// One source's record stream on a connection of its own; the connection's event
// thread is the source's delivery thread.
class Source {
 public:
  Source(PulseStream& owner, CaptureSource which, const PulseCaptureService::Options& options);
  ~Source();

  // Connects and brings the record stream to the ready state. `display` names the
  // sink whose monitor is recorded for system sound. REQUIRES: not opened yet.
  bool open(const std::string& display, const StreamConfiguration& config, Error& error);

 private:
  static void onStreamState(pa_stream* stream, void* data);
  static void onRead(pa_stream* stream, size_t, void* data);

  PulseStream& owner_;
  const CaptureSource which_;
  const PulseCaptureService::Options& options_;
  Connection connection_;
  // Guarded by the connection's loop lock.
  pa_stream* stream_ = nullptr;
  std::optional<PcmFormat> format_;  // what the server delivers, known once ready
  size_t frameSize_ = 0;
};

class PulseStream : public CaptureStream {
 public:
  PulseStream(const PulseCaptureService::Options& options, std::string display,
              StreamConfiguration config, CaptureStreamOutput& output)
      : options_(options), display_(std::move(display)), config_(config), output_(output) {}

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
    Error error;
    bool ok = true;
    for (CaptureSource source : {CaptureSource::system, CaptureSource::mic}) {
      bool wanted = source == CaptureSource::system ? config_.capturesAudio
                                                    : config_.captureMicrophone;
      bool registered = false;
      for (CaptureSource s : outputs_) registered = registered || s == source;
      if (!wanted || !registered) continue;
      sources_.push_back(std::make_unique<Source>(*this, source, options_));
      if (!sources_.back()->open(display_, config_, error)) {
        ok = false;
        break;
      }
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

  // A source's connection or stream failed. Runs on that source's event thread
  // with its loop lock held.
  void reportFailure(const Error& error) {
    bool notify = false;
    {
      std::lock_guard<std::mutex> state(stateLock_);
      if (!failure_) failure_ = error;
      notify = running_ && !stopping_ && !notified_;
      notified_ = notified_ || notify;
    }
    if (notify) output_.didStopWithError(error);
  }

  void deliver(const SampleBuffer& buffer, CaptureSource source) {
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
  const std::string display_;
  const StreamConfiguration config_;
  CaptureStreamOutput& output_;

  std::mutex opLock_;  // serialises addOutput, start and stop; guards the three below
  std::vector<CaptureSource> outputs_;
  std::vector<std::unique_ptr<Source>> sources_;
  bool started_ = false;

  std::mutex stateLock_;  // guards the four below; taken inside a loop lock
  std::optional<Error> failure_;  // the first failure of any source
  bool running_ = false;          // started successfully: failures are notices now
  bool stopping_ = false;
  bool notified_ = false;
};

Source::Source(PulseStream& owner, CaptureSource which,
               const PulseCaptureService::Options& options)
    : owner_(owner),
      which_(which),
      options_(options),
      connection_(which == CaptureSource::system ? "sys" : "mic", options.server,
                  [this] { owner_.reportFailure(connection_.lastError()); }) {}

Source::~Source() {
  if (!stream_) return;
  LoopLock hold(connection_.loop());
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

bool Source::open(const std::string& display, const StreamConfiguration& config, Error& error) {
  if (!connection_.connect(options_.connectTimeout, error)) return false;
  LoopLock hold(connection_.loop());
  pa_context* context = connection_.context();

  std::string device;  // empty: the default source
  if (which_ == CaptureSource::system) {
    struct Answer {
      bool done = false;
      bool found = false;
      std::string monitor;
      pa_threaded_mainloop* loop;
    } answer;
    answer.loop = connection_.loop();
    bool ok = query(
        connection_, options_.connectTimeout,
        [&] {
          return pa_context_get_sink_info_by_name(
              context, display.c_str(),
              [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* a = static_cast<Answer*>(data);
                if (info && info->monitor_source_name) {
                  a->found = true;
                  a->monitor = info->monitor_source_name;
                }
                if (eol != 0) a->done = true;
                pa_threaded_mainloop_signal(a->loop, 0);
              },
              &answer);
        },
        [&] { return answer.done && answer.found; }, error);
    if (!ok) return false;
    device = answer.monitor;
  }

  pa_sample_spec spec;
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<uint32_t>(config.sampleRate);
  spec.channels = static_cast<uint8_t>(config.channelCount);
  stream_ = pa_stream_new(context, which_ == CaptureSource::system ? "system sound" : "microphone",
                          &spec, nullptr);
  if (!stream_) {
    error = connection_.lastError();
    return false;
  }
  pa_stream_set_state_callback(stream_, &Source::onStreamState, this);
  pa_stream_set_read_callback(stream_, &Source::onRead, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(options_.fragment.count()) * PA_USEC_PER_MSEC, &spec));
  if (pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    error = connection_.lastError();
    return false;
  }
  if (!connection_.waitFor([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                           options_.readyTimeout)) {
    error = timeoutError();
    return false;
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    error = connection_.lastError();
    return false;
  }
  return true;
}

void Source::onStreamState(pa_stream* stream, void* data) {
  auto* self = static_cast<Source*>(data);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    // Set here, before any read callback can run on this thread.
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    self->format_ = formatOf(*spec);
    self->frameSize_ = pa_frame_size(spec);
  }
  pa_threaded_mainloop_signal(self->connection_.loop(), 0);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    self->owner_.reportFailure(self->connection_.lastError());
  }
}

void Source::onRead(pa_stream* stream, size_t, void* data) {
  auto* self = static_cast<Source*>(data);
  for (;;) {
    size_t readable = pa_stream_readable_size(stream);
    if (readable == static_cast<size_t>(-1) || readable == 0) return;
    const void* bytes = nullptr;
    size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    SampleBuffer buffer;
    buffer.format = self->format_;
    buffer.frames = self->frameSize_ ? static_cast<int64_t>(size / self->frameSize_) : 0;
    if (bytes) {
      auto* begin = static_cast<const uint8_t*>(bytes);
      buffer.bytes.assign(begin, begin + size);
    } else {
      buffer.bytes.assign(size, 0);  // a hole: silence keeps the two sources in step
    }
    pa_stream_drop(stream);
    self->owner_.deliver(buffer, self->which_);
  }
}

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
    pa_threaded_mainloop* loop;
  } answer;
  answer.loop = connection.loop();
  bool ok = query(
      connection, options_.connectTimeout,
      [&] {
        return pa_context_get_server_info(
            connection.context(),
            [](pa_context*, const pa_server_info* info, void* data) {
              auto* a = static_cast<Answer*>(data);
              if (info && info->default_sink_name) a->defaultSink = info->default_sink_name;
              a->done = true;
              pa_threaded_mainloop_signal(a->loop, 0);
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
  return std::make_unique<PulseStream>(options_, display, config, output);
}

bool PulseCaptureService::preflightAccess() {
  Connection connection("pulse-probe", options_.server);
  Error ignored;
  return connection.connect(options_.probeTimeout, ignored);
}

bool PulseCaptureService::requestAccess() { return preflightAccess(); }

}  // namespace tolve

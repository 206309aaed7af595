#include "platform/pulse/pulse_capture_service.h"

#include "platform/pulse/event_loop.h"

#include <pulse/pulseaudio.h>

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

// Holds an event loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(EventLoop& loop) : loop_(loop) { loop_.lock(); }
  ~LoopLock() { loop_.unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  EventLoop& loop_;
};

// One connection to the server with its own event thread. After connect(),
// the context is used only with the loop's lock held.
class Connection {
 public:
  // `lost` runs on the event thread, lock held, when the context fails or ends.
  Connection(const char* threadName, const std::string& server, std::function<void()> lost = {})
      : server_(server), lost_(std::move(lost)), loop_(threadName) {
    if (loop_.api()) context_ = pa_context_new(loop_.api(), "tolve");
  }

  // REQUIRES: the owner has ended everything it made on this connection.
  ~Connection() {
    if (context_) {
      {
        LoopLock hold(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      loop_.stop();
      pa_context_unref(context_);
    }
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the event thread and connects. REQUIRES: the lock is not held.
  bool connect(milliseconds timeout, Error& error) {
    if (!context_ || !loop_.start()) {
      error = pulseError(PA_ERR_INTERNAL);
      return false;
    }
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

  // Waits on the event thread's signals until `done()` holds, `timeout` passes or
  // the thread has ended; returns done(). REQUIRES: the lock is held.
  template <class Pred>
  bool waitFor(Pred done, milliseconds timeout) {
    const EventLoop::Clock::time_point deadline = EventLoop::Clock::now() + timeout;
    while (!done() && loop_.running() && EventLoop::Clock::now() < deadline) {
      loop_.waitUntil(deadline);
    }
    return done();
  }

  // The context's last error. REQUIRES: the lock is held.
  Error lastError() { return pulseError(pa_context_errno(context_)); }

  EventLoop& loop() { return loop_; }
  pa_context* context() const { return context_; }

 private:
  static void onState(pa_context* context, void* data) {
    auto* self = static_cast<Connection*>(data);
    self->loop_.signal();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->lost_) self->lost_();
  }

  const std::string server_;
  const std::function<void()> lost_;
  EventLoop loop_;
  pa_context* context_ = nullptr;  // null when the loop could not be made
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
//
// Delivery: the first samples go out as soon as they arrive (the warm-up). From
// then on the thread wakes at most once per period (a little over 0.1 s) instead
// of once per packet, and hands on what it took in as one buffer. A stop or a
// failure delivers what the thread holds, on this thread.
class Source {
 public:
  // Once warmed up, the thread wakes every `period` at `phase` (EventLoop::pace).
  Source(PulseStream& owner, CaptureSource which, const PulseCaptureService::Options& options,
         milliseconds period, milliseconds phase);
  // Delivers what is left (on the source's thread), then ends the stream.
  ~Source();

  // Connects and brings the record stream to the ready state. `display` names the
  // sink whose monitor is recorded for system sound. REQUIRES: not opened yet.
  bool open(const std::string& display, const StreamConfiguration& config, Error& error);

 private:
  static void onStreamState(pa_stream* stream, void* data);
  static void onRead(pa_stream* stream, size_t, void* data);
  // After each dispatch, on the event thread.
  void afterDispatch();
  // Moves everything the stream holds to the end of the buffer being gathered.
  void take();
  // Hands on the whole frames gathered so far.
  void deliver();
  // Buffer sizes that let the server gather `fragment` of sound per packet.
  pa_buffer_attr bufferAttr(milliseconds fragment) const;

  PulseStream& owner_;
  const CaptureSource which_;
  const PulseCaptureService::Options& options_;
  const milliseconds period_;
  const milliseconds phase_;
  Connection connection_;
  // Guarded by the connection's loop lock.
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};             // what this stream asks for
  std::optional<PcmFormat> format_;  // what the server delivers, known once ready
  size_t frameSize_ = 0;
  size_t warmUpBytes_ = 0;     // delivered as it arrives, before pacing starts
  size_t warmedBytes_ = 0;
  bool arrived_ = false;       // the stream received something since the last take()
  bool settled_ = false;       // the warm-up is over: pacing from now on
  bool drainRequested_ = false;  // the destructor waits for what is left
  bool finished_ = false;      // nothing more is delivered
  // The buffer being gathered (received, not yet delivered) and then delivered;
  // its storage is kept from one delivery to the next.
  SampleBuffer out_;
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
      sources_.push_back(std::make_unique<Source>(
          *this, chosen[i], options_, turns ? 2 * options_.turn : options_.period,
          turns ? static_cast<long>(i) * options_.turn : milliseconds(0)));
      ok = sources_.back()->open(display_, config_, error);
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
               const PulseCaptureService::Options& options, milliseconds period,
               milliseconds phase)
    : owner_(owner),
      which_(which),
      options_(options),
      period_(period),
      phase_(phase),
      connection_(which == CaptureSource::system ? "sys" : "mic", options.server,
                  [this] { owner_.reportFailure(connection_.lastError()); }) {}

Source::~Source() {
  if (!stream_) return;
  EventLoop& loop = connection_.loop();
  LoopLock hold(loop);
  if (!finished_ && loop.running()) {
    // What the thread holds goes out on the thread, before the stream ends.
    drainRequested_ = true;
    loop.hurry();
    const auto deadline = EventLoop::Clock::now() + options_.readyTimeout;
    while (!finished_ && loop.running() && EventLoop::Clock::now() < deadline) {
      loop.waitUntil(deadline);
    }
  }
  finished_ = true;
  loop.afterDispatch(nullptr);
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
      EventLoop* loop;
    } answer;
    answer.loop = &connection_.loop();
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
                a->loop->signal();
              },
              &answer);
        },
        [&] { return answer.done && answer.found; }, error);
    if (!ok) return false;
    device = answer.monitor;
  }

  spec_.format = PA_SAMPLE_FLOAT32NE;
  spec_.rate = static_cast<uint32_t>(config.sampleRate);
  spec_.channels = static_cast<uint8_t>(config.channelCount);
  stream_ = pa_stream_new(context, which_ == CaptureSource::system ? "system sound" : "microphone",
                          &spec_, nullptr);
  if (!stream_) {
    error = connection_.lastError();
    return false;
  }
  connection_.loop().afterDispatch([this] { afterDispatch(); });
  pa_stream_set_state_callback(stream_, &Source::onStreamState, this);
  pa_stream_set_read_callback(stream_, &Source::onRead, this);
  pa_buffer_attr attr = bufferAttr(options_.firstFragment);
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
    // Set here, before any sound can arrive on this thread.
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    self->format_ = formatOf(*spec);
    self->frameSize_ = pa_frame_size(spec);
    self->warmUpBytes_ = pa_usec_to_bytes(
        static_cast<pa_usec_t>(self->options_.warmUp.count()) * PA_USEC_PER_MSEC, spec);
  }
  self->connection_.loop().signal();
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    // The sound that arrived before the end belongs in the recording.
    if (!self->finished_) self->deliver();
    self->finished_ = true;
    self->connection_.loop().signal();
    self->owner_.reportFailure(self->connection_.lastError());
  }
}

void Source::onRead(pa_stream*, size_t, void* data) {
  // A wake-up often brings several packets, each with a call here; they are
  // taken together after the dispatch.
  static_cast<Source*>(data)->arrived_ = true;
}

void Source::afterDispatch() {
  if (!stream_ || finished_) return;
  if (arrived_) take();
  if (drainRequested_) {
    deliver();
    finished_ = true;
    connection_.loop().signal();
    return;
  }
  if (settled_) {
    deliver();
    return;
  }
  if (out_.bytes.empty()) return;
  // Until the resampler has given its first samples, sound goes out as it
  // arrives, so the recording has them soon after it starts.
  warmedBytes_ += out_.bytes.size();
  deliver();
  if (warmedBytes_ < warmUpBytes_) return;
  settled_ = true;
  // From now on the server may gather longer packets, and this thread wakes at
  // most once per period.
  pa_buffer_attr attr = bufferAttr(options_.fragment);
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
  connection_.loop().pace(period_, phase_);
}

void Source::take() {
  arrived_ = false;
  std::vector<uint8_t>& bytes = out_.bytes;
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    // An empty stream gives no data and no size; a failure too.
    if (pa_stream_peek(stream_, &data, &size) < 0 || size == 0) return;
    if (data) {
      auto* begin = static_cast<const uint8_t*>(data);
      bytes.insert(bytes.end(), begin, begin + size);
    } else {
      bytes.resize(bytes.size() + size, 0);  // a hole: silence keeps the two sources in step
    }
    pa_stream_drop(stream_);
  }
}

void Source::deliver() {
  std::vector<uint8_t>& bytes = out_.bytes;
  const size_t whole = frameSize_ ? bytes.size() / frameSize_ * frameSize_ : 0;
  if (whole == 0) return;
  // Packets hold whole frames; were one to end inside a frame, the rest of that
  // frame would wait for the next packet.
  std::vector<uint8_t> part(bytes.begin() + static_cast<ptrdiff_t>(whole), bytes.end());
  bytes.resize(whole);
  out_.format = format_;
  out_.frames = static_cast<int64_t>(whole / frameSize_);
  owner_.deliver(out_, which_);
  bytes.assign(part.begin(), part.end());
}

pa_buffer_attr Source::bufferAttr(milliseconds fragment) const {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &spec_));
  return attr;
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
  return std::make_unique<PulseStream>(options_, display, config, output);
}

bool PulseCaptureService::preflightAccess() {
  Connection connection("pulse-probe", options_.server);
  Error ignored;
  return connection.connect(options_.probeTimeout, ignored);
}

bool PulseCaptureService::requestAccess() { return preflightAccess(); }

}  // namespace tolve

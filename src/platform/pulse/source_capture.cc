#include "platform/pulse/source_capture.h"

#include <pulse/rtclock.h>

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace tolve {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every stream names a role of its own: a stream without one takes the client's,
// and a host started with PULSE_PROP_media.role=phone (a common way to make a
// meeting app duck music) would hand "phone" on, which makes PulseAudio's
// bluetooth policy, and WirePlumber for its "Communication", switch a headset
// into its call profile.
constexpr const char* kRole = "production";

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

// The duration of `bytes` of `spec`, in ns.
int64_t nanosecondsOf(size_t bytes, const pa_sample_spec& spec) {
  const size_t frame = pa_frame_size(&spec);
  if (frame == 0 || spec.rate == 0) return 0;
  return static_cast<int64_t>(static_cast<double>(bytes / frame) * 1e9 / spec.rate);
}

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

pa_usec_t usecOf(steady_clock::duration d) {
  return static_cast<pa_usec_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// The first timing reports of a new stream are wrong by tens of ms: on
// PulseAudio 16 (through libpulse's smoothing) its first 0.1 to 0.25 s were placed 12 to 48 ms late or 210 ms
// early, right within 0.1 ms from 0.3 s on; on PipeWire 0.3.65 40 to 70 ms late,
// and (its reports asked for as fast as they come) 30 to 40 ms late at 0.3 s,
// within 5 ms from 0.6 s on. A new stream that replaces one that still records
// takes over only then, so that the times of its first buffers place them; into
// a gap it goes at once.
constexpr milliseconds kFirstReportsLate{300};
constexpr milliseconds kFirstReportsLateOnPipeWire{600};
constexpr milliseconds kYoung{1000};  // asking for reports that long

// The failures of a stream that mean its device is gone or never was: followed
// like any change, not the server refusing us.
bool isDeviceError(int error) { return error == PA_ERR_NOENTITY || error == PA_ERR_KILLED; }

}  // namespace

struct SourceCapture::Feed {
  SourceCapture* source = nullptr;
  std::string device;  // the server's source it records
  pa_stream* stream = nullptr;
  // Known once ready.
  bool ready = false;
  uint32_t deviceIndex = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  std::optional<PcmFormat> format;  // what the server delivers
  size_t frameSize = 0;
  // The buffer being gathered (received, not yet delivered); its storage is kept
  // from one delivery to the next. `stamped`: its time is set.
  SampleBuffer out;
  bool stamped = false;
  bool strayed = false;  // the server moved it elsewhere
  // Times: from the least late of the recent timing reports (`lows`, each
  // later one less late, by position in the stream, in ns); `taken` bytes were
  // read so far.
  struct Late {
    int64_t position;
    int64_t late;
  };
  std::deque<Late> lows;
  size_t taken = 0;
  // Whether the stream's timing data may differ from what `lows` last took
  // in: a report came, or a round of dispatch began since (libpulse says
  // when a report comes, not when it sets its data aside).
  bool reportChanged = true;
  uint64_t takenInRound = 0;  // the round of dispatch that last read the data
  steady_clock::time_point readyAt;
  pa_operation* report = nullptr;  // a timing report asked for, on its way
};

SourceCapture::SourceCapture(Owner& owner, CaptureSource which,
                             const PulseCaptureService::Options& options, milliseconds period,
                             milliseconds phase)
    : owner_(owner),
      which_(which),
      options_(options),
      period_(period),
      phase_(phase),
      connection_(which == CaptureSource::system ? "sys" : "mic", options.server,
                  [this] { connectionLost(); }) {}

SourceCapture::~SourceCapture() {
  pa_context* context = connection_.context();
  if (!context) return;
  EventLoop& loop = connection_.loop();
  LoopLock hold(loop);
  if (!finished_ && recorded_ && loop.running()) {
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
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  endQuery();
  stopGaps();
  for (pa_time_event* timer : {settleTimer_, gapTimer_}) {
    if (timer) loop.api()->time_free(timer);
  }
  end(next_);
  end(recorded_);
}

std::optional<Error> SourceCapture::open(const StreamConfiguration& config) {
  if (std::optional<Error> error = connection_.connect(options_.connectTimeout)) return error;
  LoopLock hold(connection_.loop());
  pa_context* context = connection_.context();
  spec_.format = PA_SAMPLE_FLOAT32NE;
  spec_.rate = static_cast<uint32_t>(config.sampleRate);
  spec_.channels = static_cast<uint8_t>(config.channelCount);
  connection_.loop().afterDispatch([this] { afterDispatch(); });

  // Subscribed before the first look, so that no change after it goes unseen.
  pa_context_set_subscribe_callback(context, &SourceCapture::onEvent, this);
  auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
      (which_ == CaptureSource::system ? PA_SUBSCRIPTION_MASK_SINK : 0));
  if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
  follow();
  if (!connection_.waitFor([&] { return status_ != Status::opening; }, options_.readyTimeout)) {
    status_ = Status::failed;
    return timeoutError();
  }
  if (status_ == Status::failed) return startError_ ? *startError_ : connection_.lastError();
  return std::nullopt;
}

void SourceCapture::onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                            void* data) {
  auto* self = static_cast<SourceCapture*>(data);
  if (self->finished_ || self->drainRequested_) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE && facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    // A stream whose device left may stay connected without a word (PipeWire
    // leaves it unlinked): from now on it is a gap.
    if (self->next_ && self->next_->deviceIndex == index) self->end(self->next_);
    if (self->recorded_ && self->recorded_->deviceIndex == index) self->dropRecorded();
  }
  // A device's own changes (volume, state: our own streams cause those) move
  // no default.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
    self->retried_ = false;
    self->changed();
  }
}

void SourceCapture::changed() {
  // Until the source knows where to record, its thread answers at once rather
  // than once a period: the look takes two round trips to the server.
  connection_.loop().pace(milliseconds(0));
  const steady_clock::time_point now = steady_clock::now();
  if (!settling_) {
    settling_ = true;
    firstChange_ = now;
  }
  const steady_clock::time_point due =
      std::min(now + options_.settle, firstChange_ + options_.settleAtMost);
  const pa_usec_t at = pa_rtclock_now() + usecOf(due - now);
  if (settleTimer_) {
    pa_context_rttime_restart(connection_.context(), settleTimer_, at);
  } else {
    settleTimer_ = pa_context_rttime_new(connection_.context(), at, &SourceCapture::onSettled, this);
  }
}

void SourceCapture::onSettled(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                              void* data) {
  auto* self = static_cast<SourceCapture*>(data);
  self->settling_ = false;
  if (!self->finished_ && !self->drainRequested_) self->follow();
}

void SourceCapture::follow() {
  endQuery();
  found_.reset();
  query_ = pa_context_get_server_info(connection_.context(), &SourceCapture::onServerInfo, this);
}

void SourceCapture::answered() {
  pa_operation_unref(query_);
  query_ = nullptr;
}

void SourceCapture::endQuery() {
  if (!query_) return;
  if (pa_operation_get_state(query_) == PA_OPERATION_RUNNING) pa_operation_cancel(query_);
  pa_operation_unref(query_);
  query_ = nullptr;
}

void SourceCapture::onServerInfo(pa_context* context, const pa_server_info* info, void* data) {
  auto* self = static_cast<SourceCapture*>(data);
  self->answered();
  if (!info || self->finished_ || self->drainRequested_) return;  // no answer: the connection goes
  self->pipewire_ = info->server_name && std::strstr(info->server_name, "PipeWire");
  const bool system = self->which_ == CaptureSource::system;
  const char* name = system ? info->default_sink_name : info->default_source_name;
  // PipeWire's pulse server names a placeholder ("@DEFAULT_SINK@") while it has
  // no default, for a moment during a change or for as long as no device is there.
  if (!name || name[0] == '\0' || name[0] == '@') {
    self->retarget(std::nullopt);
    return;
  }
  self->query_ = system ? pa_context_get_sink_info_by_name(context, name,
                                                           &SourceCapture::onSinkInfo, self)
                        : pa_context_get_source_info_by_name(context, name,
                                                             &SourceCapture::onSourceInfo, self);
}

void SourceCapture::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* self = static_cast<SourceCapture*>(data);
  if (info && info->monitor_source_name) self->found_ = info->monitor_source_name;
  if (eol == 0) return;
  // eol < 0: the default sink has gone since the server named it.
  self->deviceFound();
}

void SourceCapture::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* self = static_cast<SourceCapture*>(data);
  // A monitor is another device's output, never a microphone: PulseAudio makes
  // one the default source when no real one is left.
  if (info && info->name && info->monitor_of_sink == PA_INVALID_INDEX) self->found_ = info->name;
  if (eol == 0) return;
  self->deviceFound();
}

void SourceCapture::deviceFound() {
  answered();
  if (finished_ || drainRequested_) return;
  std::optional<std::string> device = std::move(found_);
  found_.reset();
  retarget(device);
}

void SourceCapture::repace() {
  // A new stream that waits to take over has its timing reports answered as
  // they come, not once a period: a paced thread would ask for them at one
  // point of the period only.
  if (settled_ && !settling_ && !(next_ && (!next_->ready || !trusted(*next_)))) {
    connection_.loop().pace(period_, phase_);
  }
}

void SourceCapture::retarget(const std::optional<std::string>& device) {
  if (!device) {
    end(next_);
    dropRecorded();
    startGaps();
    if (status_ == Status::opening) status_ = Status::recording;
    signal();
    repace();
    return;
  }
  if (next_) {
    if (next_->device == *device) return;  // already on its way
    end(next_);
  }
  if (!recorded_ || recorded_->device != *device) {
    std::optional<Error> error = openFeed(*device);
    if (!error) return;  // paced again once it is ready
    if (status_ == Status::opening) {
      status_ = Status::failed;
      startError_ = error;
      signal();
    } else if (!recorded_) {
      startGaps();
    }
  }
  repace();
}

std::optional<Error> SourceCapture::openFeed(const std::string& device) {
  auto feed = std::make_unique<Feed>();
  feed->source = this;
  feed->device = device;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, kRole);
  feed->stream = pa_stream_new_with_proplist(
      connection_.context(), which_ == CaptureSource::system ? "system sound" : "microphone",
      &spec_, nullptr, props);
  pa_proplist_free(props);
  if (!feed->stream) return connection_.lastError();
  pa_stream_set_state_callback(feed->stream, &SourceCapture::onStreamState, feed.get());
  pa_stream_set_read_callback(feed->stream, &SourceCapture::onRead, feed.get());
  pa_stream_set_moved_callback(feed->stream, &SourceCapture::onMoved, feed.get());
  pa_stream_set_latency_update_callback(feed->stream, &SourceCapture::onReportArrived, feed.get());
  const pa_buffer_attr attr = bufferAttr(settled_ ? options_.fragment : options_.firstFragment);
  // Never moved by the server: PulseAudio moves a monitor stream whose sink went
  // away onto the microphone. The timing updates are what the buffers' times
  // are read from.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
      PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(feed->stream, device.c_str(), &attr, flags) < 0) {
    Error error = connection_.lastError();
    end(feed);
    return error;
  }
  next_ = std::move(feed);
  return std::nullopt;
}

void SourceCapture::onStreamState(pa_stream* stream, void* data) {
  auto* feed = static_cast<Feed*>(data);
  SourceCapture* self = feed->source;
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    // Set here, before any sound can arrive on this thread.
    feed->ready = true;
    feed->readyAt = steady_clock::now();
    feed->spec = *pa_stream_get_sample_spec(stream);
    feed->format = formatOf(feed->spec);
    feed->frameSize = pa_frame_size(&feed->spec);
    feed->deviceIndex = pa_stream_get_device_index(stream);
    if (feed == self->next_.get() && !self->recorded_) self->promote();
    self->repace();
    self->signal();
  } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    // When the connection ends, connectionLost() has already said so.
    if (self->connection_.good()) self->lose(*feed, pa_context_errno(self->connection_.context()));
  }
}

void SourceCapture::onMoved(pa_stream* stream, void* data) {
  auto* feed = static_cast<Feed*>(data);
  const char* device = pa_stream_get_device_name(stream);
  // Moved against our will, somewhere else than where it should record: ended
  // after the dispatch, not inside the stream's own callback.
  if (!device || feed->device != device) feed->strayed = true;
}

void SourceCapture::lose(Feed& feed, int error) {
  const bool next = &feed == next_.get();
  if (!next && &feed != recorded_.get()) return;
  if (status_ == Status::opening && !isDeviceError(error)) {
    // While the start waits: the server refused the stream.
    end(next ? next_ : recorded_);
    status_ = Status::failed;
    startError_ = pulseError(error);
    signal();
    return;
  }
  if (next) {
    end(next_);
    if (!recorded_) startGaps();
  } else {
    dropRecorded();
  }
  repace();
  // The device may have gone before the change event that tells: look again,
  // once until the next change (a device that keeps refusing is not tried in a loop).
  if (!retried_) {
    retried_ = true;
    changed();
  }
}

void SourceCapture::dropRecorded() {
  if (!recorded_) return;
  deliver(*recorded_);
  end(recorded_);
  startGaps();
}

void SourceCapture::promote() {
  // The cut: the old feed's sound up to now, the new one's from now on.
  if (recorded_) {
    deliver(*recorded_);
    end(recorded_);
  }
  recorded_ = std::move(next_);
  recorded_->out.restart = restarts_;
  restarts_ = true;
  if (warmUpBytes_ == 0) {
    warmUpBytes_ = pa_usec_to_bytes(
        static_cast<pa_usec_t>(options_.warmUp.count()) * PA_USEC_PER_MSEC, &recorded_->spec);
  }
  if (status_ == Status::opening) status_ = Status::recording;
  signal();
}

void SourceCapture::connectionLost() {
  if (finished_) return;
  if (recorded_) deliver(*recorded_);
  stopGaps();
  finished_ = true;
  Error error = connection_.lastError();
  if (status_ == Status::opening) {
    status_ = Status::failed;
    startError_ = error;
  }
  signal();
  owner_.reportFailure(error);
}

void SourceCapture::end(std::unique_ptr<Feed>& feed) {
  if (!feed) return;
  // Cancelled, its callback never runs: the feed goes now.
  if (feed->report) {
    pa_operation_cancel(feed->report);
    pa_operation_unref(feed->report);
  }
  pa_stream_set_state_callback(feed->stream, nullptr, nullptr);
  pa_stream_set_read_callback(feed->stream, nullptr, nullptr);
  pa_stream_set_moved_callback(feed->stream, nullptr, nullptr);
  pa_stream_set_latency_update_callback(feed->stream, nullptr, nullptr);
  pa_stream_disconnect(feed->stream);
  pa_stream_unref(feed->stream);
  feed.reset();
}

void SourceCapture::startGaps() {
  if (inGap_ || finished_) return;
  inGap_ = true;
  onGapDue(nullptr, nullptr, nullptr, this);
}

void SourceCapture::stopGaps() {
  if (!inGap_) return;
  inGap_ = false;
  if (gapTimer_) pa_context_rttime_restart(connection_.context(), gapTimer_, PA_USEC_INVALID);
}

void SourceCapture::onGapDue(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                             void* data) {
  auto* self = static_cast<SourceCapture*>(data);
  if (!self->inGap_ || self->finished_) return;
  SampleBuffer notice;
  notice.time = steadyNowNs();
  // A stream that records and has not delivered yet holds sound from before
  // now: the gap ends where that sound begins.
  if (self->recorded_) notice.time = std::min(notice.time, self->firstTime(*self->recorded_));
  self->owner_.deliver(notice, self->which_);
  self->restarts_ = true;
  const pa_usec_t at =
      pa_rtclock_now() + static_cast<pa_usec_t>(self->options_.gapInterval.count()) * PA_USEC_PER_MSEC;
  pa_context* context = self->connection_.context();
  if (self->gapTimer_) {
    pa_context_rttime_restart(context, self->gapTimer_, at);
  } else {
    self->gapTimer_ = pa_context_rttime_new(context, at, &SourceCapture::onGapDue, self);
  }
}

void SourceCapture::onRead(pa_stream*, size_t readable, void* data) {
  // Taken at once: a stream that fails next (its device gone) can no longer be read.
  auto* feed = static_cast<Feed*>(data);
  feed->source->take(*feed, readable);
}

void SourceCapture::afterDispatch() {
  ++rounds_;
  if (finished_) return;
  if (next_ && next_->strayed) lose(*next_, PA_ERR_KILLED);
  if (recorded_ && recorded_->strayed) lose(*recorded_, PA_ERR_KILLED);
  // A new feed takes over once it can deliver, or at once when there is none.
  if (next_ && next_->ready && (!recorded_ || (!next_->out.bytes.empty() && trusted(*next_)))) {
    promote();
    repace();
  }
  if (drainRequested_) {
    if (recorded_) deliver(*recorded_);
    finished_ = true;
    signal();
    return;
  }
  if (!recorded_) return;
  Feed& feed = *recorded_;
  if (settled_) {
    deliver(feed);
    return;
  }
  // Until the resampler has given its first samples, sound goes out as it
  // arrives, so the recording has them soon after it starts.
  const size_t size = feed.out.bytes.size();
  if (!deliver(feed)) return;
  warmedBytes_ += size;
  if (warmedBytes_ < warmUpBytes_) return;
  settled_ = true;
  // From now on the server may gather longer packets, and this thread wakes at
  // most once per period.
  pa_buffer_attr attr = bufferAttr(options_.fragment);
  for (Feed* f : {recorded_.get(), next_.get()}) {
    if (!f) continue;
    if (pa_operation* op = pa_stream_set_buffer_attr(f->stream, &attr, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }
  connection_.loop().pace(period_, phase_);
}

void SourceCapture::take(Feed& feed, size_t readable) {
  std::vector<uint8_t>& bytes = feed.out.bytes;
  // The callback comes once per packet, with all the stream holds: once that is
  // taken, a further peek would only find it empty (each call into libpulse
  // costs a system call of its own, a check that the process has not forked).
  while (readable > 0) {
    const void* data = nullptr;
    size_t size = 0;
    // An empty stream gives no data and no size; a failure too.
    if (pa_stream_peek(feed.stream, &data, &size) < 0 || size == 0) return;
    noteReport(feed);
    if (!feed.stamped) {
      // Less the part frame left over from the last buffer.
      feed.out.time = stamp(feed, size) - nanosecondsOf(bytes.size(), feed.spec);
      feed.stamped = true;
    }
    if (data) {
      auto* begin = static_cast<const uint8_t*>(data);
      bytes.insert(bytes.end(), begin, begin + size);
    } else {
      bytes.resize(bytes.size() + size, 0);  // a hole: silence keeps the two sources in step
    }
    pa_stream_drop(feed.stream);
    feed.taken += size;
    readable -= std::min(readable, size);
  }
}

int64_t SourceCapture::stamp(Feed& feed, size_t arriving) {
  const int64_t now = steadyNowNs();
  if (!feed.lows.empty()) return nanosecondsOf(feed.taken, feed.spec) + feed.lows.front().late;
  // Before the first timing report: its arrival.
  return now - nanosecondsOf(arriving, feed.spec);
}

void SourceCapture::onReportArrived(pa_stream*, void* data) {
  static_cast<Feed*>(data)->reportChanged = true;
}

void SourceCapture::noteReport(Feed& feed) {
  if (feed.takenInRound != rounds_) {
    feed.takenInRound = rounds_;
    feed.reportChanged = true;
  }
  if (!feed.reportChanged && !feed.lows.empty()) {
    // The same report as at the last packet: libpulse has moved its read index
    // on by what was taken since, so the report puts this packet exactly as
    // late as the last one (to the microsecond the clocks are read to), and
    // it stands for the report from here on. Asking libpulse again costs a
    // system call per packet (its check that the process has not forked).
    const int64_t position = nanosecondsOf(feed.taken, feed.spec);
    feed.lows.back().position = position;
    dropOldLows(feed, position);
    askForReport(feed);
    return;
  }
  const pa_timing_info* info = pa_stream_get_timing_info(feed.stream);
  if (!info || info->read_index_corrupt || info->write_index_corrupt) return;
  feed.reportChanged = false;
  const int64_t now = steadyNowNs();
  timeval wall{};
  gettimeofday(&wall, nullptr);
  const int64_t age = (static_cast<int64_t>(wall.tv_sec) - info->timestamp.tv_sec) * 1000000000 +
                      (static_cast<int64_t>(wall.tv_usec) - info->timestamp.tv_usec) * 1000;
  // The frame at the write index was captured the source's latency before the
  // report; the first frame not read yet lies the bytes between them away.
  const int64_t ahead = info->read_index - info->write_index;
  const int64_t gap = nanosecondsOf(static_cast<size_t>(ahead < 0 ? -ahead : ahead), feed.spec);
  const int64_t first =
      now - age - static_cast<int64_t>(info->source_usec) * 1000 + (ahead < 0 ? -gap : gap);
  // Reports are late by up to a block of the device, never early: PipeWire
  // rounds its write index down to its blocks (up to about 40 ms), and a
  // PulseAudio device that renders in blocks (its null sinks: 200 ms) reports
  // wherever in a block it is. The least late one of the last few seconds is
  // the truth. (libpulse's smoothing of them, pa_stream_get_latency, wandered
  // on such a PulseAudio device by up to 26 ms within three seconds, the
  // microphone by several times more than the system sound, and the timeline
  // followed it: a steady echo path moved in the recording by milliseconds.)
  const int64_t position = nanosecondsOf(feed.taken, feed.spec);
  const int64_t late = first - position;
  std::deque<Feed::Late>& lows = feed.lows;
  while (!lows.empty() && lows.back().late >= late) lows.pop_back();
  lows.push_back({position, late});
  dropOldLows(feed, position);
  askForReport(feed);
}

void SourceCapture::dropOldLows(Feed& feed, int64_t position) const {
  const int64_t window = std::chrono::nanoseconds(options_.stampWindow).count();
  while (feed.lows.front().position < position - window) feed.lows.pop_front();
}

void SourceCapture::askForReport(Feed& feed) {
  // A young stream asks for reports as fast as they come, so that its times
  // are right soon.
  if (steady_clock::now() - feed.readyAt < kYoung && !feed.report) {
    feed.report = pa_stream_update_timing_info(feed.stream, &SourceCapture::onReport, &feed);
  }
}

void SourceCapture::onReport(pa_stream*, int success, void* data) {
  auto* feed = static_cast<Feed*>(data);
  pa_operation_unref(feed->report);
  feed->report = nullptr;
  // A stream that waits to take over from one that records takes each report
  // as it comes and asks for the next at once (its thread is not paced then):
  // reports read and asked for only as packets arrive all fall just after the
  // device rendered a block, on PulseAudio's null sinks about equally late by
  // 10 to 15 ms, so the least late one came seconds after a switch and the
  // timeline pulled the stream to it by resampling, 300 ppm and more for
  // seconds. (The first stream of a recording keeps to its packets: taking
  // every report of its first second made the echo scenes' results wander.)
  SourceCapture* self = feed->source;
  if (success && feed->ready && feed == self->next_.get() && self->recorded_) self->noteReport(*feed);
}

int64_t SourceCapture::firstTime(const Feed& feed) const {
  const int64_t held = nanosecondsOf(feed.out.bytes.size(), feed.spec);
  if (!feed.lows.empty()) return nanosecondsOf(feed.taken, feed.spec) - held + feed.lows.front().late;
  if (feed.stamped) return feed.out.time;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(feed.readyAt.time_since_epoch())
      .count();
}

bool SourceCapture::trusted(const Feed& feed) const {
  return steady_clock::now() - feed.readyAt >=
         (pipewire_ ? kFirstReportsLateOnPipeWire : kFirstReportsLate);
}

bool SourceCapture::deliver(Feed& feed) {
  std::vector<uint8_t>& bytes = feed.out.bytes;
  const size_t whole = feed.frameSize ? bytes.size() / feed.frameSize * feed.frameSize : 0;
  if (whole == 0) return false;
  // The best the reports so far can tell, later ones included. The recording's
  // first stream goes out at once, and its first moments have no time to tell
  // (0: they follow the buffer before).
  feed.out.time = feed.out.restart || trusted(feed) ? firstTime(feed) : 0;
  stopGaps();
  // Packets hold whole frames; were one to end inside a frame, the rest of that
  // frame would wait for the next packet.
  std::vector<uint8_t> part(bytes.begin() + static_cast<ptrdiff_t>(whole), bytes.end());
  bytes.resize(whole);
  feed.out.format = feed.format;
  feed.out.frames = static_cast<int64_t>(whole / feed.frameSize);
  owner_.deliver(feed.out, which_);
  feed.out.restart = false;
  feed.stamped = false;
  bytes.assign(part.begin(), part.end());
  return true;
}

pa_buffer_attr SourceCapture::bufferAttr(milliseconds fragment) const {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &spec_));
  return attr;
}

}  // namespace tolve

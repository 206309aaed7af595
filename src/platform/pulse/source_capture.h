#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_service.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/pulse_capture_service.h"

namespace tolve {

// One source of a recording ("sys" or "mic") on a connection of its own, whose
// event thread delivers that source's buffers. It records the server's current
// default device (system sound: the monitor of the default sink; microphone: the
// default source, unless that is a monitor) and follows it: on every change of
// the server's defaults or devices it looks again, once the burst of changes has
// settled, and when the device to record is another one it opens a stream there
// and ends the old one when the new one takes over: once its times can be
// trusted (a few tenths of a second), the old one's sound up to then goes out,
// then the new one's from its start, its first buffer marked `restart`; the two
// overlap in time. Streams are connected so that the server never moves them.
// While the source has no stream that delivers, it sends a gap notice at least
// every 100 ms. Each buffer's `time` comes from the stream's timing reports
// (sample_buffer.h).
//
// Delivery: the first samples go out as soon as they arrive (the warm-up). From
// then on the thread wakes at most once per period (a little over 0.1 s) instead
// of once per packet, and hands on what it took in as one buffer. A stop or a
// lost connection delivers what the thread holds, on this thread, first.
class SourceCapture {
 public:
  // Receives what the source produces; every call runs on the source's thread.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void deliver(const SampleBuffer& buffer, CaptureSource source) = 0;
    // The connection failed or ended: the source delivers nothing more.
    virtual void reportFailure(const Error& error) = 0;
  };

  // Once warmed up, the thread wakes every `period` at `phase` (EventLoop::pace).
  // `owner` and `options` must outlive the source.
  SourceCapture(Owner& owner, CaptureSource which, const PulseCaptureService::Options& options,
                std::chrono::milliseconds period, std::chrono::milliseconds phase);
  // Delivers what is left (on the source's thread), then ends every stream; no
  // call to the owner runs or follows once it returns.
  ~SourceCapture();

  SourceCapture(const SourceCapture&) = delete;
  SourceCapture& operator=(const SourceCapture&) = delete;

  // Connects and waits until the source records: its stream is ready, or there
  // is no device to record (then it sends gap notices until one appears). Fails
  // on a connection failure, the server's refusal of a stream, or a timeout.
  // REQUIRES: called once.
  std::optional<Error> open(const StreamConfiguration& config);

 private:
  struct Feed;  // one record stream on one device
  enum class Status { opening, recording, failed };

  static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                      void* data);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* data);
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* data);
  static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* data);
  static void onStreamState(pa_stream* stream, void* data);
  static void onRead(pa_stream* stream, size_t, void* data);
  static void onMoved(pa_stream* stream, void* data);
  static void onReport(pa_stream* stream, int success, void* data);
  static void onReportArrived(pa_stream* stream, void* data);
  static void onSettled(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data);
  static void onGapDue(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data);

  // Every member function below runs with the loop lock held.

  // A change that may move the device to record: look again once changes settle.
  void changed();
  // Asks the server which device to record now; retarget() takes the answer.
  void follow();
  // Cancels the query in flight, if any.
  void endQuery();
  // The query in flight has its answer (called from its own callback).
  void answered();
  // The device query has ended: records what it found (found_), if the source still runs.
  void deviceFound();
  // Records `device` from now on; none: the source has no device to record.
  void retarget(const std::optional<std::string>& device);
  // Back to pacing once the source knows where it records and a new stream has
  // taken over.
  void repace();
  // Opens a stream on `device` as the next feed.
  std::optional<Error> openFeed(const std::string& device);
  // The feed becomes the recorded one; the old one's sound up to now goes out first.
  void promote();
  // `feed` failed, was moved against our will, or lost its device.
  void lose(Feed& feed, int error);
  // Ends the recorded feed after delivering what it holds, and starts the gap notices.
  void dropRecorded();
  void connectionLost();
  void end(std::unique_ptr<Feed>& feed);
  void startGaps();
  void stopGaps();
  // After each dispatch, on the event thread.
  void afterDispatch();
  // Moves everything `feed`'s stream holds (`readable` bytes) to the end of the
  // buffer it gathers.
  void take(Feed& feed, size_t readable);
  // When the first frame `feed` has not read yet was captured; `arriving` bytes
  // have just come.
  int64_t stamp(Feed& feed, size_t arriving);
  // When the first frame `feed` holds (or, holding none, will hold) was captured.
  int64_t firstTime(const Feed& feed) const;
  // Takes the stream's latest timing report into `feed`'s envelope; called
  // before each packet is taken.
  void noteReport(Feed& feed);
  // Forgets the reports from more than the stamp window before `position`.
  void dropOldLows(Feed& feed, int64_t position) const;
  // While `feed` is young, asks for the next report unless one is on its way.
  void askForReport(Feed& feed);
  // Whether `feed`'s times can be trusted yet: after its first timing reports.
  bool trusted(const Feed& feed) const;
  // Hands on the whole frames `feed` gathered so far; whether there were any.
  // Ends the gap notices.
  bool deliver(Feed& feed);
  // Buffer sizes that let the server gather `fragment` of sound per packet.
  pa_buffer_attr bufferAttr(std::chrono::milliseconds fragment) const;
  void signal() { connection_.loop().signal(); }

  Owner& owner_;
  const CaptureSource which_;
  const PulseCaptureService::Options& options_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds phase_;
  Connection connection_;
  // Guarded by the connection's loop lock.
  pa_sample_spec spec_{};          // what every stream asks for
  std::unique_ptr<Feed> recorded_;  // the stream that delivers; none during a gap
  std::unique_ptr<Feed> next_;      // opening on the device to record from now on
  // A feed was recorded or a gap notice sent: the next feed restarts the timeline.
  bool restarts_ = false;
  // PipeWire's pulse server, whose first timing reports are wrong for longer.
  bool pipewire_ = false;
  Status status_ = Status::opening;
  std::optional<Error> startError_;  // why the start failed
  pa_operation* query_ = nullptr;    // the server query of follow() in flight
  std::optional<std::string> found_;  // the device that query found so far
  pa_time_event* settleTimer_ = nullptr;
  bool settling_ = false;            // the settle timer is armed
  std::chrono::steady_clock::time_point firstChange_;  // of the burst that settles
  bool retried_ = false;    // a lost feed has made us look again since the last change
  pa_time_event* gapTimer_ = nullptr;
  bool inGap_ = false;      // no feed delivers: gap notices go out
  size_t warmUpBytes_ = 0;  // delivered as it arrives, before pacing starts
  size_t warmedBytes_ = 0;
  bool settled_ = false;         // the warm-up is over: pacing from now on
  bool drainRequested_ = false;  // the destructor waits for what is left
  bool finished_ = false;        // nothing more is delivered
  uint64_t rounds_ = 0;          // rounds of dispatch so far
};

}  // namespace tolve

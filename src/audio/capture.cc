#include "audio/capture.h"

#include <chrono>
#include <future>
#include <utility>

namespace tolve {
namespace {

// More than one level event's worth: a drain that writes one block pair sends one.
constexpr size_t kBlock = Mixer::kLevelSamples + 1;
// A source that holds this much is behind: it may go up to kCatchUp blocks
// beyond the other, which then pairs them at its next turn, so both catch up.
// One block beyond, the rule that keeps level events even, moves the two
// sources on by one block per turn, just as fast as sound comes: a backlog
// that one late packet made (PipeWire's pulse server sends a stream's packets
// a period or two late now and then) never shrank, and the next one added to
// it (measured: both sources holding 0.7 s after 7 s of recording).
constexpr size_t kBehind = 4 * kBlock;
// Within the mixer's rule for a lead (8000 samples): pairing is never cut short.
constexpr size_t kCatchUp = 4;
// Converted samples a source holds at most while it waits for the other,
// about a second (with kCatchUp blocks in the mixer, 1.5 s in all): more than
// a late packet takes (the other source was measured holding up to 0.75 s
// while its partner's packets came late, before backlogs were caught up).
// Then the mixer's rule for a lead writes the partner's time as silence, and
// its sound, if it comes after all, is cut.
constexpr size_t kHoldAtMost = 11 * kBlock;

// Runs `call` with a completion and waits for that completion's error.
template <class Call>
std::optional<Error> await(Call call) {
  auto promise = std::make_shared<std::promise<std::optional<Error>>>();
  std::future<std::optional<Error>> result = promise->get_future();
  call([promise](std::optional<Error> error) { promise->set_value(std::move(error)); });
  return result.get();
}

}  // namespace

Capture::Capture(CaptureService& service, PlatformConverterFactory& converters,
                 Mixer::EventSink sendEvent, Clock clock, EchoCancellerFactory* cancellers,
                 Mixer::LineSink sendLine)
    : service_(service),
      converters_(converters),
      cancellers_(cancellers),
      sendEvent_(std::move(sendEvent)),
      sendLine_(std::move(sendLine)),
      clock_(clock ? std::move(clock) : Clock([] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      })),
      sys_(converters),
      mic_(converters) {}

Capture::~Capture() {
  // The stream goes first: once it is destroyed no callback touches the
  // converters or the mixer.
  std::unique_ptr<CaptureStream> stream;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stream = std::move(stream_);
  }
  stream.reset();
}

std::optional<Error> Capture::start(const std::string& path, bool mic, bool system,
                                    const CleanSpeech& speech) {
  Error error;
  std::optional<ShareableContent> content = service_.shareableContent(error);
  if (!content) return error;
  if (content->displays.empty()) return Error::tolve(2, "no display");
  const std::string display = content->displays.front();

  StreamConfiguration config;
  config.capturesAudio = system;
  config.captureMicrophone = mic;
  config.sampleRate = 48000;
  config.channelCount = 1;

  std::unique_ptr<Mixer> mixer;
  if (speech.echoCancel || speech.systemPath || speech.micPath) {
    Mixer::Options options;
    options.systemPath = speech.systemPath;
    options.micPath = speech.micPath;
    if (speech.echoCancel && mic && system && cancellers_) options.canceller = cancellers_->make();
    mixer = Mixer::open(path, std::move(options), error, sendEvent_);
  } else {
    mixer = Mixer::open(path, error, sendEvent_);
  }
  if (!mixer) return error;
  if (sendLine_) mixer->sendLevelsAsText(sendLine_);
  const int64_t origin = clock_();
  for (Source* source : {&sys_, &mic_}) {
    std::lock_guard<std::mutex> hold(source->lock);
    source->timeline =
        std::make_unique<Timeline>(origin, converters_.makeRateCorrector(Timeline::kMaxRatio));
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    Mixer* raw = mixer.get();
    mixerOwner_ = std::move(mixer);
    mixer_.store(raw, std::memory_order_release);
    if (stopped_) {
      // The stop has already answered 0 bytes; the file must stay empty.
      raw->close();
      return std::nullopt;
    }
  }

  Mixer& opened = *mixer_.load(std::memory_order_relaxed);  // this thread stored it
  auto fail = [&opened](Error failure) {
    opened.discardTracks();
    return failure;
  };
  std::unique_ptr<CaptureStream> stream = service_.makeStream(display, config, *this);
  if (system) {
    if (std::optional<Error> refused = stream->addOutput(CaptureSource::system)) return fail(*refused);
  }
  if (mic) {
    if (std::optional<Error> refused = stream->addOutput(CaptureSource::mic)) return fail(*refused);
  }
  if (std::optional<Error> failed =
          await([&](CaptureStream::Completion done) { stream->start(std::move(done)); })) {
    return fail(*failed);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!stopped_) {
      stream_ = std::move(stream);
      return std::nullopt;
    }
  }
  // A stop came while the stream was starting and has closed the file: end the
  // stream that this start brought up. Its late buffers are dropped by the mixer.
  await([&](CaptureStream::Completion done) { stream->stop(std::move(done)); });
  return std::nullopt;
}

int64_t Capture::stop() {
  std::unique_ptr<CaptureStream> stream;
  Mixer* mixer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    stream = std::move(stream_);
    mixer = mixerOwner_.get();
  }
  if (stream) {
    await([&](CaptureStream::Completion done) { stream->stop(std::move(done)); });
    stream.reset();
  }
  if (!mixer) return 0;
  const std::pair<Source*, bool> sources[] = {{&sys_, true}, {&mic_, false}};
  // By turns first, as the sources go while they record: what one holds meets
  // its partner in the other's before either is written against silence.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [source, system] : sources) {
      std::lock_guard<std::mutex> hold(source->lock);
      if (!source->flowing) continue;
      const size_t before = source->held.size();
      push(*mixer, *source, system);
      moved = moved || source->held.size() != before;
    }
  }
  for (auto [source, system] : sources) {
    std::lock_guard<std::mutex> hold(source->lock);
    if (!source->held.empty()) mixer->push(source->held, system);
    source->held.clear();
  }
  return mixer->close();
}

void Capture::didOutput(const SampleBuffer& buffer, CaptureSource source) {
  if (!buffer.valid) return;
  Mixer* mixer = mixer_.load(std::memory_order_acquire);
  if (!mixer) return;
  const bool system = source == CaptureSource::system;
  Source& from = system ? sys_ : mic_;
  std::lock_guard<std::mutex> hold(from.lock);
  const int64_t next = mixer->position(system) + static_cast<int64_t>(from.held.size());
  if (buffer.isGapNotice()) {
    from.timeline->gap(buffer.time, next, from.held);
  } else {
    from.block.clear();
    from.conv.convert(buffer, from.block);
    Timeline::Stamp stamp;
    stamp.time = buffer.time;
    stamp.frames = buffer.frames;
    stamp.rate = buffer.format ? buffer.format->sampleRate : 0;
    stamp.restart = buffer.restart;
    stamp.converterDelay = from.conv.delay();
    from.timeline->place(stamp, from.block, next, from.held);
  }
  push(*mixer, from, system);
}

void Capture::push(Mixer& mixer, Source& source, bool system) {
  std::vector<float>& held = source.held;
  if (!source.flowing) {
    source.flowing = !held.empty();
    mixer.push(held, system);  // an empty block, too, tells the mixer the source is there
    held.clear();
    return;
  }
  // Blocks end where the other source's blocks end, at whole multiples of a
  // block in the recording, so the mixer pairs them whole. A source goes at
  // most one block beyond the other, so that a buffer completes at most one
  // block pair: one level event; unless it is behind (kBehind). A source that
  // holds kHoldAtMost (the other has stalled) pushes all its blocks, and the
  // mixer's rule for a lead decides.
  auto end = static_cast<size_t>(mixer.position(system));
  const bool waits = held.size() < kHoldAtMost;
  const size_t beyond = (held.size() >= kBehind ? kCatchUp : 1) * kBlock;
  size_t done = 0;
  for (;;) {
    const size_t toBoundary = kBlock - end % kBlock;
    if (held.size() - done < toBoundary) break;
    // Where the other source ends moves as this one's blocks are written: alone,
    // a source is written at once.
    const auto limit = static_cast<size_t>(mixer.position(!system)) + beyond;
    if (waits && end + toBoundary > limit) break;
    mixer.push(std::span<const float>(held).subspan(done, toBoundary), system);
    done += toBoundary;
    end += toBoundary;
  }
  held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(done));
}

void Capture::didStopWithError(const Error& error) {
  Json event = Json::object();
  event["event"] = "audio-error";
  event["error"] = error.message;
  sendEvent(event);
}

void Capture::sendEvent(const Json& event) { sendEvent_(event); }

}  // namespace tolve

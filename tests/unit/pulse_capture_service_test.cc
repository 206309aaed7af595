// The libpulse capture service against the private test server (TOLVE_TEST_PULSE_SERVER,
// set by scripts/test.sh), and against servers that refuse or never answer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <cstdio>

#include "platform/pulse/pulse_capture_service.h"

extern char** environ;

namespace tolve {
namespace {

using namespace std::chrono_literals;

// Gives an empty string when the variable is unset, which the fixture reads as a reason to skip.
std::string testServer() {
  const char* server = std::getenv("TOLVE_TEST_PULSE_SERVER");
  return server ? server : "";
}

// Collects what a stream delivers, with the name of the thread it came on.
class Recorder : public CaptureStreamOutput {
 public:
  struct Seen {
    int buffers = 0;  // with sound
    std::set<std::string> threads;
    std::optional<PcmFormat> format;
    bool sizesMatch = true;  // every buffer's bytes hold exactly its frames
    std::vector<int64_t> gaps;  // the times of the gap notices
    int restarts = 0;           // buffers that start a new stream
    int64_t lastBuffer = 0;     // when the last buffer with sound arrived (steady clock, ns)
    struct Stamp {
      int64_t time;  // the buffer's
      int64_t frames;
      int64_t arrival;
    };
    std::vector<Stamp> stamps;
  };

  void didOutput(const SampleBuffer& buffer, CaptureSource source) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> hold(lock_);
    Seen& seen = seen_[source];
    seen.threads.insert(name);
    if (buffer.isGapNotice()) {
      seen.gaps.push_back(buffer.time);
      changed_.notify_all();
      return;
    }
    ++seen.buffers;
    seen.restarts += buffer.restart ? 1 : 0;
    seen.lastBuffer = now;
    seen.stamps.push_back({buffer.time, buffer.frames, now});
    seen.threads.insert(name);
    seen.format = buffer.format;
    if (!buffer.format || buffer.frames <= 0 ||
        buffer.bytes.size() != static_cast<size_t>(buffer.frames) * 4 * buffer.format->channels) {
      seen.sizesMatch = false;
    }
    changed_.notify_all();
  }

  void didStopWithError(const Error& error) override {
    std::lock_guard<std::mutex> hold(lock_);
    errors_.push_back(error);
    changed_.notify_all();
  }

  // Waits until `source` has delivered `n` buffers; false on timeout.
  bool awaitBuffers(CaptureSource source, int n, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is checked under the lock before the first wait, so buffers that came before
    // this call count too and no wake-up can be missed. The count is a total since the recorder
    // was made, not since the call.
    return changed_.wait_for(hold, timeout, [&] { return seen_[source].buffers >= n; });
  }

  // Waits until `source` has sent `n` gap notices; false on timeout.
  bool awaitGaps(CaptureSource source, size_t n, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return seen_[source].gaps.size() >= n; });
  }

  // Returns a copy, so a test can inspect it while buffers keep coming. A source that never
  // delivered gets a default entry and reads as zero buffers.
  Seen seen(CaptureSource source) {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_[source];
  }
  std::vector<Error> errors() {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_;
  }

 private:
  // Guards both seen_ and errors_, since sources deliver on different threads while the test
  // thread reads.
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<CaptureSource, Seen> seen_;
  std::vector<Error> errors_;
};

// Turns the callback into a blocking call: get() waits until the completion has set the promise,
// on whichever thread it runs. The promise lives on this stack frame, so the completion must come
// exactly once; a second set_value would throw, and without any the test would hang, as there is
// no timeout here.
std::optional<Error> startStream(CaptureStream& stream) {
  std::promise<std::optional<Error>> result;
  stream.start([&](std::optional<Error> error) { result.set_value(std::move(error)); });
  return result.get_future().get();
}

std::optional<Error> stopStream(CaptureStream& stream) {
  std::promise<std::optional<Error>> result;
  stream.stop([&](std::optional<Error> error) { result.set_value(std::move(error)); });
  return result.get_future().get();
}

class PulseCaptureServiceTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. The failure tests below use plain TEST
  // instead of this fixture, as they bring their own server address.
  void SetUp() override {
    if (testServer().empty()) GTEST_SKIP() << "TOLVE_TEST_PULSE_SERVER is not set (scripts/test.sh sets it)";
  }

  PulseCaptureService::Options options() {
    PulseCaptureService::Options o;
    o.server = testServer();
    return o;
  }

  // Builds a stream on the first display and registers `out` for the requested sources only.
  // Callers declare the recorder before the stream, so the stream is destroyed first and the
  // recorder outlives it. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::unique_ptr<CaptureStream> makeStream(PulseCaptureService& service, Recorder& out,
                                            bool system, bool mic) {
    Error error;
    auto content = service.shareableContent(error);
    EXPECT_TRUE(content) << error.message;
    std::string display = content && !content->displays.empty() ? content->displays[0] : "";
    StreamConfiguration config;
    config.capturesAudio = system;
    config.captureMicrophone = mic;
    auto stream = service.makeStream(display, config, out);
    if (system) {
      // addOutput returns an optional error, so false means it succeeded.
      EXPECT_FALSE(stream->addOutput(CaptureSource::system));
    }
    if (mic) {
      EXPECT_FALSE(stream->addOutput(CaptureSource::mic));
    }
    return stream;
  }
};

TEST_F(PulseCaptureServiceTest, TheDisplayIsTheDefaultSink) {
  PulseCaptureService service(options());
  Error error;
  auto content = service.shareableContent(error);
  ASSERT_TRUE(content) << error.message;
  // The test server must have a default sink named "speakers" and list no other display.
  EXPECT_EQ(content->displays, std::vector<std::string>{"speakers"});
  EXPECT_TRUE(service.preflightAccess());
  EXPECT_TRUE(service.requestAccess());
}

TEST_F(PulseCaptureServiceTest, EachSourceDeliversFloatMono48kOnItsOwnThread) {
  PulseCaptureService service(options());
  Recorder out;
  auto stream = makeStream(service, out, true, true);
  ASSERT_EQ(startStream(*stream), std::nullopt);
  ASSERT_TRUE(out.awaitBuffers(CaptureSource::system, 5));
  ASSERT_TRUE(out.awaitBuffers(CaptureSource::mic, 5));
  EXPECT_EQ(stopStream(*stream), std::nullopt);

  // Comparing the whole set of names, not just looking for one, also catches a single buffer that
  // came on another thread.
  for (auto [source, thread] : {std::pair{CaptureSource::system, "sys"},
                                std::pair{CaptureSource::mic, "mic"}}) {
    Recorder::Seen seen = out.seen(source);
    EXPECT_EQ(seen.threads, std::set<std::string>{thread});
    ASSERT_TRUE(seen.format);
    EXPECT_EQ(seen.format->sampleType, SampleType::f32);
    EXPECT_EQ(seen.format->sampleRate, 48000);
    EXPECT_EQ(seen.format->channels, 1u);
    EXPECT_TRUE(seen.sizesMatch);
  }
  EXPECT_TRUE(out.errors().empty());
}

TEST_F(PulseCaptureServiceTest, NothingArrivesAfterStopCompletes) {
  PulseCaptureService service(options());
  Recorder out;
  auto stream = makeStream(service, out, true, true);
  ASSERT_EQ(startStream(*stream), std::nullopt);
  ASSERT_TRUE(out.awaitBuffers(CaptureSource::system, 2));
  EXPECT_EQ(stopStream(*stream), std::nullopt);
  // Counts are taken after the stop has completed, so a buffer still in flight would raise them
  // during the 150 ms sleep. Only the system source was awaited; the microphone count may be any
  // number, as long as it stays put.
  int sys = out.seen(CaptureSource::system).buffers;
  int mic = out.seen(CaptureSource::mic).buffers;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(out.seen(CaptureSource::system).buffers, sys);
  EXPECT_EQ(out.seen(CaptureSource::mic).buffers, mic);
  EXPECT_EQ(stopStream(*stream), std::nullopt);  // a second stop is harmless
  EXPECT_TRUE(out.errors().empty());             // an asked-for stop is no failure
}

TEST_F(PulseCaptureServiceTest, OnlyTheConfiguredSourcesAreCaptured) {
  // Each round turns on one source and leaves the other off, with a fresh service and recorder so
  // that counts from the first round cannot leak into the second.
  for (bool system : {true, false}) {
    PulseCaptureService service(options());
    Recorder out;
    auto stream = makeStream(service, out, system, !system);
    ASSERT_EQ(startStream(*stream), std::nullopt);
    CaptureSource on = system ? CaptureSource::system : CaptureSource::mic;
    CaptureSource off = system ? CaptureSource::mic : CaptureSource::system;
    EXPECT_TRUE(out.awaitBuffers(on, 3));
    stopStream(*stream);
    // Waiting for three buffers of the active source first gives the other one time to show up
    // wrongly.
    EXPECT_EQ(out.seen(off).buffers, 0) << "system " << system;
  }
}

TEST_F(PulseCaptureServiceTest, AStreamWithoutSourcesStartsAndStops) {
  PulseCaptureService service(options());
  Recorder out;
  auto stream = makeStream(service, out, false, false);
  EXPECT_EQ(startStream(*stream), std::nullopt);
  EXPECT_EQ(stopStream(*stream), std::nullopt);
}

// The display is the default sink when the content was read; a sink that has
// gone by the time the stream starts is a device change like any other: the
// stream records the default sink's monitor.
TEST_F(PulseCaptureServiceTest, ADisplayThatHasGoneIsFollowedToTheDefault) {
  PulseCaptureService service(options());
  Recorder out;
  StreamConfiguration config;
  config.capturesAudio = true;
  auto stream = service.makeStream("no-such-sink", config, out);
  ASSERT_FALSE(stream->addOutput(CaptureSource::system));
  ASSERT_EQ(startStream(*stream), std::nullopt);
  EXPECT_TRUE(out.awaitBuffers(CaptureSource::system, 3));
  stopStream(*stream);
  EXPECT_TRUE(out.seen(CaptureSource::system).sizesMatch);
  EXPECT_TRUE(out.errors().empty());
}

// Each buffer's time is when its first frame was captured: a moment before it
// arrives, and its frames run on from the previous buffer's. The first moments
// of a recording, before the server's first timing reports can be trusted, have
// none (0).
TEST_F(PulseCaptureServiceTest, EachBufferCarriesWhenItWasCaptured) {
  PulseCaptureService service(options());
  Recorder out;
  auto stream = makeStream(service, out, true, true);
  ASSERT_EQ(startStream(*stream), std::nullopt);
  std::this_thread::sleep_for(2000ms);
  stopStream(*stream);
  for (CaptureSource source : {CaptureSource::system, CaptureSource::mic}) {
    const auto stamps = out.seen(source).stamps;
    size_t first = 0;  // the first buffer with a time
    while (first < stamps.size() && stamps[first].time == 0) ++first;
    ASSERT_GT(stamps.size(), first + 5);
    EXPECT_LT(stamps[first].arrival - stamps[0].arrival, 1'000'000'000) << "times came late";
    for (size_t i = first; i < stamps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(stamps[i].time, stamps[i].arrival);
      EXPECT_GT(stamps[i].time, stamps[i].arrival - 500'000'000);
      if (i == first) continue;
      // A buffer's time follows the one before it, but for what a less late
      // timing report teaches: in a recording's first seconds on a busy
      // server, reports taken at the packets can all be 10 to 20 ms late until
      // one is not (19 ms seen), and the timeline takes up to 20 ms of that by
      // resampling.
      const int64_t follows = stamps[i - 1].time + stamps[i - 1].frames * 1'000'000'000 / 48000;
      EXPECT_NEAR(stamps[i].time, follows, 20'000'000);
    }
  }
}

// A private server of our own (scripts/sound-server.sh), for tests that change
// its devices; stopped by PID.
class PrivateServer {
 public:
  PrivateServer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tolve-pulse-unit-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    const std::string script = kScript.string(), dir = dir_.string();
    char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ready_ = pid_ > 0 && std::system((script + " --wait " + dir).c_str()) == 0;
  }
  ~PrivateServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  // Runs pactl with `args` on this server; what it wrote.
  std::string pactl(const std::string& args) const {
    std::string text;
    if (FILE* out = ::popen(("pactl --server=" + address() + " " + args).c_str(), "r")) {
      char chunk[4096];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
      ::pclose(out);
    }
    return text;
  }
  // How many streams of ours record from this server.
  int ourStreams() const {
    const std::string listing = pactl("list source-outputs");
    int n = 0;
    for (size_t at = 0; (at = listing.find("application.name = \"tolve\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  static inline const std::filesystem::path kScript =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
      "sound-server.sh";
  static inline int count_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class PulseCaptureServiceDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testServer().empty()) GTEST_SKIP() << "TOLVE_TEST_PULSE_SERVER is not set (scripts/test.sh sets it)";
    ASSERT_TRUE(server_.ready()) << "could not start a private sound server";
    PulseCaptureService::Options o;
    o.server = server_.address();
    service_ = std::make_unique<PulseCaptureService>(o);
  }

  std::unique_ptr<CaptureStream> makeStream(Recorder& out, bool system, bool mic) {
    StreamConfiguration config;
    config.capturesAudio = system;
    config.captureMicrophone = mic;
    auto stream = service_->makeStream("speakers", config, out);
    if (system) {
      EXPECT_FALSE(stream->addOutput(CaptureSource::system));
    }
    if (mic) {
      EXPECT_FALSE(stream->addOutput(CaptureSource::mic));
    }
    return stream;
  }

  PrivateServer server_;
  std::unique_ptr<PulseCaptureService> service_;
};

// Without a real microphone (the server's default source is then a monitor),
// the microphone is a gap, told at least every 100 ms, until one appears; its
// first sound starts a new stream.
TEST_F(PulseCaptureServiceDevices, WithoutAMicrophoneTheMicIsAGapUntilOneAppears) {
  server_.pactl("unload-module module-remap-source");
  const std::string info = server_.pactl("info");
  const size_t line = info.find("Default Source: ");
  ASSERT_NE(line, std::string::npos) << info;
  ASSERT_NE(info.substr(line, info.find('\n', line) - line).find(".monitor"), std::string::npos)
      << "the default source is no monitor: " << info;
  Recorder out;
  auto stream = makeStream(out, false, true);
  ASSERT_EQ(startStream(*stream), std::nullopt);
  ASSERT_TRUE(out.awaitGaps(CaptureSource::mic, 8));
  Recorder::Seen seen = out.seen(CaptureSource::mic);
  EXPECT_EQ(seen.buffers, 0) << "a monitor was recorded as the microphone";
  EXPECT_EQ(seen.threads, std::set<std::string>{"mic"});
  for (size_t i = 1; i < seen.gaps.size(); ++i) {
    EXPECT_LE(seen.gaps[i] - seen.gaps[i - 1], 100'000'000) << i;
  }

  server_.pactl("load-module module-remap-source source_name=headsetmic master=micsink.monitor");
  server_.pactl("set-default-source headsetmic");
  ASSERT_TRUE(out.awaitBuffers(CaptureSource::mic, 3));
  const size_t gaps = out.seen(CaptureSource::mic).gaps.size();
  std::this_thread::sleep_for(300ms);
  stopStream(*stream);
  seen = out.seen(CaptureSource::mic);
  EXPECT_EQ(seen.restarts, 1);
  EXPECT_EQ(seen.gaps.size(), gaps) << "gap notices went on beside the sound";
  EXPECT_TRUE(out.errors().empty());
}

// A sink that comes and goes several times a second, as the default, while
// streams start, record and stop: every start succeeds, no stream is left
// behind, nothing arrives after a stop, and no change is a failure.
TEST_F(PulseCaptureServiceDevices, ASinkThatComesAndGoesSeveralTimesASecond) {
  std::atomic<bool> flapping{true};
  std::thread flapper([&] {
    while (flapping) {
      const std::string module = server_.pactl("load-module module-null-sink sink_name=flap");
      server_.pactl("set-default-sink flap");
      std::this_thread::sleep_for(60ms);
      server_.pactl("unload-module " + module);
      std::this_thread::sleep_for(60ms);
    }
  });
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Recorder out;
    auto stream = makeStream(out, true, true);
    ASSERT_EQ(startStream(*stream), std::nullopt);
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(server_.ourStreams(), 4) << "two sources, each at most its stream and the next";
    EXPECT_EQ(stopStream(*stream), std::nullopt);
    const int64_t stopped = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    std::this_thread::sleep_for(100ms);
    for (CaptureSource source : {CaptureSource::system, CaptureSource::mic}) {
      EXPECT_LT(out.seen(source).lastBuffer, stopped);
    }
    EXPECT_GT(out.seen(CaptureSource::mic).buffers, 0);
    EXPECT_TRUE(out.errors().empty());
    stream.reset();
    EXPECT_EQ(server_.ourStreams(), 0);
  }
  flapping = false;
  flapper.join();

  // Once it settles, each source has its one stream.
  Recorder out;
  auto stream = makeStream(out, true, true);
  ASSERT_EQ(startStream(*stream), std::nullopt);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(server_.ourStreams(), 2);
  EXPECT_TRUE(out.awaitBuffers(CaptureSource::system, 3));
  stopStream(*stream);
  EXPECT_TRUE(out.errors().empty());
}

// A unix socket that accepts connections and never says a word.
class SilentServer {
 public:
  explicit SilentServer(const std::filesystem::path& path) : path_(path) {
    // There is no accept call: once the socket listens, the kernel completes connections into the
    // backlog. A client therefore connects successfully and then waits for a reply that never
    // comes.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long for sun_path and still terminates it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
  }
  // Closing a unix socket leaves its file behind, so the path is removed separately.
  ~SilentServer() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  std::string address() const { return "unix:" + path_.string(); }

 private:
  std::filesystem::path path_;
  int fd_;
};

TEST(PulseCaptureServiceFailure, AnUnreachableServerIsAnErrorAtOnce) {
  PulseCaptureService::Options options;
  options.server = "unix:/nonexistent/tolve/native";
  PulseCaptureService service(options);
  auto began = std::chrono::steady_clock::now();
  Error error;
  EXPECT_FALSE(service.shareableContent(error));
  EXPECT_EQ(error.message, "Connection refused");
  EXPECT_FALSE(service.preflightAccess());
  EXPECT_FALSE(service.requestAccess());

  Recorder out;
  StreamConfiguration config;
  config.captureMicrophone = true;
  auto stream = service.makeStream("speakers", config, out);
  ASSERT_FALSE(stream->addOutput(CaptureSource::mic));
  std::optional<Error> failed = startStream(*stream);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "Connection refused");
  // One limit covers the whole sequence, the probes as well as the failed start, so none of them
  // may sit out a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(out.errors().empty());
}

TEST(PulseCaptureServiceFailure, AServerThatNeverAnswersTimesOut) {
  // The process id keeps test runs going on at the same time from sharing a socket path.
  auto dir = std::filesystem::temp_directory_path() /
             ("tolve-silent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SilentServer silent(dir / "native");
  PulseCaptureService::Options options;
  options.server = silent.address();
  // Both timeouts are cut to 300 ms. The three calls that wait, shareableContent, preflightAccess
  // and start, then need about 0.9 s, well under the 3 s limit checked at the end.
  options.connectTimeout = 300ms;
  options.probeTimeout = 300ms;
  PulseCaptureService service(options);

  auto began = std::chrono::steady_clock::now();
  Error error;
  EXPECT_FALSE(service.shareableContent(error));
  EXPECT_EQ(error.message, "the sound server did not answer in time");
  EXPECT_FALSE(service.preflightAccess());
  Recorder out;
  StreamConfiguration config;
  config.captureMicrophone = true;
  auto stream = service.makeStream("speakers", config, out);
  ASSERT_FALSE(stream->addOutput(CaptureSource::mic));
  std::optional<Error> failed = startStream(*stream);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "the sound server did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // Takes the socket file with it; the later removal in the SilentServer destructor finds nothing,
  // which std::filesystem::remove reports by returning false rather than throwing.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolve

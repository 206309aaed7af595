// The libpulse capture service against the private test server (TOLVE_TEST_PULSE_SERVER,
// set by scripts/test.sh), and against servers that refuse or never answer.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

namespace tolve {
namespace {

using namespace std::chrono_literals;

std::string testServer() {
  const char* server = std::getenv("TOLVE_TEST_PULSE_SERVER");
  return server ? server : "";
}

// Collects what a stream delivers, with the name of the thread it came on.
class Recorder : public CaptureStreamOutput {
 public:
  struct Seen {
    int buffers = 0;
    std::set<std::string> threads;
    std::optional<PcmFormat> format;
    bool sizesMatch = true;  // every buffer's bytes hold exactly its frames
  };

  void didOutput(const SampleBuffer& buffer, CaptureSource source) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> hold(lock_);
    Seen& seen = seen_[source];
    ++seen.buffers;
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
    return changed_.wait_for(hold, timeout, [&] { return seen_[source].buffers >= n; });
  }

  Seen seen(CaptureSource source) {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_[source];
  }
  std::vector<Error> errors() {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<CaptureSource, Seen> seen_;
  std::vector<Error> errors_;
};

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
  void SetUp() override {
    if (testServer().empty()) GTEST_SKIP() << "TOLVE_TEST_PULSE_SERVER is not set (scripts/test.sh sets it)";
  }

  PulseCaptureService::Options options() {
    PulseCaptureService::Options o;
    o.server = testServer();
    return o;
  }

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
  int sys = out.seen(CaptureSource::system).buffers;
  int mic = out.seen(CaptureSource::mic).buffers;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(out.seen(CaptureSource::system).buffers, sys);
  EXPECT_EQ(out.seen(CaptureSource::mic).buffers, mic);
  EXPECT_EQ(stopStream(*stream), std::nullopt);  // a second stop is harmless
  EXPECT_TRUE(out.errors().empty());             // an asked-for stop is no failure
}

TEST_F(PulseCaptureServiceTest, OnlyTheConfiguredSourcesAreCaptured) {
  for (bool system : {true, false}) {
    PulseCaptureService service(options());
    Recorder out;
    auto stream = makeStream(service, out, system, !system);
    ASSERT_EQ(startStream(*stream), std::nullopt);
    CaptureSource on = system ? CaptureSource::system : CaptureSource::mic;
    CaptureSource off = system ? CaptureSource::mic : CaptureSource::system;
    EXPECT_TRUE(out.awaitBuffers(on, 3));
    stopStream(*stream);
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

// A unix socket that accepts connections and never says a word.
class SilentServer {
 public:
  explicit SilentServer(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
  }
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
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(out.errors().empty());
}

TEST(PulseCaptureServiceFailure, AServerThatNeverAnswersTimesOut) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tolve-silent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SilentServer silent(dir / "native");
  PulseCaptureService::Options options;
  options.server = silent.address();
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolve

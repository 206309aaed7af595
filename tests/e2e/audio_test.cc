// Recording through the built helper against private sound servers, PulseAudio
// and PipeWire's pulse server: "speakers" is the default sink (the computer's
// sound), "micsink" feeds the default source (the microphone).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e/harness.h"
#include "e2e/sound.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kBytesPerSecond = 32000;  // 16,000 16-bit samples

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Json startRequest(int id, const fs::path& path) {
  Json r = {{"id", id}, {"cmd", "audio.start"}, {"path", path.string()}};
  return r;
}

// Every case runs against PulseAudio and against PipeWire's pulse server.
class AudioRecording : public ::testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    server_ = testSoundServer(GetParam());
    if (server_.empty()) {
      GTEST_SKIP() << "no " << nameOf(GetParam())
                   << " server: set TOLVE_TEST_PULSE_SERVER and TOLVE_TEST_PIPEWIRE_SERVER "
                      "(scripts/test.sh runs both)";
    }
    lock_ = std::make_unique<SoundServerLock>(server_);
  }

  Helper::Options helperOn(const std::string& server) {
    Helper::Options options;
    options.env["PULSE_SERVER"] = server;
    return options;
  }

  // A sine of `hz` for `seconds`, 48 kHz stereo (the sinks' layout, so the server
  // does not remix it), at half of full scale.
  fs::path tone(double hz, double seconds) {
    fs::path file = files_.path() / ("tone" + std::to_string(int(hz)) + ".wav");
    EXPECT_EQ(run({"sox", "-q", "-n", "-r", "48000", "-c", "2", file.string(), "synth",
                   std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"}),
              0);
    return file;
  }

  std::string server_;
  std::unique_ptr<SoundServerLock> lock_;
  TempDir files_;
};

TEST_P(AudioRecording, SpeechPlayedIntoTheSinkIsRecorded) {
  const fs::path speech = files_.path() / "speech.wav";
  const fs::path reference = files_.path() / "reference.raw";
  const fs::path path = files_.path() / "rec.pcm";
  ASSERT_EQ(run({"espeak-ng", "-w", speech.string(), "The meeting starts now, welcome everyone."}), 0);
  ASSERT_EQ(run({"sox", speech.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                 "signed-integer", reference.string()}),
            0);

  Helper helper(helperOn(server_));
  EXPECT_EQ(helper.call({{"id", 1}, {"cmd", "audio.permission"}})["result"]["screen"], true);
  Json started = helper.call(startRequest(2, path));
  ASSERT_EQ(started["result"]["started"], true) << started.dump();
  const Clock::time_point begin = Clock::now();
  ASSERT_TRUE(play(server_, speech));
  // Long enough for the end of the speech to pass the server's buffers.
  std::this_thread::sleep_for(500ms);
  const Clock::time_point end = Clock::now();
  Json stopped = helper.call({{"id", 3}, {"cmd", "audio.stop"}});
  ASSERT_TRUE(stopped["result"]["bytes"].is_number_integer()) << stopped.dump();
  const int64_t bytes = stopped["result"]["bytes"];

  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), bytes);
  EXPECT_NEAR(bytes / kBytesPerSecond, seconds(end - begin), 0.3);
  // The speech without espeak-ng's silence around it, and without its first
  // 0.1 s: a null sink rewinds when a stream starts playing into it, which can
  // move the first moments of the speech before the recording's first sample.
  std::vector<float> words = readPcm16(reference);
  auto audible = [](float v) { return std::fabs(v) > 0.01f; };
  const auto first = std::find_if(words.begin(), words.end(), audible);
  const auto last = std::find_if(words.rbegin(), words.rend(), audible).base();
  ASSERT_GT(last - first, 16000) << "espeak-ng said less than a second";
  words = std::vector<float>(first + 1600, last);
  const double correlation = peakCorrelation(words, readPcm16(path));
  EXPECT_GT(correlation, 0.8) << "the recording does not match the speech";
  EXPECT_TRUE(helper.badLines().empty());
}

TEST_P(AudioRecording, AToneIntoTheMicrophoneIsRecordedWithoutSystemSound) {
  const fs::path path = files_.path() / "rec.pcm";
  const fs::path mic = tone(440, 1.0);
  const fs::path system = tone(1000, 1.0);
  Helper helper(helperOn(server_));
  Json request = startRequest(1, path);
  request["system"] = false;
  ASSERT_EQ(helper.call(request)["result"]["started"], true);
  std::thread speakers([&] { play(server_, system); });
  EXPECT_TRUE(play(server_, mic, "micsink"));
  speakers.join();
  Json stopped = helper.call({{"id", 2}, {"cmd", "audio.stop"}});
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), stopped["result"]["bytes"]);

  std::vector<float> samples = readPcm16(path);
  // 0.5 played, 0.9 mixing gain: 0.45 while the tone lasts, most of the recording.
  // Counted window by window: a stretch the timeline fills or cuts inside the tone
  // turns its phase, which one amplitude over the whole file would cancel.
  EXPECT_GE(toneSeconds(samples, 440, 0.3), 0.8);
  EXPECT_LT(toneAmplitude(samples, 1000), 0.01) << "system sound leaked into the recording";
}

TEST_P(AudioRecording, LevelEventsArriveAboutTenTimesASecond) {
  const fs::path path = files_.path() / "rec.pcm";
  const fs::path sound = tone(300, 2.0);
  Helper helper(helperOn(server_));
  ASSERT_EQ(helper.call(startRequest(1, path))["result"]["started"], true);
  ASSERT_TRUE(play(server_, sound));
  Json stopped = helper.call({{"id", 2}, {"cmd", "audio.stop"}});
  const double recorded = stopped["result"]["bytes"].get<int64_t>() / kBytesPerSecond;

  int levels = 0;
  double loudest = 0;
  for (const Json& m : helper.drain()) {
    if (m.value("event", "") != "audio-level") continue;
    ++levels;
    ASSERT_TRUE(m["level"].is_number()) << m.dump();
    double level = m["level"];
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 1);
    loudest = std::max(loudest, level);
  }
  EXPECT_NEAR(levels / recorded, 10, 1.5) << levels << " events in " << recorded << " s";
  EXPECT_GT(loudest, 0.99);  // the tone's RMS 0.35, mixed at 0.9, times 4: capped at 1
}

// A sound server that crashes, or restarts as it does on a package upgrade: the
// recording ends with one "audio-error", stop still counts every byte the file
// holds, and once a server answers again the same helper records from it.
TEST_P(AudioRecording, AServerThatGoesAwayIsOneAudioErrorAndTheNextStartUsesTheNewOne) {
  for (bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "restart" : "crash");
    PrivateSoundServer server(GetParam());
    ASSERT_TRUE(server.ready()) << "could not start a private sound server";
    const fs::path path = files_.path() / "rec.pcm";
    Helper helper(helperOn(server.address()));
    ASSERT_EQ(helper.call(startRequest(1, path))["result"]["started"], true);
    std::this_thread::sleep_for(500ms);
    if (comesBack) {
      server.restart();
    } else {
      server.kill();
    }

    std::optional<Json> error = helper.awaitEvent("audio-error", 3000ms);
    ASSERT_TRUE(error) << "no audio-error after the server went away";
    EXPECT_EQ((*error)["error"], "Connection terminated");
    std::this_thread::sleep_for(300ms);
    Json stopped = helper.call({{"id", 2}, {"cmd", "audio.stop"}});
    const int64_t bytes = stopped["result"]["bytes"];
    EXPECT_GT(bytes, 0.2 * kBytesPerSecond);  // 0.5 s, less the start and what the server held
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), bytes);

    const fs::path next = files_.path() / "next.pcm";
    if (!comesBack) {
      Json refused = helper.call(startRequest(3, next));
      EXPECT_EQ(refused["ok"], false) << refused.dump();
    } else {
      ASSERT_TRUE(server.awaitReady()) << "the server did not come back";
      Json started = helper.call(startRequest(3, next));
      ASSERT_EQ(started["result"]["started"], true) << started.dump();
      std::this_thread::sleep_for(500ms);
      Json again = helper.call({{"id", 4}, {"cmd", "audio.stop"}});
      EXPECT_GT(again["result"]["bytes"].get<int64_t>(), 0.3 * kBytesPerSecond) << again.dump();
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(next)), again["result"]["bytes"]);
    }
    for (const Json& m : helper.drain()) EXPECT_NE(m.value("event", ""), "audio-error") << m.dump();
  }
}

// Deleting the file mid-recording ends the recording: one "audio-error", nothing
// more written anywhere, and stop reports no bytes, as no file holds any.
TEST_P(AudioRecording, ADeletedFileIsOneAudioErrorAndStopReportsNoBytes) {
  const fs::path path = files_.path() / "rec.pcm";
  Helper helper(helperOn(server_));
  ASSERT_EQ(helper.call(startRequest(1, path))["result"]["started"], true);
  std::this_thread::sleep_for(500ms);
  ASSERT_GT(fs::file_size(path), 0u);
  fs::remove(path);

  std::optional<Json> error = helper.awaitEvent("audio-error", 2000ms);
  ASSERT_TRUE(error) << "no audio-error after the file was deleted";
  EXPECT_EQ(error->dump(), R"({"event":"audio-error","error":"No such file or directory"})");
  helper.drain(0ms);
  std::this_thread::sleep_for(300ms);
  Json stopped = helper.call({{"id", 2}, {"cmd", "audio.stop"}});
  EXPECT_EQ(stopped.dump(), R"({"id":2,"ok":true,"result":{"bytes":0}})");
  EXPECT_FALSE(fs::exists(path));
  for (const Json& m : helper.drain()) {
    EXPECT_NE(m.value("event", ""), "audio-error") << m.dump();
    EXPECT_NE(m.value("event", ""), "audio-level") << "the meter went on after the file was gone";
  }
  EXPECT_EQ(helper.call({{"id", 3}, {"cmd", "ping"}})["result"]["pong"], true);
}

TEST_P(AudioRecording, EndOfInputDuringARecordingLeavesACompleteFile) {
  const fs::path path = files_.path() / "rec.pcm";
  Helper helper(helperOn(server_));
  ASSERT_EQ(helper.call(startRequest(1, path))["result"]["started"], true);
  const Clock::time_point begin = Clock::now();
  std::this_thread::sleep_for(1000ms);
  helper.drain(0ms);
  const Clock::time_point end = Clock::now();
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(5000ms), 0);

  const auto bytes = fs::file_size(path);
  EXPECT_EQ(bytes % 2, 0u);
  // Everything pending was written (the mixer may hold up to half a second).
  EXPECT_NEAR(bytes / kBytesPerSecond, seconds(end - begin), 0.25);
  for (const Json& m : helper.drain(0ms)) EXPECT_FALSE(m.contains("ok")) << m.dump();
}

// The opt-in tracks: a track that cannot be opened fails the
// start and leaves no track behind; the end of input closes the tracks with the
// recording, each as long as it.
TEST_P(AudioRecording, TracksFailTheStartTogetherAndCloseWithTheRecording) {
  const fs::path path = files_.path() / "rec.pcm";
  const fs::path sys = files_.path() / "sys.pcm";
  const fs::path unopenable = files_.path() / "no-such-folder" / "mic.pcm";
  Helper helper(helperOn(server_));
  Json request = startRequest(1, path);
  request["systemPath"] = sys.string();
  request["micPath"] = unopenable.string();
  EXPECT_EQ(helper.call(request).dump(),
            R"({"id":1,"ok":false,"error":"cannot open )" + unopenable.string() + R"("})");
  EXPECT_FALSE(fs::exists(sys));

  request = startRequest(2, path);
  request["systemPath"] = sys.string();
  request["micPath"] = (files_.path() / "mic.pcm").string();
  request["echoCancel"] = true;
  ASSERT_EQ(helper.call(request)["result"]["started"], true);
  ASSERT_TRUE(play(server_, tone(700, 0.5)));
  // The tone's end passes the server's buffers: paplay returns before a
  // PulseAudio null sink has rendered the last few hundred ms it was given.
  std::this_thread::sleep_for(1000ms);
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(5000ms), 0);
  const auto bytes = fs::file_size(path);
  EXPECT_GT(bytes, 1.2 * kBytesPerSecond);
  EXPECT_EQ(fs::file_size(sys), bytes);
  EXPECT_EQ(fs::file_size(files_.path() / "mic.pcm"), bytes);
  // The system track holds the tone as the mix does, without the mix's 0.9.
  // (How much of the tone either holds is the server's: PulseAudio's monitor
  // here sometimes delivers only part of a short tone, to any recorder, 0.02
  // to 0.15 of the 0.16 a whole one gives.)
  const double inTrack = toneAmplitude(readPcm16(sys), 700);
  EXPECT_GT(inTrack, 0.01) << "the system track does not hold the tone";
  EXPECT_NEAR(inTrack, toneAmplitude(readPcm16(path), 700) / 0.9, 0.02 * inTrack);
  EXPECT_LT(toneAmplitude(readPcm16(files_.path() / "mic.pcm"), 700), 0.01)
      << "the system sound reached the microphone track";
}

TEST_P(AudioRecording, AStopRightAfterAStartAnswersAfterTheStartWithTheFilesBytes) {
  const fs::path path = files_.path() / "rec.pcm";
  Helper helper(helperOn(server_));
  helper.send(startRequest(1, path));
  helper.send({{"id", 2}, {"cmd", "audio.stop"}});
  std::vector<Json> replies;
  for (int i = 0; i < 100 && replies.size() < 2; ++i) {
    for (const Json& m : helper.drain(100ms)) {
      if (m.contains("ok")) replies.push_back(m);
    }
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].dump(), R"({"id":1,"ok":true,"result":{"started":true}})");
  EXPECT_EQ(replies[1]["id"], 2);
  EXPECT_EQ(replies[1]["result"]["bytes"], fs::file_size(path)) << replies[1].dump();
}

// A meeting app that started a host with PULSE_PROP_media.role=phone (a common
// way to make it duck music) hands that role to every client it starts; none of
// our streams may take it on, or a Bluetooth headset switches to its call profile.
TEST_P(AudioRecording, NoStreamAsksForTheCallProfile) {
  const fs::path path = files_.path() / "rec.pcm";
  Helper::Options options = helperOn(server_);
  options.env["PULSE_PROP_media.role"] = "phone";
  Helper helper(options);
  ASSERT_EQ(helper.call(startRequest(1, path))["result"]["started"], true);
  std::istringstream listing(pactlOutput(server_, {"list", "source-outputs"}));
  helper.call({{"id", 2}, {"cmd", "audio.stop"}});

  std::vector<std::string> ours;  // the properties of each of our streams
  std::string block, line;
  auto keep = [&] {
    if (block.find("application.name = \"tolve\"") != std::string::npos) ours.push_back(block);
    block.clear();
  };
  while (std::getline(listing, line)) {
    if (line.starts_with("Source Output #")) keep();
    block += line + "\n";
  }
  keep();
  EXPECT_EQ(ours.size(), 2u) << "the system sound and the microphone";
  for (const std::string& stream : ours) {
    EXPECT_EQ(stream.find("media.role = \"phone\""), std::string::npos) << stream;
    EXPECT_EQ(stream.find("media.role = \"Communication\""), std::string::npos) << stream;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, AudioRecording,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const ::testing::TestParamInfo<SoundServerKind>& info) {
                           return nameOf(info.param);
                         });

// The user's devices change in the middle of a recording, as they do in every
// week of meetings. Each case runs on a private server of its own, so that the
// defaults it changes disturb no other test: the recording follows the change by
// itself, without an "audio-error", and a tone played after the change is in
// the file.

// The devices of a private server, changed as a user (or a Bluetooth headset)
// changes them: null sinks for outputs, a remapped source over a null sink's
// monitor for each microphone.
class Devices {
 public:
  Devices(std::string server, SoundServerKind kind) : server_(std::move(server)), kind_(kind) {}
  ~Devices() {
    if (app_.joinable()) app_.join();
  }

  // A new output; returns its module's index. On PulseAudio a loopback from its
  // monitor into the drain keeps it rendering in short blocks, as a sound card
  // does (scripts/sound-server.sh says why); it goes with the sink. A null sink
  // renders its first two seconds as one block, which its monitor delivers only
  // at their end (measured on PulseAudio 16: a new null sink's monitor gives its
  // first sound 1.9 s after a stream connects); a sound card renders in short
  // blocks from the start, so the new output is ready once it does too.
  std::string addSink(const std::string& name) {
    std::string module = load({"module-null-sink", "sink_name=" + name, "rate=48000"});
    if (kind_ == SoundServerKind::pulseaudio) {
      if (!streamsInto("drain").empty()) {  // a case may have removed every sink
        pactl(server_, {"load-module", "module-loopback", "source=" + name + ".monitor",
                        "sink=drain", "latency_msec=150", "source_dont_move=true",
                        "sink_dont_move=true"});
      }
      std::this_thread::sleep_for(2100ms);
    }
    return module;
  }
  // A new microphone `name`, which hears what is played into the sink `name`_in.
  std::string addMic(const std::string& name) {
    modules_[name + "_in"] = addSink(name + "_in");
    return load({"module-remap-source", "source_name=" + name, "master=" + name + "_in.monitor",
                 "channel_map=front-left,front-right",
                 "master_channel_map=front-left,front-right"});
  }
  void remove(const std::string& module) { EXPECT_EQ(pactl(server_, {"unload-module", module}), 0); }
  // Every module of `kind` (its devices go with it).
  void removeAll(const std::string& kind) {
    std::istringstream listing(pactlOutput(server_, {"list", "short", "modules"}));
    std::string line;
    while (std::getline(listing, line)) {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      if (name == kind) pactl(server_, {"unload-module", index});
    }
  }
  void defaultSink(const std::string& name) {
    EXPECT_EQ(pactl(server_, {"set-default-sink", name}), 0) << name;
  }
  // On PulseAudio, when a null sink is recorded from the moment it appears (the
  // only output, so at once the default), what it renders reaches its monitor
  // at half speed until about three seconds after it was loaded (measured with
  // pacat: 2.2 s of sound in the first 4 s); a sound card's does not.
  void awaitSteadySink() {
    if (kind_ == SoundServerKind::pulseaudio) std::this_thread::sleep_for(1500ms);
  }
  void defaultSource(const std::string& name) {
    EXPECT_EQ(pactl(server_, {"set-default-source", name}), 0) << name;
  }
  // Moves every stream that plays into `from` to `to`, as a meeting app's sound
  // moves with the default output (the server moves those that follow the default).
  void moveStreams(const std::string& from, const std::string& to) {
    for (const std::string& index : streamsInto(from)) pactl(server_, {"move-sink-input", index, to});
    EXPECT_TRUE(streamsInto(from).empty()) << "a stream still plays into " << from;
  }
  // Plays `file` into `device` ("" for the default sink), to its end.
  void play(const fs::path& file, const std::string& device = "") {
    EXPECT_TRUE(e2e::play(server_, file, device)) << file;
  }
  // The meeting app's sound, in the background: silence, then the tone.
  void startApp() {
    app_ = std::thread([this] { e2e::play(server_, app); });
  }
  void awaitApp() {
    if (app_.joinable()) app_.join();
  }

  std::map<std::string, std::string> modules_;  // by name, for the cases
  fs::path app;  // the meeting app's sound

 private:
  std::string load(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"load-module"};
    all.insert(all.end(), args.begin(), args.end());
    std::string index = pactlOutput(server_, all);
    while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back()))) index.pop_back();
    EXPECT_FALSE(index.empty()) << "could not load " << args[0];
    return index;
  }

  // The indexes of the streams that play into the sink `name`.
  std::vector<std::string> streamsInto(const std::string& name) {
    auto rows = [&](const std::string& what) {
      std::vector<std::vector<std::string>> table;
      std::istringstream listing(pactlOutput(server_, {"list", "short", what}));
      std::string line;
      while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        table.push_back({first, second});
      }
      return table;
    };
    std::string sink;
    for (const auto& row : rows("sinks")) {
      if (row[1] == name) sink = row[0];
    }
    std::vector<std::string> streams;
    for (const auto& row : rows("sink-inputs")) {
      if (row[1] == sink) streams.push_back(row[0]);
    }
    return streams;
  }

  const std::string server_;
  const SoundServerKind kind_;
  std::thread app_;
};

struct DeviceChange {
  const char* name;
  bool system;  // the sources recorded
  bool mic;
  std::function<void(Devices&)> before;  // before the recording starts
  std::function<void(Devices&)> change;  // a moment into the recording
  // Plays `tone` where what is recorded now comes from, after the change.
  std::function<void(Devices&, const fs::path& tone)> after;
};

const DeviceChange kChanges[] = {
    // The meeting app plays from before the recording; its tone comes after the switch.
    {"OutputSwitched", true, true,
     [](Devices& d) {
       d.addSink("headset");
       d.startApp();
     },
     [](Devices& d) {
       d.defaultSink("headset");
       d.moveStreams("speakers", "headset");
     },
     [](Devices& d, const fs::path&) { d.awaitApp(); }},
    {"InputSwitched", true, true,
     [](Devices& d) { d.addMic("headsetmic"); },
     [](Devices& d) { d.defaultSource("headsetmic"); },
     [](Devices& d, const fs::path& tone) { d.play(tone, "headsetmic_in"); }},
    {"OutputUnplugged", true, true,
     [](Devices& d) {
       d.modules_["headset"] = d.addSink("headset");
       d.defaultSink("headset");
     },
     [](Devices& d) { d.remove(d.modules_["headset"]); },
     [](Devices& d, const fs::path& tone) { d.play(tone); }},
    {"InputUnplugged", true, true,
     [](Devices& d) {
       d.modules_["headsetmic"] = d.addMic("headsetmic");
       d.defaultSource("headsetmic");
     },
     [](Devices& d) {
       d.remove(d.modules_["headsetmic"]);
       d.remove(d.modules_["headsetmic_in"]);
     },
     [](Devices& d, const fs::path& tone) { d.play(tone, "micsink"); }},
    // A Bluetooth headset leaving its music profile for its call profile.
    {"ProfileSwitched", true, true,
     [](Devices& d) {
       d.modules_["headset"] = d.addSink("headset_a2dp");
       d.defaultSink("headset_a2dp");
     },
     [](Devices& d) {
       d.remove(d.modules_["headset"]);
       std::this_thread::sleep_for(500ms);
       d.addSink("headset_hsp");
       d.defaultSink("headset_hsp");
     },
     [](Devices& d, const fs::path& tone) { d.play(tone); }},
    // Every output gone (the microphone with them: it hears a null sink), then
    // one back.
    {"NoOutputForTwoSeconds", true, false,
     [](Devices&) {},
     [](Devices& d) {
       d.removeAll("module-loopback");
       d.removeAll("module-remap-source");
       d.removeAll("module-null-sink");
       std::this_thread::sleep_for(2000ms);
       d.addSink("speakers");
       d.defaultSink("speakers");
       d.awaitSteadySink();
     },
     [](Devices& d, const fs::path& tone) { d.play(tone); }},
};

void PrintTo(const DeviceChange& change, std::ostream* out) { *out << change.name; }

class FollowingDevices
    : public ::testing::TestWithParam<std::tuple<SoundServerKind, DeviceChange>> {};

TEST_P(FollowingDevices, ARecordingFollowsTheChangeAndHasTheSoundAfterIt) {
  const auto& [kind, change] = GetParam();
  PrivateSoundServer server(kind);
  ASSERT_TRUE(server.ready()) << "could not start a private sound server";
  TempDir files;
  const fs::path tone = files.path() / "tone.wav";
  ASSERT_EQ(run({"sox", "-q", "-n", "-r", "48000", "-c", "2", tone.string(), "synth", "1.0",
                 "sine", "700", "vol", "0.5"}),
            0);
  Devices devices(server.address(), kind);
  devices.app = files.path() / "app.wav";
  ASSERT_EQ(run({"sox", "-q", tone.string(), devices.app.string(), "pad", "1.8", "0"}), 0);
  change.before(devices);

  const fs::path path = files.path() / "rec.pcm";
  Helper::Options options;
  options.env["PULSE_SERVER"] = server.address();
  Helper helper(options);
  Json request = startRequest(1, path);
  request["system"] = change.system;
  request["mic"] = change.mic;
  Json started = helper.call(request);
  ASSERT_EQ(started["result"]["started"], true) << started.dump();
  const Clock::time_point begin = Clock::now();
  std::this_thread::sleep_for(400ms);
  change.change(devices);
  // The recording follows (in about 0.2 s here; more on a loaded machine).
  std::this_thread::sleep_for(1000ms);
  change.after(devices, tone);
  devices.awaitApp();
  std::this_thread::sleep_for(300ms);  // the tone's end passes the server's buffers
  const Clock::time_point end = Clock::now();
  Json stopped = helper.call({{"id", 2}, {"cmd", "audio.stop"}});
  ASSERT_TRUE(stopped["result"]["bytes"].is_number_integer()) << stopped.dump();
  const int64_t bytes = stopped["result"]["bytes"];

  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), bytes);
  if (change.system && change.mic) {
    // The other source went on meanwhile.
    EXPECT_GT(bytes / kBytesPerSecond, seconds(end - begin) - 0.6) << "the recording stopped early";
  }
  // The second of tone, 0.5 played, 0.9 mixing gain: 0.45 (a window it half fills, half).
  const std::vector<float> samples = readPcm16(path);
  EXPECT_GE(toneSeconds(samples, 700, 0.2), 0.8) << "the sound after the change is not recorded";
  for (const Json& m : helper.drain()) EXPECT_NE(m.value("event", ""), "audio-error") << m.dump();
}

// The meeting app's sound, a beep before the switch to a headset and one three
// seconds after it, keeps its time across the switch: the new stream is placed
// where the clock puts it, losing and repeating nothing.
TEST_P(AudioRecording, ABeepThreeSecondsAfterASwitchSitsAtItsTime) {
  PrivateSoundServer server(GetParam());
  ASSERT_TRUE(server.ready()) << "could not start a private sound server";
  Devices devices(server.address(), GetParam());
  devices.addSink("headset");
  const fs::path beep = tone(1000, 0.05);
  devices.app = files_.path() / "beeps.wav";
  ASSERT_EQ(run({"sox", "-q", beep.string(), beep.string(), devices.app.string(), "pad", "1@0",
                 "3.45@0.05", "0.5@0.1"}),
            0);  // beeps at 1.0 s and 4.5 s of the app's sound
  const fs::path path = files_.path() / "rec.pcm";
  Helper helper(helperOn(server.address()));
  ASSERT_EQ(helper.call(startRequest(1, path))["result"]["started"], true);
  devices.startApp();
  std::this_thread::sleep_for(1500ms);
  devices.defaultSink("headset");
  devices.moveStreams("speakers", "headset");
  devices.awaitApp();
  std::this_thread::sleep_for(300ms);
  helper.call({{"id", 2}, {"cmd", "audio.stop"}});

  const std::vector<double> beeps = onsets(readPcm16(path));
  ASSERT_EQ(beeps.size(), 2u) << "the two beeps, nothing lost or repeated";
  EXPECT_NEAR(beeps[1] - beeps[0], 3.5, 0.1);
  for (const Json& m : helper.drain()) EXPECT_NE(m.value("event", ""), "audio-error") << m.dump();
}

// The host goes away (end of input) just as the output is unplugged: the helper
// still ends the recording with a complete file and exits at once.
TEST_P(AudioRecording, EndOfInputAsTheOutputIsUnpluggedLeavesACompleteFile) {
  PrivateSoundServer server(GetParam());
  ASSERT_TRUE(server.ready()) << "could not start a private sound server";
  Devices devices(server.address(), GetParam());
  const std::string headset = devices.addSink("headset");
  devices.defaultSink("headset");
  const fs::path path = files_.path() / "rec.pcm";
  Helper helper(helperOn(server.address()));
  ASSERT_EQ(helper.call(startRequest(1, path))["result"]["started"], true);
  std::this_thread::sleep_for(500ms);
  devices.remove(headset);
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(5000ms), 0);
  const auto bytes = fs::file_size(path);
  EXPECT_EQ(bytes % 2, 0u);
  EXPECT_GT(bytes / kBytesPerSecond, 0.3);
  for (const Json& m : helper.drain(0ms)) {
    EXPECT_FALSE(m.contains("ok")) << m.dump();
    EXPECT_NE(m.value("event", ""), "audio-error") << m.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FollowingDevices,
    ::testing::Combine(::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                       ::testing::ValuesIn(kChanges)),
    [](const auto& info) {
      return nameOf(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Without a reachable server: no sound server address is needed.
TEST(AudioWithoutServer, AccessIsFalseAndStartFailsWithTheServersError) {
  TempDir dir;
  Helper::Options options;
  options.env["PULSE_SERVER"] = "unix:" + (dir.path() / "no-server").string();
  Helper helper(options);
  Json permission = helper.call({{"id", 1}, {"cmd", "audio.permission"}});
  EXPECT_EQ(permission.dump(), R"({"id":1,"ok":true,"result":{"screen":false}})");
  Json request = helper.call({{"id", 2}, {"cmd", "audio.request"}});
  EXPECT_EQ(request.dump(), R"({"id":2,"ok":true,"result":{"screen":false}})");
  Json started = helper.call(startRequest(3, dir.path() / "rec.pcm"));
  EXPECT_EQ(started.dump(), R"({"id":3,"ok":false,"error":"Connection refused"})");
  EXPECT_FALSE(fs::exists(dir.path() / "rec.pcm"));
  // The failed start left the slot empty.
  Json stopped = helper.call({{"id", 4}, {"cmd", "audio.stop"}});
  EXPECT_EQ(stopped.dump(), R"({"id":4,"ok":true,"result":{"bytes":0}})");
}

TEST(AudioModuleThroughALink, FoundBesideTheHelperNotBesideTheLink) {
  // As /usr/bin/tolve-helper links to /usr/lib/tolve/tolve-helper: argv[0] names a
  // directory without the modules.
  TempDir dir;
  const fs::path link = dir.path() / "bin" / "tolve-helper";
  fs::create_directories(link.parent_path());
  fs::create_symlink(TOLVE_HELPER_PATH, link);
  Helper::Options options;
  options.executable = link;
  options.env["PULSE_SERVER"] = "unix:" + (dir.path() / "no-server").string();
  Helper helper(options);
  Json permission = helper.call({{"id", 1}, {"cmd", "audio.permission"}});
  EXPECT_EQ(permission.dump(), R"({"id":1,"ok":true,"result":{"screen":false}})");
}

TEST(AudioWithoutModule, AudioCommandsFailAndTheRestWorks) {
  // A helper installed without the audio module beside it.
  TempDir dir;
  const fs::path lone = dir.path() / "tolve-helper";
  fs::copy_file(TOLVE_HELPER_PATH, lone);
  Helper::Options options;
  options.executable = lone;
  Helper helper(options);
  Json permission = helper.call({{"id", 1}, {"cmd", "audio.permission"}});
  EXPECT_EQ(permission["ok"], false);
  EXPECT_TRUE(permission["error"].get<std::string>().starts_with("audio is not available: "))
      << permission.dump();
  Json started = helper.call(startRequest(2, dir.path() / "rec.pcm"));
  EXPECT_EQ(started["ok"], false);
  EXPECT_FALSE(fs::exists(dir.path() / "rec.pcm"));
  EXPECT_EQ(helper.call({{"id", 3}, {"cmd", "ping"}})["result"]["pong"], true);
}

}  // namespace
}  // namespace e2e

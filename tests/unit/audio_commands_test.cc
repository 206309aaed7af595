/*
 * Runs the audio commands against fake services and compares the exact reply lines. A request goes
 * in through call, its answer is awaited in the fake output, and the capture side is driven
 * through the log of the stream that the start made. Waiting for a start's reply, or for
 * awaitStream, comes before touching that log, because a start may still be running when call
 * returns. Recordings are real files in a temporary directory made for the test.
 */
#include "audio/commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/fake_capture_service.h"
#include "fakes/fake_echo_canceller.h"
#include "fakes/fake_output.h"

namespace tolve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json request(int id, const std::string& cmd) {
  Json r = Json::object();
  r["id"] = id;
  r["cmd"] = cmd;
  return r;
}

class AudioCommandsTest : public ::testing::Test {
 protected:
  AudioCommandsTest() {
    // mkdtemp writes the final name over the X's, so it needs a string of its own that can be
    // changed.
    std::string tmpl = (fs::temp_directory_path() / "tolve-audio-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }

  ~AudioCommandsTest() override {
    // A recording the test left running ends before its directory goes.
    Json stop = request(9999, "audio.stop");
    call(stop);
    // Waiting for the answer lets the file be closed before the directory is removed; with nothing
    // recording the stop answers at once. The id lies beyond those the tests use.
    out_.reply(9999);
    fs::remove_all(dir_);
  }

  Json start(int id, const fs::path& path) {
    Json r = request(id, "audio.start");
    r["path"] = path.string();
    return r;
  }

  void call(const Json& r) { commands_.handleAudio(r["id"], r["cmd"].get<std::string>(), r); }

  FakeOutput out_;
  FakeCaptureService service_;
  CopyingConverterFactory converters_;
  FakeEchoCancellerFactory cancellers_;
  // Destroyed first: waits for its task threads, which use the rest.
  AudioCommands commands_{out_, service_, converters_, &cancellers_};
  fs::path dir_;
};

TEST_F(AudioCommandsTest, AccessProbesAnswerWithTheServicesWord) {
  for (bool access : {true, false}) {
    service_.access = access;
    call(request(1, "audio.permission"));
    call(request(2, "audio.request"));
    // Comparing the dumped text also pins the order of the members, which a comparison of values
    // might not.
    EXPECT_EQ(out_.reply(1)->dump(), std::string(R"({"id":1,"ok":true,"result":{"screen":)") +
                                         (access ? "true" : "false") + "}}");
    EXPECT_EQ(out_.reply(2)->dump(), std::string(R"({"id":2,"ok":true,"result":{"screen":)") +
                                         (access ? "true" : "false") + "}}");
  }
}

TEST_F(AudioCommandsTest, OtherAudioNamesAreUnknownCommands) {
  call(request(1, "audio.pause"));
  EXPECT_EQ(out_.reply(1)->dump(), R"({"id":1,"ok":false,"error":"unknown command audio.pause"})");
}

TEST_F(AudioCommandsTest, StopWithoutRecordingAnswersZeroAtOnce) {
  call(request(1, "audio.stop"));
  EXPECT_EQ(out_.reply(1)->dump(), R"({"id":1,"ok":true,"result":{"bytes":0}})");
}

TEST_F(AudioCommandsTest, StartAndStopReportTheFilesByteCount) {
  const fs::path path = dir_ / "rec.pcm";
  call(start(1, path));
  EXPECT_EQ(out_.reply(1)->dump(), R"({"id":1,"ok":true,"result":{"started":true}})");
  // 160 samples become 320 bytes: the file holds two bytes per sample, although the buffer
  // delivers four-byte floats.
  service_.streams().back()->deliver(floatBuffer(std::vector<float>(160, 0.5f)),
                                      CaptureSource::system);
  call(request(2, "audio.stop"));
  std::optional<Json> stopped = out_.reply(2);
  ASSERT_TRUE(stopped);
  // The reply comes after the file is closed, so it already holds every byte.
  EXPECT_EQ(fs::file_size(path), 320u);
  EXPECT_EQ(stopped->dump(), R"({"id":2,"ok":true,"result":{"bytes":320}})");
  EXPECT_TRUE(service_.streams().back()->stopped());
}

// The path is checked before the slot. A missing path and one that is not text get the same
// answer, no stream is made for them, and during a recording the answer is still about the path,
// not "already recording".
TEST_F(AudioCommandsTest, PathRequiredComesFirstEvenWhileRecording) {
  Json noPath = request(1, "audio.start");
  Json numberPath = request(2, "audio.start");
  numberPath["path"] = 42;
  call(noPath);
  call(numberPath);
  EXPECT_EQ(out_.reply(1)->dump(), R"({"id":1,"ok":false,"error":"path required"})");
  EXPECT_EQ(out_.reply(2)->dump(), R"({"id":2,"ok":false,"error":"path required"})");
  EXPECT_TRUE(service_.streams().empty());

  call(start(3, dir_ / "rec.pcm"));
  ASSERT_TRUE(out_.reply(3));
  noPath["id"] = 4;
  call(noPath);
  EXPECT_EQ(out_.reply(4)->dump(), R"({"id":4,"ok":false,"error":"path required"})");
}

TEST_F(AudioCommandsTest, ASecondStartIsRefusedWhileStartingAndWhileRecording) {
  // Keeps the first start unfinished, so that the second request meets a slot that is taken but
  // not yet recording.
  service_.holdStart = true;
  call(start(1, dir_ / "a.pcm"));
  call(start(2, dir_ / "b.pcm"));  // the first start has not answered yet
  EXPECT_EQ(out_.reply(2)->dump(), R"({"id":2,"ok":false,"error":"already recording"})");
  auto first = service_.awaitStream();
  first->releaseStart();
  EXPECT_EQ(out_.reply(1)->dump(), R"({"id":1,"ok":true,"result":{"started":true}})");
  call(start(3, dir_ / "c.pcm"));
  EXPECT_EQ(out_.reply(3)->dump(), R"({"id":3,"ok":false,"error":"already recording"})");
  EXPECT_EQ(service_.streams().size(), 1u);
  EXPECT_FALSE(first->stopped());
  // The refusal comes before the file is opened, so a refused start leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir_ / "b.pcm"));
}

TEST_F(AudioCommandsTest, AFailedStartAnswersItsErrorAndFreesTheSlot) {
  service_.contentError = Error{"service", 3, "The operation couldn't be completed."};
  call(start(1, dir_ / "rec.pcm"));
  EXPECT_EQ(out_.reply(1)->dump(),
            R"({"id":1,"ok":false,"error":"The operation couldn't be completed."})");
  // The reply to the first start has been taken by now, so its task is done reading the field that
  // is cleared here.
  service_.contentError.reset();
  call(start(2, dir_ / "rec.pcm"));
  EXPECT_EQ(out_.reply(2)->dump(), R"({"id":2,"ok":true,"result":{"started":true}})");
}

TEST_F(AudioCommandsTest, ALateFailedStartLeavesANewerRecordingInTheSlot) {
  service_.holdStart = true;
  call(start(1, dir_ / "a.pcm"));
  // Without this wait the stop could come before the first start has made its stream, and streams
  // 1 and 2 could not be told apart.
  auto first = service_.awaitStream(1);
  call(request(2, "audio.stop"));  // empties the slot while the first start runs
  call(start(3, dir_ / "b.pcm"));
  auto second = service_.awaitStream(2);
  // The first start fails after the third request has taken the slot. It may clear the slot only
  // if the slot is still its own; otherwise the request with id 4 would be accepted.
  first->releaseStart(Error{"service", 5, "Stream failed to start."});
  EXPECT_EQ(out_.reply(1)->dump(), R"({"id":1,"ok":false,"error":"Stream failed to start."})");
  EXPECT_EQ(out_.reply(2)->dump(), R"({"id":2,"ok":true,"result":{"bytes":0}})");
  // The slot still holds the second recording.
  call(start(4, dir_ / "c.pcm"));
  EXPECT_EQ(out_.reply(4)->dump(), R"({"id":4,"ok":false,"error":"already recording"})");
  second->releaseStart();
  EXPECT_EQ(out_.reply(3)->dump(), R"({"id":3,"ok":true,"result":{"started":true}})");
}

TEST_F(AudioCommandsTest, AStopThatOverlapsAStartAnswersAfterIt) {
  service_.holdStart = true;
  call(start(1, dir_ / "rec.pcm"));
  auto stream = service_.awaitStream(1);
  call(request(2, "audio.stop"));
  // An early answer would be taken here within 200 ms. Finding none leaves the queue as it was for
  // the checks below.
  EXPECT_FALSE(out_.reply(2, 200ms)) << "the stop answered before the start";
  stream->releaseStart();
  std::vector<Json> replies;
  for (int i = 0; i < 2; ++i) {
    // Takes whichever reply came first. Asking for them by id would find both in either order and
    // hide a stop that answered too soon.
    replies.push_back(*out_.take([](const Json& m) { return m.contains("ok"); }));
  }
  EXPECT_EQ(replies[0].dump(), R"({"id":1,"ok":true,"result":{"started":true}})");
  EXPECT_EQ(replies[1].dump(), R"({"id":2,"ok":true,"result":{"bytes":0}})");
  // What the start opened is stopped, not left running.
  EXPECT_TRUE(stream->stopped());
}

// Only a JSON false turns a source off: text, a number and null all leave it on. The last case
// turns both off, and the start still succeeds.
TEST_F(AudioCommandsTest, SwitchesThatAreNotBooleansMeanTrue) {
  struct Case {
    Json mic, system;
    bool wantMic, wantSystem;
  };
  int id = 1;
  for (const Case& c : std::vector<Case>{{Json("no"), Json(0), true, true},
                                         {Json(false), Json(nullptr), false, true},
                                         {Json(false), Json(false), false, false}}) {
    Json r = start(id, dir_ / "rec.pcm");
    r["mic"] = c.mic;
    r["system"] = c.system;
    call(r);
    EXPECT_EQ(out_.reply(id)->dump(),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"started":true}})");
    auto stream = service_.streams().back();
    EXPECT_EQ(stream->config.captureMicrophone, c.wantMic) << r.dump();
    EXPECT_EQ(stream->config.capturesAudio, c.wantSystem) << r.dump();
    call(request(id + 1, "audio.stop"));
    EXPECT_EQ(out_.reply(id + 1)->dump(),
              R"({"id":)" + std::to_string(id + 1) + R"(,"ok":true,"result":{"bytes":0}})");
    // A case uses two ids, one for its start and one for its stop, so a reply cannot be mistaken
    // for that of another case.
    id += 2;
  }
}

TEST_F(AudioCommandsTest, TheServiceStoppingTheStreamIsExactlyOneAudioError) {
  call(start(1, dir_ / "rec.pcm"));
  ASSERT_TRUE(out_.reply(1));
  // The failure comes from the service's side, with no stop asked for. The later stop still
  // succeeds with 0 bytes, and the last loop waits for stragglers to show that neither it nor the
  // failure sends a second event.
  service_.streams().back()->fail(Error{"pulse", 6, "Connection terminated"});
  auto event = out_.take([](const Json& m) { return m.value("event", "") == "audio-error"; });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dump(), R"({"event":"audio-error","error":"Connection terminated"})");
  call(request(2, "audio.stop"));
  EXPECT_EQ(out_.reply(2)->dump(), R"({"id":2,"ok":true,"result":{"bytes":0}})");
  for (const Json& m : out_.rest()) EXPECT_NE(m.value("event", ""), "audio-error") << m.dump();
}

// The opt-in members for transcripts: a member of the wrong type counts as absent.
TEST_F(AudioCommandsTest, TracksAndEchoCancellingAreAskedForByTheirMembers) {
  const fs::path rec = dir_ / "rec.pcm";
  const fs::path sys = dir_ / "sys.pcm";
  const fs::path mic = dir_ / "mic.pcm";
  struct Case {
    const char* name;
    Json members;
    std::string error;  // "" for a start that succeeds
    bool tracks;
    int cancellers;
  };
  const std::vector<Case> cases = {
      {"both tracks and the canceller",
       {{"systemPath", sys.string()}, {"micPath", mic.string()}, {"echoCancel", true}}, "", true, 1},
      {"members of other types are absent",
       {{"systemPath", 5}, {"micPath", Json::array({mic.string()})}, {"echoCancel", "yes"}}, "",
       false, 0},
      {"a track on the recording's path", {{"micPath", rec.string()}}, "cannot open " + rec.string(),
       false, 0},
      {"the canceller without a system source", {{"echoCancel", true}, {"system", false}}, "",
       false, 0},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory counts over the whole test, so a case is judged by the difference.
    const int madeBefore = cancellers_.made();
    Json r = start(id, rec);
    for (const auto& [key, value] : c.members.items()) r[key] = value;
    call(r);
    std::optional<Json> answer = out_.reply(id);
    ASSERT_TRUE(answer);
    if (!c.error.empty()) {
      EXPECT_EQ(answer->dump(), R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":")" + c.error + R"("})");
      // A failed start leaves no recording to stop, so it uses a single id.
      id += 1;
      continue;
    }
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ(cancellers_.made() - madeBefore, c.cancellers);
    // An absent "system" means on. With the source switched off there is nothing to deliver, and
    // the recording is expected to match whatever byte count the stop reports.
    if (r.value("system", true)) {
      service_.streams().back()->deliver(floatBuffer(std::vector<float>(160, 0.5f)),
                                          CaptureSource::system);
    }
    call(request(id + 1, "audio.stop"));
    std::optional<Json> stopped = out_.reply(id + 1);
    ASSERT_TRUE(stopped);
    const int64_t bytes = (*stopped)["result"]["bytes"];
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(rec)), bytes);
    EXPECT_EQ(fs::exists(sys), c.tracks);
    EXPECT_EQ(fs::exists(mic), c.tracks);
    if (c.tracks) {
      // Both tracks are as long as the recording, although just the system source delivered
      // samples: the microphone's track covers the same time.
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(sys)), bytes);
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(mic)), bytes);
    }
    // The next case checks whether these files exist, so those of this case must not remain.
    fs::remove(sys);
    fs::remove(mic);
    id += 2;
  }
}

}  // namespace
}  // namespace tolve

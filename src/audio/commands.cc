#include "audio/commands.h"

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/capture.h"
#include "channel/output.h"

namespace tolve {
namespace {

// Set by useAudioPlatform; settled by the first audio command, on the loop's thread.
std::function<AudioPlatform()> awaitPlatform;
std::optional<AudioPlatform> platform;
CaptureService* service = nullptr;               // platform's, once settled
PlatformConverterFactory* converters = nullptr;  // platform's, once settled
EchoCancellerFactory* cancellers = nullptr;      // platform's, once settled; may stay null

// Whether the platform pieces are there, waiting for them the first time.
bool audioAvailable(const Json& id) {
  if (!platform) {
    platform = awaitPlatform ? awaitPlatform() : AudioPlatform{};
    service = platform->service;
    converters = platform->converters;
    cancellers = platform->cancellers;
  }
  if (service && converters) return true;
  fail(id, platform->error.empty() ? "audio is not available"
                                   : "audio is not available: " + platform->error);
  return false;
}

// One recording and whether its start has answered: a stop that overlaps the
// start waits for that answer, so the host hears "started" (or the start's
// error) before the stop's byte count.
class Session {
 public:
  Session(CaptureService& service, PlatformConverterFactory& converters,
          EchoCancellerFactory* cancellers)
      : capture(service, converters, nullptr, nullptr, cancellers) {}

  void startAnswered() {
    std::lock_guard<std::mutex> hold(lock_);
    answered_ = true;
    changed_.notify_all();
  }
  void awaitStartAnswer() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return answered_; });
  }

  Capture capture;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool answered_ = false;  // guarded by lock_
};

// The recording in progress. Filled and emptied on the loop's thread, emptied by
// a failed start on its task thread.
std::mutex captureLock;
std::shared_ptr<Session> capture;  // guarded by captureLock

// Stop tasks that have not replied yet; the exit waits for them so that their
// files are complete and their replies written.
std::mutex stopsLock;
std::condition_variable stopsDone;
int runningStops = 0;  // guarded by stopsLock

bool flag(const Json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_boolean() ? it->get<bool>() : true;
}

// A text member, or nothing when it is missing or not a text.
std::optional<std::string> text(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The members beyond the spec's; each of the wrong type counts as absent.
CleanSpeech cleanSpeech(const Json& request) {
  CleanSpeech speech;
  auto it = request.find("echoCancel");
  speech.echoCancel = it != request.end() && it->is_boolean() && it->get<bool>();
  speech.systemPath = text(request, "systemPath");
  speech.micPath = text(request, "micPath");
  return speech;
}

Json screenResult(bool granted) {
  Json result = Json::object();
  result["screen"] = granted;
  return result;
}

void startRecording(const Json& id, const Json& request) {
  auto pathIt = request.find("path");
  if (pathIt == request.end() || !pathIt->is_string()) {
    fail(id, "path required");
    return;
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> hold(captureLock);
    if (capture) {
      fail(id, "already recording");
      return;
    }
    session = std::make_shared<Session>(*service, *converters, cancellers);
    capture = session;
  }
  std::thread([session, id, path = pathIt->get<std::string>(), mic = flag(request, "mic"),
               system = flag(request, "system"), speech = cleanSpeech(request)] {
    std::optional<Error> error = session->capture.start(path, mic, system, speech);
    if (!error) {
      Json result = Json::object();
      result["started"] = true;
      reply(id, std::move(result));
      session->startAnswered();
      return;
    }
    {
      // Later commands may have emptied and refilled the slot meanwhile.
      std::lock_guard<std::mutex> hold(captureLock);
      if (capture == session) capture.reset();
    }
    fail(id, error->message);
    session->startAnswered();
  }).detach();
}

void stopRecording(const Json& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> hold(captureLock);
    session = std::move(capture);
    capture.reset();
  }
  if (!session) {
    Json result = Json::object();
    result["bytes"] = 0;
    reply(id, std::move(result));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(stopsLock);
    ++runningStops;
  }
  std::thread([session, id] {
    session->awaitStartAnswer();
    Json result = Json::object();
    result["bytes"] = session->capture.stop();
    reply(id, std::move(result));
    std::lock_guard<std::mutex> hold(stopsLock);
    --runningStops;
    stopsDone.notify_all();
  }).detach();
}

}  // namespace

void useAudioPlatform(CaptureService& captureService, PlatformConverterFactory& factory,
                      EchoCancellerFactory* echoCancellers) {
  AudioPlatform pieces;
  pieces.service = &captureService;
  pieces.converters = &factory;
  pieces.cancellers = echoCancellers;
  useAudioPlatform([pieces] { return pieces; });
}

void useAudioPlatform(std::function<AudioPlatform()> await) {
  awaitPlatform = std::move(await);
  platform.reset();
  service = nullptr;
  converters = nullptr;
  cancellers = nullptr;
}

void handleAudio(const Json& id, const std::string& cmd, const Json& request) {
  if (cmd != "audio.permission" && cmd != "audio.request" && cmd != "audio.start" &&
      cmd != "audio.stop") {
    fail(id, "unknown command " + cmd);
  } else if (!audioAvailable(id)) {
    return;
  } else if (cmd == "audio.permission") {
    reply(id, screenResult(service->preflightAccess()));
  } else if (cmd == "audio.request") {
    reply(id, screenResult(service->requestAccess()));
  } else if (cmd == "audio.start") {
    startRecording(id, request);
  } else {
    stopRecording(id);
  }
}

void finishAtEndOfInput() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> hold(captureLock);
    session = capture;  // read once; the slot keeps it
  }
  // The loop has nothing left to read, so its thread is the stop task. A start
  // still opening answers first, and what it opened is then stopped.
  if (session) {
    session->awaitStartAnswer();
    session->capture.stop();
  }
  {
    std::unique_lock<std::mutex> hold(stopsLock);
    stopsDone.wait(hold, [] { return runningStops == 0; });
  }
  // Every file is closed and every reply written. _exit skips static destructors,
  // which would race the threads that are still running.
  ::_exit(0);
}

}  // namespace tolve

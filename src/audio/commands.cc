#include "audio/commands.h"

#include <thread>
#include <utility>

#include "audio/capture.h"

namespace tolve {

// One recording and whether its start has answered: a stop that overlaps the
// start waits for that answer, so the host hears "started" (or the start's
// error) before the stop's byte count.
class AudioCommands::Session {
 public:
  Session(CaptureService& service, PlatformConverterFactory& converters,
          EchoCancellerFactory* cancellers, Output& out)
      : capture(service, converters, [&out](const Json& event) { out.send(event); }, nullptr,
                cancellers, [&out](std::string_view line) { out.sendLine(line); }) {}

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

namespace {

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

// The opt-in members for transcripts; each of the wrong type counts as absent.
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

}  // namespace

AudioCommands::AudioCommands(Output& out, CaptureService& service, PlatformConverterFactory& converters,
                             EchoCancellerFactory* cancellers)
    : AudioCommands(out, [pieces = AudioPlatform{&service, &converters, cancellers, {}}] { return pieces; }) {}

AudioCommands::AudioCommands(Output& out, std::function<AudioPlatform()> awaitPlatform)
    : out(out), awaitPlatform(std::move(awaitPlatform)) {}

AudioCommands::~AudioCommands() {
  std::unique_lock<std::mutex> hold(stopsLock);
  stopsDone.wait(hold, [this] { return runningStops == 0 && runningStarts == 0; });
}

// Whether the platform pieces are there, waiting for them the first time.
bool AudioCommands::audioAvailable(const Json& id) {
  if (!platform) {
    platform = awaitPlatform ? awaitPlatform() : AudioPlatform{};
    service = platform->service;
    converters = platform->converters;
    cancellers = platform->cancellers;
  }
  if (service && converters) return true;
  out.fail(id, platform->error.message.empty() ? "audio is not available"
                                               : "audio is not available: " + platform->error.message);
  return false;
}

void AudioCommands::taskEnded(bool stop) {
  std::lock_guard<std::mutex> hold(stopsLock);
  --(stop ? runningStops : runningStarts);
  stopsDone.notify_all();
}

void AudioCommands::startRecording(const Json& id, const Json& request) {
  auto pathIt = request.find("path");
  if (pathIt == request.end() || !pathIt->is_string()) {
    out.fail(id, "path required");
    return;
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> hold(captureLock);
    if (capture) {
      out.fail(id, "already recording");
      return;
    }
    session = std::make_shared<Session>(*service, *converters, cancellers, out);
    capture = session;
  }
  {
    std::lock_guard<std::mutex> hold(stopsLock);
    ++runningStarts;
  }
  std::thread([this, session = std::move(session), id, path = pathIt->get<std::string>(),
               mic = flag(request, "mic"), system = flag(request, "system"),
               speech = cleanSpeech(request)]() mutable {
    std::optional<Error> error = session->capture.start(path, mic, system, speech);
    if (!error) {
      Json result = Json::object();
      result["started"] = true;
      out.reply(id, std::move(result));
    } else {
      {
        // Later commands may have emptied and refilled the slot meanwhile.
        std::lock_guard<std::mutex> hold(captureLock);
        if (capture == session) capture.reset();
      }
      out.fail(id, *error);
    }
    session->startAnswered();
    session.reset();
    taskEnded(false);
  }).detach();
}

void AudioCommands::stopRecording(const Json& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> hold(captureLock);
    session = std::move(capture);
    capture.reset();
  }
  if (!session) {
    Json result = Json::object();
    result["bytes"] = 0;
    out.reply(id, std::move(result));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(stopsLock);
    ++runningStops;
  }
  std::thread([this, session = std::move(session), id]() mutable {
    session->awaitStartAnswer();
    Json result = Json::object();
    result["bytes"] = session->capture.stop();
    out.reply(id, std::move(result));
    session.reset();
    taskEnded(true);
  }).detach();
}

void AudioCommands::handleAudio(const Json& id, const std::string& cmd, const Json& request) {
  if (cmd != "audio.permission" && cmd != "audio.request" && cmd != "audio.start" &&
      cmd != "audio.stop") {
    out.fail(id, "unknown command " + cmd);
  } else if (!audioAvailable(id)) {
    return;
  } else if (cmd == "audio.permission") {
    out.reply(id, screenResult(service->preflightAccess()));
  } else if (cmd == "audio.request") {
    out.reply(id, screenResult(service->requestAccess()));
  } else if (cmd == "audio.start") {
    startRecording(id, request);
  } else {
    stopRecording(id);
  }
}

void AudioCommands::finish() {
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
  std::unique_lock<std::mutex> hold(stopsLock);
  stopsDone.wait(hold, [this] { return runningStops == 0; });
}

}  // namespace tolve

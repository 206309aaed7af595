#pragma once

// Drives the built helper through pipes, as the host does.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating parent directories.
void writeFile(const std::filesystem::path& path, const std::string& text);

// One running helper process. Its HOME is a private temp directory, its
// XDG_DATA_HOME is <home>/data, so the calendar store is <home>/data/calendars, and
// its XDG_CONFIG_HOME is <home>/.config (VDIRSYNCER_CONFIG unset).
// Every line it writes is collected by a reader thread; lines that are not JSON
// objects are collected too (as raw text) so tests can assert there are none.
class Helper {
 public:
  struct Options {
    std::filesystem::path home;             // empty: a private temp directory
    std::map<std::string, std::string> env;  // added to (or replacing) the defaults
    bool awaitReady = true;                  // constructor waits for "ready"
    std::filesystem::path executable;        // empty: the helper just built
  };

  Helper();
  explicit Helper(Options options);
  ~Helper();  // closes stdin, then waits briefly and kills if needed
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path calendarRoot() const { return home_ / "data" / "calendars"; }
  pid_t pid() const { return pid_; }

  // Writes raw bytes to the helper's stdin (add "\n" yourself).
  void write(std::string_view bytes);
  // Writes one request line.
  void send(const Json& request);
  // Writes one request line to a helper that may have died already: false, and no
  // test failure, when it no longer reads.
  bool offer(const Json& request);
  // Sends `request` and waits for the reply whose "id" equals request["id"]
  // (0 when it has none). Fails the test and returns null on timeout.
  Json call(const Json& request, Timeout timeout = 5000ms);
  // Waits for the next reply carrying `id`; removes it from the queue.
  std::optional<Json> awaitReply(const Json& id, Timeout timeout = 5000ms);
  // Waits for the next event named `name`; removes it from the queue.
  std::optional<Json> awaitEvent(const std::string& name, Timeout timeout = 5000ms);
  // Every message not yet taken by awaitReply/awaitEvent, oldest first, after
  // waiting `settle` for stragglers. Clears them.
  std::vector<Json> drain(Timeout settle = 200ms);
  // All raw lines written so far, in order (including taken ones).
  std::vector<std::string> rawLines();
  // Lines that were not a JSON object.
  std::vector<std::string> badLines();

  // Closes the helper's stdin (end of input).
  void closeInput();
  // Waits for exit; the exit status, or nullopt on timeout / death by signal.
  std::optional<int> waitExit(Timeout timeout = 5000ms);
  // True while the process is running.
  bool running();

 private:
  void readerLoop();
  template <class Pred>
  std::optional<Json> take(Pred pred, Timeout timeout);

  std::unique_ptr<class TempDir> ownHome_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Json> messages_;       // guarded by lock_
  std::vector<std::string> raw_;    // guarded by lock_
  std::vector<std::string> bad_;    // guarded by lock_
  bool eof_ = false;                // guarded by lock_
  std::optional<int> exitStatus_;
  bool reaped_ = false;
};

}  // namespace e2e

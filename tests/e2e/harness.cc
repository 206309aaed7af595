/*
 * Runs the program under test as a child process and talks to it in JSON, one object per line,
 * over its stdin and stdout. The constructor prepares a home directory and environment, spawns the
 * process and starts a reader thread. That thread sorts output into queued messages and rejected
 * lines, which the calling thread takes out under lock_, woken through changed_. Closing the
 * child's input comes first at the end, then waiting for its exit, then joining the reader.
 */
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolve-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so tmpl then holds the real name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only test fixtures must not survive their test.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added before the increment that descends, so a directory without read or search
    // permission can still be entered.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Helper::Helper() : Helper(Options{}) {}

Helper::Helper(Options options) {
  if (options.home.empty()) {
    // As a member, this directory outlives the destructor body, which stops the process using it.
    // A home given in the options is left to the caller.
    ownHome_ = std::make_unique<TempDir>();
    home_ = ownHome_->path();
  } else {
    home_ = options.home;
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = (home_ / "data").string();
  // The store reads khal's and vdirsyncer's settings: never the real user's.
  env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  env.erase("VDIRSYNCER_CONFIG");
  // Applied last, so a test can replace even HOME. An empty value sets the variable to empty and
  // does not remove it.
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // The pointers refer into envStrings, which must be complete by now: growing it could move the
  // strings.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2];
  // Without O_CLOEXEC the child would keep a write end of its own stdin and never see end of file.
  // The dup2 actions clear the flag on descriptors 0 and 1.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  std::string path = options.executable.empty() ? TOLVE_HELPER_PATH : options.executable.string();
  char* argv[] = {path.data(), nullptr};
  int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
  in_ = inPipe[1];
  out_ = outPipe[0];
  ::signal(SIGPIPE, SIG_IGN);
  // readerLoop uses out_ without the lock, so out_ must be set first.
  reader_ = std::thread([this] { readerLoop(); });

  // This takes "ready" off the queue; without awaitReady it stays there for the test to await.
  if (options.awaitReady) {
    auto ready = awaitEvent("ready", 5000ms);
    if (!ready) ADD_FAILURE() << "helper did not announce itself";
  }
}

Helper::~Helper() {
  closeInput();
  if (!waitExit(3000ms)) {
    ::kill(pid_, SIGKILL);
    waitExit(3000ms);
  }
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, as the reader may still be reading from it.
  if (out_ >= 0) ::close(out_);
}

void Helper::readerLoop() {
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // A read can end in the middle of a line. With {"a":1}, a line feed and {"b" in pending, start
    // becomes 8 and {"b" waits for the next read.
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      // With exceptions off, a syntax error gives a discarded value. Valid JSON that is no object,
      // such as [1], is rejected too.
      Json parsed = Json::parse(line, nullptr, false);
      std::lock_guard<std::mutex> hold(lock_);
      raw_.push_back(line);
      if (parsed.is_discarded() || !parsed.is_object()) {
        bad_.push_back(line);
      } else {
        messages_.push_back(std::move(parsed));
      }
    }
    pending.erase(0, start);
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (!pending.empty()) bad_.push_back(pending);  // a line without its line feed
  eof_ = true;
  changed_.notify_all();
}

void Helper::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to helper failed";
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Helper::send(const Json& request) { write(request.dump() + "\n"); }

// Like write, but a failed write returns false without failing the test. SIGPIPE is ignored, so a
// closed pipe shows up as an error here.
bool Helper::offer(const Json& request) {
  const std::string line = request.dump() + "\n";
  for (std::string_view bytes = line; !bytes.empty();) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Json Helper::call(const Json& request, Timeout timeout) {
  send(request);
  // A request without an id waits for a reply with id 0.
  Json id = request.contains("id") ? request["id"] : Json(0);
  auto got = awaitReply(id, timeout);
  if (!got) {
    ADD_FAILURE() << "no reply to " << request.dump();
    return Json();
  }
  return *got;
}

template <class Pred>
std::optional<Json> Helper::take(Pred pred, Timeout timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  // One fixed deadline, so unrelated messages do not prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (pred(*it)) {
        Json found = std::move(*it);
        messages_.erase(it);
        return found;
      }
    }
    // Checked after the scan, so messages sent before the process ended are still found.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) {
      // A message may arrive just as the wait times out, hence one last scan.
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (pred(*it)) {
          Json found = std::move(*it);
          messages_.erase(it);
          return found;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<Json> Helper::awaitReply(const Json& id, Timeout timeout) {
  return take([&](const Json& m) { return m.contains("ok") && m.contains("id") && m["id"] == id; },
              timeout);
}

std::optional<Json> Helper::awaitEvent(const std::string& name, Timeout timeout) {
  return take(
      [&](const Json& m) { return m.contains("event") && m["event"] == name; }, timeout);
}

std::vector<Json> Helper::drain(Timeout settle) {
  // Sleeps without the lock so the reader can keep queueing, then takes replies and events alike.
  std::this_thread::sleep_for(settle);
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Json> out(messages_.begin(), messages_.end());
  messages_.clear();
  return out;
}

std::vector<std::string> Helper::rawLines() {
  std::lock_guard<std::mutex> hold(lock_);
  return raw_;
}

std::vector<std::string> Helper::badLines() {
  std::lock_guard<std::mutex> hold(lock_);
  return bad_;
}

void Helper::closeInput() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

std::optional<int> Helper::waitExit(Timeout timeout) {
  // A child can be reaped only once, so the first result is kept.
  if (reaped_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Helper::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Reaping here stores the status for a later waitExit.
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
    return false;
  }
  return true;
}

}  // namespace e2e

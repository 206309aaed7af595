/*
 * Runs sound servers and command-line audio tools as child processes for the tests, and measures
 * the 16 kHz recordings they leave behind. Commands are started directly from an argument list,
 * without a shell, and are waited for until they exit. A private server is the exception: it keeps
 * running beside the test until it is killed, and a second run of the same script reports when it
 * is ready. The measuring functions work on plain float samples and touch no process or server.
 */
#include "e2e/sound.h"

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

extern char** environ;

namespace e2e {
namespace {

// Three parent_path() steps climb from tests/e2e/sound.cc to the directory that holds tests and
// scripts.
const std::filesystem::path kScript =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
    "sound-server.sh";

// Returns the child's pid, which the caller must reap, or -1 if it could not be started. The
// argument pointers borrow from `argv`, which has to outlive the spawn call.
pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Blocks until the child ends. Death by signal gives -1, the same as a failed wait.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string nameOf(SoundServerKind kind) {
  return kind == SoundServerKind::pipewire ? "pipewire" : "pulseaudio";
}

std::string testSoundServer(SoundServerKind kind) {
  const char* server = std::getenv(kind == SoundServerKind::pipewire ? "TOLVE_TEST_PIPEWIRE_SERVER"
                                                                     : "TOLVE_TEST_PULSE_SERVER");
  return server ? server : "";
}

SoundServerLock::SoundServerLock(const std::string& server) {
  auto path = std::filesystem::temp_directory_path() /
              ("tolve-sound-" + std::to_string(std::hash<std::string>{}(server)) + ".lock");
  // Close-on-exec keeps spawned children from inheriting the descriptor; an inherited copy would
  // hold the lock after this object closed its own.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

SoundServerLock::~SoundServerLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, false);
  return pid < 0 ? -1 : reap(pid);
}

std::string outputOf(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec, but the duplicate on descriptor 1 is not, so the child keeps
  // only its stdout.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once the last writer is gone; otherwise
  // this loop would never end. After a failed spawn it ends at once.
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  if (rc != 0) return "";
  reap(pid);
  return text;
}

int pactl(const std::string& server, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl", "--server=" + server};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string pactlOutput(const std::string& server, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl", "--server=" + server};
  argv.insert(argv.end(), args.begin(), args.end());
  return outputOf(argv);
}

PrivateSoundServer::PrivateSoundServer(SoundServerKind kind) {
  std::vector<std::string> argv = {kScript.string()};
  if (kind == SoundServerKind::pipewire) argv.push_back("--pipewire");
  argv.push_back(dir_.path().string());
  pid_ = spawn(argv, true);
  ready_ = pid_ > 0 && awaitReady();
}

bool PrivateSoundServer::awaitReady() {
  return run({kScript.string(), "--wait", dir_.path().string()}) == 0;
}

// Only sends the signal; it does not wait for the script to act on it.
void PrivateSoundServer::restart() {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

PrivateSoundServer::~PrivateSoundServer() { kill(); }

// Clearing pid_ makes a second call, such as the destructor's, do nothing instead of signalling a
// pid that may have been reused.
void PrivateSoundServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

bool play(const std::string& server, const std::filesystem::path& file, const std::string& device) {
  std::vector<std::string> argv = {"paplay", "--server=" + server};
  if (!device.empty()) argv.push_back("--device=" + device);
  argv.push_back(file.string());
  return run(argv) == 0;
}

// Takes the whole file as headerless little-endian samples and drops an odd last byte. Bytes FF 7F
// give 32767, so 1.0; 00 80 gives slightly less than -1.
std::vector<float> readPcm16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    auto value = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    samples[i] = value / 32767.0f;
  }
  return samples;
}

std::vector<double> onsets(const std::vector<float>& samples) {
  std::vector<double> found;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < 0.1f) continue;
    found.push_back(static_cast<double>(i) / 16000);
    // Skips a second so that one sound counts once: an onset at sample 8000 is stored as 0.5, and
    // the search resumes at 24001.
    i += 16000;
  }
  return found;
}

// Correlates with a cosine and a sine, so the tone's phase does not matter. The factor 2/N turns
// the sum into peak amplitude: a sine of height 0.5 over whole cycles gives about 0.5.
double toneAmplitude(const std::vector<float>& samples, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    double phase = 2 * M_PI * hz * double(i) / 16000.0;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return samples.empty() ? 0 : 2 * std::sqrt(re * re + im * im) / double(samples.size());
}

// Counts whole windows of 0.1 s and ignores a shorter tail: 4000 samples hold two windows, so the
// result is at most 0.2.
double toneSeconds(const std::vector<float>& samples, double hz, double level) {
  constexpr size_t kWindow = 1600;
  int windows = 0;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const std::vector<float> window(samples.begin() + static_cast<ptrdiff_t>(at),
                                    samples.begin() + static_cast<ptrdiff_t>(at + kWindow));
    if (toneAmplitude(window, hz) >= level) ++windows;
  }
  return windows * 0.1;
}

}  // namespace e2e

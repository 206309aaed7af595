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

const std::filesystem::path kScript =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
    "sound-server.sh";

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

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string testSoundServer() {
  const char* server = std::getenv("TOLVE_TEST_PULSE_SERVER");
  return server ? server : "";
}

SoundServerLock::SoundServerLock(const std::string& server) {
  auto path = std::filesystem::temp_directory_path() /
              ("tolve-sound-" + std::to_string(std::hash<std::string>{}(server)) + ".lock");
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

PrivateSoundServer::PrivateSoundServer() {
  pid_ = spawn({kScript.string(), dir_.path().string()}, true);
  ready_ = pid_ > 0 && run({kScript.string(), "--wait", dir_.path().string()}) == 0;
}

PrivateSoundServer::~PrivateSoundServer() { kill(); }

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

double peakCorrelation(const std::vector<float>& reference, const std::vector<float>& recording) {
  const size_t n = reference.size();
  if (n == 0 || recording.size() < n) return 0;
  double refEnergy = 0;
  for (float r : reference) refEnergy += double(r) * r;
  // Energy of each window of the recording, kept as a running sum.
  std::vector<double> prefix(recording.size() + 1, 0);
  for (size_t i = 0; i < recording.size(); ++i) prefix[i + 1] = prefix[i] + double(recording[i]) * recording[i];
  auto at = [&](size_t lag) {
    double dot = 0;
    for (size_t i = 0; i < n; ++i) dot += double(reference[i]) * recording[lag + i];
    double energy = prefix[lag + n] - prefix[lag];
    return energy > 0 && refEnergy > 0 ? dot / std::sqrt(refEnergy * energy) : 0.0;
  };
  // Coarse search every 4 samples, then the neighbourhood of the best lag.
  const size_t lags = recording.size() - n + 1;
  size_t best = 0;
  double bestValue = -1;
  for (size_t lag = 0; lag < lags; lag += 4) {
    double v = at(lag);
    if (v > bestValue) bestValue = v, best = lag;
  }
  for (size_t lag = best >= 4 ? best - 4 : 0; lag < std::min(lags, best + 5); ++lag) {
    bestValue = std::max(bestValue, at(lag));
  }
  return bestValue;
}

double toneAmplitude(const std::vector<float>& samples, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    double phase = 2 * M_PI * hz * double(i) / 16000.0;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return samples.empty() ? 0 : 2 * std::sqrt(re * re + im * im) / double(samples.size());
}

}  // namespace e2e

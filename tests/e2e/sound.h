#pragma once

// Sound for the audio tests: the private sound servers, playing and making sound
// files with the system's tools, and reading and comparing recordings.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// The address of the shared private sound server that scripts/test.sh runs, or ""
// when there is none (a test binary started by hand).
std::string testSoundServer();

// Holds the shared sound server for one test: tests that play sound into its
// devices must not overlap (ctest runs test processes in parallel).
class SoundServerLock {
 public:
  explicit SoundServerLock(const std::string& server);
  ~SoundServerLock();
  SoundServerLock(const SoundServerLock&) = delete;
  SoundServerLock& operator=(const SoundServerLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs a program to its end; its exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv);

// A private sound server of its own (scripts/sound-server.sh), for a test that
// kills it. Ready when constructed; killed by PID when destroyed.
class PrivateSoundServer {
 public:
  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + (dir_.path() / "native").string(); }
  // Kills the server at once (SIGKILL) and reaps it.
  void kill();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Plays a sound file into `device` ("" for the default sink) on `server`, to its end.
bool play(const std::string& server, const std::filesystem::path& file,
          const std::string& device = "");

// A recording file (16-bit little-endian mono) as samples in [-1, 1].
std::vector<float> readPcm16(const std::filesystem::path& path);

// The largest normalised cross-correlation of `reference` against any stretch
// of `recording` (1: the same waveform up to scale).
double peakCorrelation(const std::vector<float>& reference, const std::vector<float>& recording);

// The amplitude of the `hz` component of 16 kHz `samples` (a sine of amplitude A gives A).
double toneAmplitude(const std::vector<float>& samples, double hz);

}  // namespace e2e

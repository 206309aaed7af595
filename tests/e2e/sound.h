#pragma once

// Sound for the audio tests: the private sound servers, playing and making sound
// files with the system's tools, and reading and comparing recordings.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/signal.h"

namespace e2e {

// The two sound servers the audio tests run against.
enum class SoundServerKind { pulseaudio, pipewire };

// "pulseaudio" or "pipewire", for test names.
std::string nameOf(SoundServerKind kind);

// The address of the shared private sound server of `kind` that scripts/test.sh
// runs (TOLVE_TEST_PULSE_SERVER, TOLVE_TEST_PIPEWIRE_SERVER), or "" when there is
// none (a test binary started by hand).
std::string testSoundServer(SoundServerKind kind);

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
// Runs a program to its end; what it wrote to standard output ("" when it could not run).
std::string outputOf(const std::vector<std::string>& argv);

// Runs pactl with `args` on `server`; its exit status.
int pactl(const std::string& server, const std::vector<std::string>& args);
// The same, returning what pactl wrote (a module's index, a listing).
std::string pactlOutput(const std::string& server, const std::vector<std::string>& args);

// A private sound server of its own (scripts/sound-server.sh), for a test that
// kills or restarts it. Ready when constructed; killed by PID when destroyed.
class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(SoundServerKind kind);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + (dir_.path() / "native").string(); }
  // Kills the server at once (SIGKILL; its processes die with their supervisor)
  // and reaps it.
  void kill();
  // Restarts the server on the same address, as a package upgrade does, without
  // waiting for it to come back.
  void restart();
  // Waits (up to 10 s) until the server answers and both devices deliver sound.
  bool awaitReady();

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

// Where each burst of sound (a stretch above 0.1) begins in 16 kHz `samples`,
// in seconds; bursts must be shorter than a second and at least a second apart.
std::vector<double> onsets(const std::vector<float>& samples);

// The amplitude of the `hz` component of 16 kHz `samples` (a sine of amplitude A gives A).
double toneAmplitude(const std::vector<float>& samples, double hz);

// How long a tone of `hz` sounds in 16 kHz `samples` at an amplitude of at least
// `level`, in seconds: the 0.1 s windows in which it does. Unlike toneAmplitude
// over a whole recording, a jump of the tone's phase (a stretch filled or cut
// inside it) does not cancel one part of it against another.
double toneSeconds(const std::vector<float>& samples, double hz, double level);

}  // namespace e2e

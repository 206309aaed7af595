// Whole-process figures of the host channel, each next to the same measurement
// against a minimal line echo over the same kind of pipes (the physical limit,
// bench/echo/channel_echo.cc):
//   - time from spawn to the "ready" line,
//   - pipelined "ping" throughput,
//   - "ping" round-trip latency.
// A third column runs the echo with the system calls a ping needs (the access
// check and two writes), to show how much of the gap is those calls.
// Run: build/channel_bench [pings]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The double representation keeps fractions of a microsecond.
double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Bytes read past the last returned line stay in pending, so both readers must look there before
// the pipe. There is no destructor: finish() closes the pipes and reaps the process.
struct Child {
  pid_t pid = -1;
  int in = -1;   // we write
  int out = -1;  // we read
  std::string pending;

  // Reads until a full line is available; returns it without the line feed.
  bool readLine(std::string& line) {
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        line.assign(pending, 0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      char buf[1 << 16];
      ssize_t n = ::read(out, buf, sizeof buf);
      // Zero means the child closed its output, so an unfinished line in pending is not returned.
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads until `count` more lines have arrived.
  bool skipLines(long count) {
    // Lines already buffered count first: with 3 line feeds in pending and a count of 1000, 997
    // more are awaited. Whatever follows the last counted line in a read is dropped, so no further
    // replies may be outstanding.
    long seen = static_cast<long>(std::count(pending.begin(), pending.end(), '\n'));
    pending.clear();
    char buf[1 << 16];
    while (seen < count) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen += std::count(buf, buf + n, '\n');
    }
    return true;
  }

  void writeAll(const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      // A pipe may take only part of the data, and a full one blocks until the child reads.
      ssize_t n = ::write(in, p, left);
      if (n <= 0) std::exit(2);
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  // Closing the child's input comes first: the echo exits on end of file, and waitpid would
  // otherwise wait forever.
  void finish() {
    ::close(in);
    int status;
    ::waitpid(pid, &status, 0);
    ::close(out);
  }
};

Child spawn(const char* path, const char* arg, const char* arg2, const std::string& home) {
  int inPipe[2], outPipe[2];
  // Close-on-exec leaves the child only the copies on 0 and 1. If it inherited the write end of
  // its own input, it would never see end of file.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC)) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  // These pointers refer into env's strings, so env must be complete before and outlive the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A null arg ends the list early, leaving the path alone.
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), const_cast<char*>(arg2),
                  nullptr};
  Child child;
  if (::posix_spawn(&child.pid, path, &actions, nullptr, argv, envp.data())) std::exit(2);
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  child.in = inPipe[1];
  child.out = outPipe[0];
  return child;
}

struct Figures {
  double readyMedianUs;
  double pingsPerSecond;
  double roundTripMedianUs;
};

Figures measure(const char* path, const char* arg, const char* arg2, const std::string& home,
                long pings) {
  Figures f{};
  std::string line;
  std::vector<double> readies;
  // Each round times a fresh process; shutting it down falls outside the measured span.
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    Child c = spawn(path, arg, arg2, home);
    if (!c.readLine(line)) std::exit(3);
    readies.push_back(micros(Clock::now() - t0));
    c.finish();
  }
  std::sort(readies.begin(), readies.end());
  // With 50 samples this is index 25, the upper of the two middle values.
  f.readyMedianUs = readies[readies.size() / 2];

  Child c = spawn(path, arg, arg2, home);
  // Takes the ready line out of the stream so it isn't counted as a reply.
  c.readLine(line);
  const std::string ping = "{\"cmd\":\"ping\",\"id\":1}\n";
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += ping;
  auto t0 = Clock::now();
  // Writing needs its own thread: with nobody reading replies, the output pipe would fill, the
  // child would stop reading, and both sides would block.
  std::thread writer([&] {
    // Whole batches only, so pings must be a multiple of 1000 to match the replies awaited.
    for (long sent = 0; sent < pings; sent += 1000) c.writeAll(batch);
  });
  if (!c.skipLines(pings)) std::exit(3);
  writer.join();
  f.pingsPerSecond = pings / std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<double> trips;
  // One ping is in flight at a time, so no queueing enters the latency.
  for (int i = 0; i < 5000; ++i) {
    auto s = Clock::now();
    c.writeAll(ping);
    if (!c.readLine(line)) std::exit(3);
    trips.push_back(micros(Clock::now() - s));
  }
  std::sort(trips.begin(), trips.end());
  f.roundTripMedianUs = trips[trips.size() / 2];
  c.finish();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long pings = argc > 1 ? std::atol(argv[1]) : 200000;
  // Rounds up to whole batches: 1500 becomes 2000, and 0 or unparsable text becomes 1000.
  pings = std::max(1L, (pings + 999) / 1000) * 1000;

  char tmpl[] = "/tmp/tolve-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string cmd = "mkdir -p '" + home + "/data/calendars'";
  if (std::system(cmd.c_str()) != 0) return 2;

  const std::string root = home + "/data/calendars/.";
  Figures helper = measure(TOLVE_HELPER_PATH, nullptr, nullptr, home, pings);
  Figures echo = measure(CHANNEL_ECHO_PATH, nullptr, nullptr, home, pings);
  Figures like = measure(CHANNEL_ECHO_PATH, "--like", root.c_str(), home, pings);
  cmd = "rm -rf '" + home + "'";
  if (std::system(cmd.c_str()) != 0) return 2;

  std::printf("%-28s %14s %14s %18s\n", "", "tolve-helper", "echo", "echo, ping's calls");
  std::printf("%-28s %14.0f %14.0f %18.0f\n", "spawn to ready, median us", helper.readyMedianUs,
              echo.readyMedianUs, like.readyMedianUs);
  std::printf("%-28s %14.0f %14.0f %18.0f\n", "pipelined pings per second",
              helper.pingsPerSecond, echo.pingsPerSecond, like.pingsPerSecond);
  std::printf("%-28s %14.1f %14.1f %18.1f\n", "round trip, median us", helper.roundTripMedianUs,
              echo.roundTripMedianUs, like.roundTripMedianUs);
  // A missed budget is only printed; the exit status stays 0.
  std::printf("throughput vs echo: %.2f (budget 0.5); ready budget 5000 us: %s\n",
              helper.pingsPerSecond / echo.pingsPerSecond,
              helper.readyMedianUs <= 5000 ? "met" : "MISSED");
  return 0;
}

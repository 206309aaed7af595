// "cal.events" through the protocol, end to end: the built helper is spawned on a
// generated vdir store (vdir_generate.h), each request is written to its stdin, and
// the time is taken until the whole reply line has been read from its stdout. Figures,
// each beside its budget for the store's size:
//   - the first query (a month; it builds the index), on a fresh helper;
//   - every month and every year of the store, several rounds, median and max;
//   - the helper's peak resident memory (VmHWM) after the year queries.
// Run: build/helper_query_bench [--events N] [--rounds R] [--store DIR] [--only month|year]
//   --events   events in the generated store (10000; the budgets are given for 10,000
//              and 100,000)
//   --store    where the store is, or is generated when DIR does not exist yet; kept
//              (a 100,000-event store takes a while to write). Default: a temporary
//              store, removed afterwards.
//   --only     the first query and then only month or only year queries (for profiles)
// TOLVE_HELPER names another helper binary to measure (an older build, to compare).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "figures.h"
#include "vdir_generate.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using tolve::Window;

struct Helper {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;  // read past the last line handed out

  // Reads one whole line and counts what it holds; false when the helper closed.
  struct Line {
    size_t bytes = 0;
    size_t events = 0;  // event objects: each starts with {"id":
    bool ok = false;
    std::string head;   // the first bytes, for error replies
  };
  bool readLine(Line& line) {
    line = {};
    std::string buffer = std::move(pending);
    pending.clear();
    std::vector<char> chunk(1 << 20);
    size_t scanned = 0;
    constexpr std::string_view kObject = "{\"id\":";
    for (;;) {
      const size_t nl = buffer.find('\n', scanned);
      const size_t end = nl == std::string::npos ? buffer.size() : nl;
      // Count objects in what is complete so far, keeping a tail that may hold a split marker.
      const size_t countTo = nl == std::string::npos ? (end > kObject.size() ? end - kObject.size() : 0) : end;
      for (size_t at = scanned; (at = buffer.find(kObject, at)) != std::string::npos && at < countTo; ++at)
        ++line.events;
      if (line.bytes == 0 && line.head.size() < 200) line.head = buffer.substr(0, 200);
      if (nl != std::string::npos) {
        line.bytes += nl + 1;
        line.ok = line.head.find("\"ok\":true") != std::string::npos;
        if (line.events > 0) --line.events;  // the reply's own {"id":
        pending = buffer.substr(nl + 1);
        return true;
      }
      // Drop what is counted, keep the tail.
      line.bytes += countTo;
      buffer.erase(0, countTo);
      scanned = 0;
      const ssize_t n = ::read(out, chunk.data(), chunk.size());
      if (n <= 0) return false;
      buffer.append(chunk.data(), static_cast<size_t>(n));
    }
  }

  void write(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(in, text.data() + done, text.size() - done);
      if (n <= 0) {
        std::perror("write to helper");
        std::exit(3);
      }
      done += static_cast<size_t>(n);
    }
  }

  long statusKb(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string text;
    while (std::getline(status, text))
      if (text.rfind(field, 0) == 0) return std::atol(text.c_str() + std::strlen(field));
    return -1;
  }

  void stop() {
    ::close(in);
    int status;
    ::waitpid(pid, &status, 0);
    ::close(out);
  }
};

Helper spawnHelper(const fs::path& home) {
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC)) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "TOLVE_CALENDAR_STORE=vdir", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* path = std::getenv("TOLVE_HELPER") ? std::getenv("TOLVE_HELPER") : TOLVE_HELPER_PATH;
  char* argv[] = {const_cast<char*>(path), nullptr};
  Helper helper;
  if (::posix_spawn(&helper.pid, path, &actions, nullptr, argv, envp.data())) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  helper.in = inPipe[1];
  helper.out = outPipe[0];
  return helper;
}

struct Answer {
  double ms = 0;
  Helper::Line line;
};

Answer query(Helper& helper, int id, const Window& w) {
  const std::string request = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"cal.events\",\"from\":" +
                              std::to_string(static_cast<int64_t>(w.start) * 1000) + ",\"to\":" +
                              std::to_string(static_cast<int64_t>(w.end) * 1000) + "}\n";
  Answer answer;
  const auto t0 = Clock::now();
  helper.write(request);
  if (!helper.readLine(answer.line)) {
    std::fprintf(stderr, "helper_query_bench: the helper closed its output\n");
    std::exit(3);
  }
  answer.ms = millis(Clock::now() - t0);
  if (!answer.line.ok) std::fprintf(stderr, "%s: not answered: %s\n", w.name.c_str(), answer.line.head.c_str());
  return answer;
}

using tolve::Spread;
using tolve::spread;

const char* verdict(double value, double budget, bool answered) {
  if (!answered) return "REFUSED";
  return value <= budget ? "ok" : "OVER";
}

}  // namespace

int main(int argc, char** argv) {
  tolve::StoreShape shape;
  int rounds = 3;
  fs::path home;
  bool keep = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--events" && i + 1 < argc) {
      shape.events = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--store" && i + 1 < argc) {
      home = argv[++i];
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--events N] [--rounds R] [--store DIR] [--only month|year]\n", argv[0]);
      return 2;
    }
  }
  if (home.empty()) {
    std::string pattern = (fs::temp_directory_path() / "helper_query_bench_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    home = pattern;
  }
  const fs::path root = home / "data" / "calendars";
  if (!fs::exists(root)) {
    const auto t0 = Clock::now();
    const tolve::GeneratedStore generated = tolve::generateStore(root, shape);
    std::printf("generated %zu events, %.1f MB of .ics in %.1f s under %s\n", generated.events.size(),
                generated.bytes / 1e6, millis(Clock::now() - t0) / 1000, root.c_str());
  } else {
    std::printf("store: %s (as generated before; --events is not checked against it)\n", root.c_str());
  }
  fs::create_directories(home / "config");

  // Budgets by store size: the 100,000-event ones from 50,000 events on.
  const bool large = shape.events >= 50000;
  const double firstBudget = large ? 4000 : 400, monthBudget = large ? 50 : 5, yearBudget = large ? 1500 : 100;
  const double peakBudgetMb = large ? 400 : 60;

  Helper helper = spawnHelper(home);
  Helper::Line ready;
  if (!helper.readLine(ready)) {
    std::fprintf(stderr, "helper_query_bench: no ready line\n");
    return 3;
  }
  int id = 0;
  const std::vector<Window> monthWindows = tolve::months(shape.firstYear);
  const std::vector<Window> yearWindows = tolve::years(shape.firstYear);
  const Answer first = query(helper, ++id, monthWindows[5]);

  std::vector<double> monthMs, yearMs;
  std::vector<std::vector<double>> yearWindowMs(3);
  std::vector<Answer> yearWindowAnswer(3);
  size_t monthEvents = 0, monthBytes = 0, yearEvents = 0, yearBytes = 0, yearsRefused = 0;
  bool monthsAnswered = true;
  for (int round = 0; round < rounds; ++round) {
    for (const Window& w : monthWindows) {
      if (only == "year") break;
      const Answer a = query(helper, ++id, w);
      monthMs.push_back(a.ms);
      monthEvents += a.line.events;
      monthBytes += a.line.bytes;
      monthsAnswered = monthsAnswered && a.line.ok;
    }
    for (size_t y = 0; y < yearWindows.size(); ++y) {
      const Window& w = yearWindows[y];
      if (only == "month") break;
      const Answer a = query(helper, ++id, w);
      yearWindowMs[y].push_back(a.ms);
      yearWindowAnswer[y] = a;
      // A year the helper refuses (its bounds) is shown on its own line below; its quick
      // refusal would only make the answered years look faster.
      if (!a.line.ok) {
        ++yearsRefused;
        continue;
      }
      yearMs.push_back(a.ms);
      yearEvents += a.line.events;
      yearBytes += a.line.bytes;
    }
  }
  const long peakKb = helper.statusKb("VmHWM:");
  const long rssKb = helper.statusKb("VmRSS:");
  helper.stop();

  const Spread month = spread(monthMs), year = spread(yearMs);
  const size_t monthCount = std::max<size_t>(1, monthMs.size()), yearCount = std::max<size_t>(1, yearMs.size());
  std::printf("\n%-30s %10s %10s %8s\n", "through the protocol", "value", "budget", "");
  std::printf("%-30s %7.1f ms %7.0f ms %8s   %zu events, %.2f MB\n", "first query (a month)", first.ms,
              firstBudget, verdict(first.ms, firstBudget, first.line.ok), first.line.events,
              first.line.bytes / 1e6);
  std::printf("%-30s %7.2f ms %7.0f ms %8s   max %.2f ms over %zu; %zu events, %.2f MB on average\n",
              "month query (median)", month.median, monthBudget, verdict(month.median, monthBudget, monthsAnswered),
              month.max, monthMs.size(), monthEvents / monthCount, monthBytes / 1e6 / monthCount);
  std::printf("%-30s %7.1f ms %7.0f ms %8s   max %.1f ms over %zu answered (%zu refused); %zu events, %.1f MB on average\n",
              "year query (median)", year.median, yearBudget, verdict(year.median, yearBudget, !yearMs.empty()),
              year.max, yearMs.size(), yearsRefused, yearEvents / yearCount, yearBytes / 1e6 / yearCount);
  for (size_t y = 0; y < yearWindows.size() && !yearWindowMs[y].empty(); ++y) {
    const Spread one = spread(yearWindowMs[y]);
    const Answer& a = yearWindowAnswer[y];
    std::printf("%-30s %7.1f ms %7.0f ms %8s   max %.1f ms; %zu events, %.1f MB\n",
                ("  year " + yearWindows[y].name).c_str(), one.median, yearBudget,
                verdict(one.median, yearBudget, a.line.ok), one.max, a.line.events, a.line.bytes / 1e6);
  }
  std::printf("%-30s %7.1f MB %7.0f MB %8s   RSS at the end %.1f MB\n", "helper peak memory (VmHWM)",
              peakKb / 1024.0, peakBudgetMb, verdict(peakKb / 1024.0, peakBudgetMb, true), rssKb / 1024.0);

  if (!keep) fs::remove_all(home);
  return 0;
}

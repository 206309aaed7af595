// Figures of the vdir store in process on a generated store (vdir_generate.h; 10,000
// events unless --events says otherwise),
// each beside its budget:
//   - construction, and the first query (it builds the index): once with the files'
//     data evicted from the page cache, once warm, each on a fresh store;
//   - one-month and one-year queries afterwards, and the bytes they read (none expected);
//   - outside edits of one file each, written as sync tools do (temporary file, then
//     rename): time until the store's notice and until a query shows the change, the
//     notices posted, and the bytes the process read meanwhile (/proc/self/io "rchar",
//     which counts every read(2) of every thread) against that file's size;
//   - peak resident memory (VmHWM, reset after the store was generated).
// Run: build/store_bench [--events N] [--keep DIR]   (DIR: where to generate the store
// and leave it). The same queries through the protocol: helper_query_bench.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/vdir/store/vdir_store.h"
#include "figures.h"
#include "vdir_generate.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolve::Event;
using tolve::Instant;
using tolve::VdirStore;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the calling thread: on a shared machine the wall time also counts the
// time other processes held the cores.
double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

using tolve::Window;
using tolve::months;
using tolve::years;

struct ReadCounters {
  long long bytes = 0;  // rchar
  long long calls = 0;  // syscr
};

ReadCounters readCounters() {
  ReadCounters out;
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value;
  while (io >> key >> value) {
    if (key == "rchar:") out.bytes = value;
    if (key == "syscr:") out.calls = value;
  }
  return out;
}

ReadCounters operator-(ReadCounters a, ReadCounters b) {
  return {a.bytes - b.bytes, a.calls - b.calls};
}

long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Resets VmHWM to the current RSS (Linux 4.0+), so the peak covers the store only.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Flushes the store's files and drops their cached data (metadata stays cached).
void evictFromPageCache(const fs::path& root) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::syncfs(dir);
    ::close(dir);
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

using tolve::Spread;
using tolve::spread;

// A store that returned nothing has not met a budget, however fast it was.
const char* verdict(double value, double budget, size_t results = 1) {
  if (results == 0) return "EMPTY";
  return value <= budget ? "ok" : "OVER";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts the store's change notices and remembers when the last one came.
struct Notices {
  std::atomic<int> count{0};
  std::atomic<Clock::rep> last{0};

  void post() {
    last = Clock::now().time_since_epoch().count();
    ++count;
  }
  Clock::time_point lastTime() const { return Clock::time_point(Clock::duration(last.load())); }
};

struct FirstQuery {
  double constructMs = 0;
  double queryMs = 0;
  double queryCpuMs = 0;
  size_t occurrences = 0;
  ReadCounters read;
};

FirstQuery firstQuery(const fs::path& root, const Window& window,
                      std::unique_ptr<VdirStore>& store) {
  FirstQuery out;
  const ReadCounters before = readCounters();
  const auto t0 = Clock::now();
  store = std::make_unique<VdirStore>(root);
  const auto t1 = Clock::now();
  const double cpu = threadCpuMs();
  out.occurrences = store->events(window.start, window.end, std::nullopt).size();
  out.queryCpuMs = threadCpuMs() - cpu;
  const auto t2 = Clock::now();
  out.read = readCounters() - before;
  out.constructMs = millis(t1 - t0);
  out.queryMs = millis(t2 - t1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool keep = false;
  tolve::StoreShape shape;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) {
      root = argv[++i];
      keep = true;
    } else if (arg == "--events" && i + 1 < argc) {
      shape.events = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--events N] [--keep DIR]\n", argv[0]);
      return 2;
    }
  }
  if (keep && fs::exists(root)) {
    std::fprintf(stderr, "store_bench: %s exists; give a new directory\n", root.c_str());
    return 2;
  }
  if (!keep) {
    std::string pattern = (fs::temp_directory_path() / "store_bench_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    root = fs::path(pattern) / "calendars";
  }

  const auto generateStart = Clock::now();
  const tolve::GeneratedStore generated = tolve::generateStore(root, shape);
  std::printf("store: %s\n", root.c_str());
  std::printf(
      "  %zu events in %zu calendars, %.1f MB of .ics (generated in %.0f ms): %d series, %d with "
      "EXDATE, %d with overrides, %d with TZID+VTIMEZONE, %d all-day, %d with attendees\n",
      generated.events.size(), generated.calendars.size(), generated.bytes / 1e6,
      millis(Clock::now() - generateStart), generated.series, generated.withExdates,
      generated.withOverrides, generated.withTimeZone, generated.allDay, generated.withAttendees);

  const std::vector<Window> monthWindows = months(shape.firstYear);
  const std::vector<Window> yearWindows = years(shape.firstYear);
  const Window& firstWindow = monthWindows[5];

  resetPeakMemory();
  const long baseKb = statusKb("VmRSS:");

  std::unique_ptr<VdirStore> store;
  evictFromPageCache(root);
  const FirstQuery cold = firstQuery(root, firstWindow, store);
  store.reset();
  const FirstQuery warm = firstQuery(root, firstWindow, store);
  const long afterIndexKb = statusKb("VmRSS:");

  std::printf("\n%-34s %10s %10s %8s\n", "figure", "value", "budget", "");
  std::printf("%-34s %7.3f ms %10s\n", "construction", warm.constructMs, "instant");
  for (const auto& [name, first] : {std::pair{"first query, file data uncached", cold},
                                    std::pair{"first query, warm cache", warm}}) {
    std::printf("%-34s %7.1f ms %7.0f ms %8s   CPU %.1f ms, %zu occurrences, read %.1f MB in %lld calls\n",
                name, first.queryMs, 1000.0, verdict(first.queryMs, 1000, first.occurrences), first.queryCpuMs,
                first.occurrences, first.read.bytes / 1e6, first.read.calls);
  }

  // Repeated queries: every month and year window, three rounds.
  std::vector<double> monthMs, yearMs, monthCpuMs, yearCpuMs;
  size_t monthOccurrences = 0, yearOccurrences = 0;
  const ReadCounters beforeQueries = readCounters();
  for (int round = 0; round < 3; ++round) {
    for (const Window& w : monthWindows) {
      const auto t0 = Clock::now();
      const double cpu = threadCpuMs();
      monthOccurrences += store->events(w.start, w.end, std::nullopt).size();
      monthCpuMs.push_back(threadCpuMs() - cpu);
      monthMs.push_back(millis(Clock::now() - t0));
    }
    for (const Window& w : yearWindows) {
      const auto t0 = Clock::now();
      const double cpu = threadCpuMs();
      yearOccurrences += store->events(w.start, w.end, std::nullopt).size();
      yearCpuMs.push_back(threadCpuMs() - cpu);
      yearMs.push_back(millis(Clock::now() - t0));
    }
  }
  const ReadCounters queryRead = readCounters() - beforeQueries;
  const Spread month = spread(monthMs), year = spread(yearMs);
  const Spread monthCpu = spread(monthCpuMs), yearCpu = spread(yearCpuMs);
  std::printf("%-34s %7.2f ms %7.0f ms %8s   max %.2f ms over %zu queries; CPU median %.2f ms, max %.2f ms; "
              "%zu occurrences on average\n",
              "one-month query (median)", month.median, 5.0, verdict(month.max, 5, monthOccurrences),
              month.max, monthMs.size(), monthCpu.median, monthCpu.max,
              monthOccurrences / std::max<size_t>(1, monthMs.size()));
  std::printf("%-34s %7.2f ms %7.0f ms %8s   max %.2f ms over %zu queries; CPU median %.2f ms, max %.2f ms; "
              "%zu occurrences on average\n",
              "one-year query (median)", year.median, 100.0, verdict(year.max, 100, yearOccurrences), year.max,
              yearMs.size(), yearCpu.median, yearCpu.max, yearOccurrences / std::max<size_t>(1, yearMs.size()));
  std::printf("%-34s %7lld B  %10s %8s   in %lld read calls (the /proc/self/io reads "
              "themselves included)\n",
              "read by all repeated queries", queryRead.bytes, "none",
              "", queryRead.calls);

  // Outside edits: single, timed events of one month, rewritten one at a time.
  Notices notices;
  store->subscribe([&notices] { notices.post(); });
  std::map<std::string, const tolve::GeneratedEvent*> byUid;
  for (const auto& e : generated.events) byUid[e.calendar + "/" + e.uid] = &e;
  std::vector<const tolve::GeneratedEvent*> targets;
  for (const Event& e : store->events(firstWindow.start, firstWindow.end, std::nullopt)) {
    const auto found = byUid.find(e.identifier);
    if (found == byUid.end() || e.hasRecurrenceRules() || e.allDay) continue;
    if (std::find(targets.begin(), targets.end(), found->second) == targets.end()) {
      targets.push_back(found->second);
    }
    if (targets.size() == 5) break;
  }
  if (targets.empty()) {
    std::printf("%-34s %10s   the store shows none of the generated events\n", "outside edit",
                "n/a");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // no notice still in flight
  for (size_t i = 0; i < targets.size(); ++i) {
    const tolve::GeneratedEvent& target = *targets[i];
    const std::string title = "Edited outside " + std::to_string(i);
    std::string text = readFile(target.file);
    const size_t at = text.find("\r\nSUMMARY:");
    const size_t lineEnd = text.find("\r\n", at + 2);
    text.replace(at + 2, lineEnd - at - 2, "SUMMARY:" + title);
    const fs::path temporary = target.file.parent_path() / ("." + target.file.filename().string() + ".tmp");

    const int noticesBefore = notices.count;
    const ReadCounters before = readCounters();
    const auto t0 = Clock::now();
    {
      std::ofstream out(temporary, std::ios::binary);
      out << text;
    }
    fs::rename(temporary, target.file);

    std::optional<Clock::time_point> visible;
    while (!visible && Clock::now() - t0 < std::chrono::seconds(3)) {
      for (const Event& e : store->events(firstWindow.start, firstWindow.end, std::nullopt)) {
        if (e.externalIdentifier == target.uid && e.title == title) visible = Clock::now();
      }
      if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Stray notices would come within a quiet period or two.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const ReadCounters read = readCounters() - before;
    const int posted = notices.count - noticesBefore;
    char noticeText[32] = "none";
    if (posted > 0) std::snprintf(noticeText, sizeof noticeText, "%.0f ms", millis(notices.lastTime() - t0));
    char visibleText[32] = "never (3 s)";
    if (visible) std::snprintf(visibleText, sizeof visibleText, "%.0f ms", millis(*visible - t0));
    std::printf("%-34s %10s %10s %8s   notices %d (last after %s); read %lld B in %lld calls, "
                "file %zu B, whole store %.1f MB\n",
                ("outside edit " + std::to_string(i + 1) + ", visible after").c_str(), visibleText,
                "", "", posted, noticeText, read.bytes, read.calls, text.size(),
                generated.bytes / 1e6);
  }

  const long peakKb = statusKb("VmHWM:");
  std::printf("%-34s %7.1f MB %7.0f MB %8s   RSS before the store %.1f MB, after the index "
              "%.1f MB\n",
              "peak memory (VmHWM)", peakKb / 1024.0, 100.0, verdict(peakKb / 1024.0, 100),
              baseKb / 1024.0, afterIndexKb / 1024.0);

  store.reset();
  if (!keep) fs::remove_all(root.parent_path());
  return 0;
}

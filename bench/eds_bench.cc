// The EDS store beside the vdir store, on the vdir benchmark's store of 10,000 events
// (vdir_generate.h) imported into a private Evolution Data Server: each of its five
// calendars becomes a local calendar source whose file holds the same components.
//   - the helper end to end on each store (TOLVE_CALENDAR_STORE=vdir, then eds), three
//     rounds of a fresh helper after one that warms up (page cache; EDS's factory and
//     its backends running): its first query (October 2026) from spawn, every month of
//     2026, the year 2026, peak resident memory (VmHWM); one table, EDS / vdir beside
//     the goal for each; then the EDS rounds again with another client holding the
//     calendars open, as a desktop's own clients do (EDS then keeps their backends
//     running between helpers);
//   - where the EDS store's first query goes: the same work in this process, step by
//     step (the registry, opening the calendars, EDS handing over every component, and
//     the store reading them), and a year's expansion on its own
//     (EDS_BENCH_NO_BREAKDOWN=1 leaves it out; EDS_BENCH_MONTHS=1 writes each month's time
//     to stderr).
// Run: build/eds_bench   (starts and stops its own session bus and EDS, by PID)
// TOLVE_HELPER names another helper binary to measure (an older build, to compare).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/eds/eds_store.h"
#include "vdir_generate.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// The benchmark's vdir store as EDS sources: key files and the local backend's
// calendar files, written before the registry starts. Returns the number of events.
size_t importInto(const fs::path& vdirRoot, const std::vector<std::string>& calendars, const fs::path& eds) {
  size_t events = 0;
  fs::create_directories(eds / "config/evolution/sources");
  for (const std::string& calendar : calendars) {
    std::string uid = "bench-" + calendar;
    std::replace(uid.begin(), uid.end(), '/', '-');
    const fs::path dir = vdirRoot / calendar;
    std::string title = trimmed(readText(dir / "displayname"));
    if (title.empty()) title = calendar;
    std::string color = trimmed(readText(dir / "color")).substr(0, 7);
    std::ofstream(eds / "config/evolution/sources" / (uid + ".source"))
        << "[Data Source]\nDisplayName=" << title << "\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n"
        << (color.size() == 7 ? "Color=" + color + "\n" : "");
    std::set<std::string> zones;
    std::string out = "BEGIN:VCALENDAR\r\nPRODID:-//tolve//bench//EN\r\nVERSION:2.0\r\n";
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.' || entry.path().extension() != ".ics") continue;
      icalcomponent* root = icalparser_parse_string(readText(entry.path()).c_str());
      if (!root) continue;
      for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
           c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind kind = icalcomponent_isa(c);
        if (kind == ICAL_VTIMEZONE_COMPONENT) {
          icalproperty* id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
          if (!id || !zones.insert(icalproperty_get_tzid(id)).second) continue;
        } else if (kind == ICAL_VEVENT_COMPONENT) {
          if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) ++events;
        } else {
          continue;
        }
        char* text = icalcomponent_as_ical_string_r(c);
        out += text;
        free(text);
      }
      icalcomponent_free(root);
    }
    out += "END:VCALENDAR\r\n";
    fs::create_directories(eds / "data/evolution/calendar" / uid);
    std::ofstream(eds / "data/evolution/calendar" / uid / "calendar.ics", std::ios::binary) << out;
  }
  return events;
}

// The private session, started and stopped by PID with the project's script.
class Session {
 public:
  explicit Session(const fs::path& dir) : dir_(dir) {
    std::string dirText = dir.string();
    char* argv[] = {const_cast<char*>(script().c_str()), dirText.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, script().c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ready_ = std::system((script() + " --wait " + dirText).c_str()) == 0;
  }
  ~Session() {
    if (std::system((script() + " --stop " + dir_.string()).c_str()) != 0) ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string bus() const { return "unix:path=" + (dir_ / "bus").string(); }

 private:
  static const std::string& script() {
    static const std::string path = std::string(TOLVE_SOURCE_DIR) + "/scripts/eds-session.sh";
    return path;
  }
  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The helper, spoken to through pipes.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), settings.begin(), settings.end());
    env.push_back("TZ=UTC");
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = std::getenv("TOLVE_HELPER") ? std::getenv("TOLVE_HELPER") : TOLVE_HELPER_PATH;
    char* argv[] = {path.data(), nullptr};
    started_ = Clock::now();
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Helper() {
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  Clock::time_point started() const { return started_; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
  }
  // The next line the helper writes.
  std::string line() {
    for (;;) {
      const size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string out = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return out;
      }
      char buffer[1 << 16];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) std::exit(1);
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Sends a request and waits for its reply (events in between are skipped).
  std::string call(const std::string& id, const std::string& request) {
    send(request);
    for (;;) {
      std::string reply = line();
      if (reply.rfind("{\"id\":\"" + id + "\"", 0) == 0) return reply;
    }
  }
  long peakKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  Clock::time_point started_;
};

int64_t msOf(int y, unsigned m) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / 1}.time_since_epoch().count() * 86'400'000LL;
}

std::string eventsRequest(const std::string& id, int64_t from, int64_t to) {
  return R"({"id":")" + id + R"(","cmd":"cal.events","from":)" + std::to_string(from) + R"(,"to":)" +
         std::to_string(to) + "}";
}

size_t countEvents(const std::string& reply) {
  size_t n = 0;
  for (size_t at = reply.find("\"externalId\""); at != std::string::npos; at = reply.find("\"externalId\"", at + 1)) ++n;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Where the time of a first query goes, in this process: the steps the store takes.
void breakdown(const std::string& bus, size_t calendars) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto start = Clock::now();
  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
  if (!registry) {
    std::printf("  breakdown: no registry: %s\n", error ? error->message : "?");
    return;
  }
  const double registryMs = millis(Clock::now() - start);
  GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
  double connectMs = 0, listMs = 0, parseMs = 0;
  size_t components = 0;
  for (GList* l = sources; l; l = l->next) {
    ESource* source = E_SOURCE(l->data);
    if (std::string(e_source_get_uid(source)).rfind("bench-", 0) != 0) continue;
    start = Clock::now();
    // Sync connect: this thread's context is iterated by nobody, so it waits for its
    // (short) timeout; the store connects through its own iterated loop instead.
    EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 1, nullptr, &error);
    connectMs += millis(Clock::now() - start);
    if (!client) continue;
    start = Clock::now();
    GSList* objects = nullptr;
    e_cal_client_get_object_list_sync(E_CAL_CLIENT(client), "#t", &objects, nullptr, &error);
    listMs += millis(Clock::now() - start);
    start = Clock::now();
    for (GSList* o = objects; o; o = o->next) {
      ++components;
      char* text = i_cal_component_as_ical_string(I_CAL_COMPONENT(o->data));
      g_free(text);
    }
    parseMs += millis(Clock::now() - start);
    g_slist_free_full(objects, g_object_unref);
    g_object_unref(client);
  }
  g_list_free_full(sources, g_object_unref);
  g_object_unref(registry);
  std::printf("  in this process: registry %.0f ms; connecting %zu calendars (one after another) %.0f ms;\n"
              "  EDS handing over all %zu components (D-Bus, parsed by libecal) %.0f ms; writing them out once %.0f ms\n",
              registryMs, calendars, connectMs, components, listMs, parseMs);

  // The store itself, in this process: first query, and a year's expansion.
  start = Clock::now();
  tolve::EdsStore* store = new tolve::EdsStore();  // never destroyed, as in the helper
  const double madeMs = millis(Clock::now() - start);
  start = Clock::now();
  std::vector<tolve::Event> october = store->events(msOf(2026, 10) / 1000.0, msOf(2026, 11) / 1000.0, std::nullopt);
  const double firstMs = millis(Clock::now() - start);
  std::vector<double> years;
  size_t yearEvents = 0;
  for (int i = 0; i < 3; ++i) {
    start = Clock::now();
    yearEvents = store->events(msOf(2026, 1) / 1000.0, msOf(2027, 1) / 1000.0, std::nullopt).size();
    years.push_back(millis(Clock::now() - start));
  }
  std::printf("  EdsStore in this process: made in %.1f ms, first query (registry, connect, load, expand) %.0f ms "
              "(%zu events), the year 2026's query %.0f ms (%zu events)\n",
              madeMs, firstMs, october.size(), median(years), yearEvents);
}

// What one store gives, over the rounds: each round a fresh helper, its first query
// (October 2026) timed from its spawn, then every month of 2026 and the year 2026.
struct Figures {
  std::vector<double> readyMs, firstMs, monthsMs, slowestMonthMs, yearMs, peakMb;
  size_t firstEvents = 0, monthEvents = 0, yearEvents = 0;
  // Each round's counts (first query, 2026's months, the year): a store that answers
  // before it has read every calendar shows here, in any round, not only the last.
  std::vector<std::array<size_t, 3>> countsEachRound;
};

constexpr int kRounds = 3;

void runRound(const std::vector<std::string>& settings, Figures& figures) {
  Helper helper(settings);
  helper.line();  // "ready"
  figures.readyMs.push_back(millis(Clock::now() - helper.started()));
  const std::string first = helper.call("first", eventsRequest("first", msOf(2026, 10), msOf(2026, 11)));
  figures.firstMs.push_back(millis(Clock::now() - helper.started()));
  figures.firstEvents = countEvents(first);
  double slowest = 0;
  figures.monthEvents = 0;
  for (unsigned m = 1; m <= 12; ++m) {
    const int64_t from = msOf(2026, m), to = m == 12 ? msOf(2027, 1) : msOf(2026, m + 1);
    const auto start = Clock::now();
    figures.monthEvents += countEvents(helper.call("m", eventsRequest("m", from, to)));
    figures.monthsMs.push_back(millis(Clock::now() - start));
    slowest = std::max(slowest, figures.monthsMs.back());
    if (std::getenv("EDS_BENCH_MONTHS")) std::fprintf(stderr, "month %u %.1f ms\n", m, figures.monthsMs.back());
  }
  figures.slowestMonthMs.push_back(slowest);
  const auto start = Clock::now();
  figures.yearEvents = countEvents(helper.call("y", eventsRequest("y", msOf(2026, 1), msOf(2027, 1))));
  figures.yearMs.push_back(millis(Clock::now() - start));
  figures.peakMb.push_back(helper.peakKb() / 1024.0);
  figures.countsEachRound.push_back({figures.firstEvents, figures.monthEvents, figures.yearEvents});
}

// One helper on the store that is not measured: the files in the page cache, and for
// EDS its factory running with the calendars' backends started once.
void warmUp(const std::vector<std::string>& settings) {
  Helper helper(settings);
  helper.line();
  helper.call("w", eventsRequest("w", msOf(2026, 10), msOf(2026, 11)));
}

Figures measure(const std::vector<std::string>& settings) {
  warmUp(settings);
  Figures figures;
  for (int round = 0; round < kRounds; ++round) runRound(settings, figures);
  return figures;
}

void row(const char* label, double vdir, double eds, const char* unit, double goal) {
  const double ratio = vdir > 0 ? eds / vdir : 0;
  if (goal <= 0) {
    std::printf("| %-44s | %8.1f %-3s | %8.1f %-3s | %7.2f\u00d7 | %9s |\n", label, vdir, unit, eds, unit, ratio, "");
    return;
  }
  std::printf("| %-44s | %8.1f %-3s | %8.1f %-3s | %7.2f\u00d7 | %4.1f\u00d7 %-4s |\n", label, vdir, unit, eds, unit,
              ratio, goal, ratio <= goal ? "ok" : "OVER");
}

// Another client holding every calendar of the benchmark open, as a desktop's own
// clients (its shell's calendar server, the alarm notifier) hold them from login on:
// EDS then keeps each calendar's backend running between helpers, instead of starting
// it and reading its file anew for each.
class Holder {
 public:
  // REQUIRES: DBUS_SESSION_BUS_ADDRESS names the private session's bus.
  Holder() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      // GDBus ends the process when its session connection closes; the holder's
      // clients may go, the benchmark goes on.
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError* error, gpointer) {
          std::fprintf(stderr, "eds_bench: the holder's bus connection closed: %s\n", error ? error->message : "?");
        }), nullptr);
      }
      GError* error = nullptr;
      ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
      std::vector<EClient*> clients;
      if (registry) {
        GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
        for (GList* l = sources; l; l = l->next) {
          ESource* source = E_SOURCE(l->data);
          if (std::string(e_source_get_uid(source)).rfind("bench-", 0) != 0) continue;
          if (EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 0, nullptr, nullptr))
            clients.push_back(client);
        }
        g_list_free_full(sources, g_object_unref);
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        held_ = clients.size();
        ready_ = true;
      }
      changed_.notify_all();
      while (!stop_) {
        g_main_context_iteration(context, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (EClient* client : clients) g_object_unref(client);
      if (registry) g_object_unref(registry);
      if (bus) g_object_unref(bus);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return ready_; });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
  }
  size_t held() const { return held_; }

 private:
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  size_t held_ = 0;
  std::atomic<bool> stop_{false};
};

void table(const Figures& vdir, const Figures& eds) {
  std::printf("\n%d rounds, each a fresh helper; medians over the rounds (months: over all %zu month queries)\n\n",
              kRounds, vdir.monthsMs.size());
  std::printf("| %-44s | %12s | %12s | %8s | %9s |\n", "", "vdir", "EDS", "EDS/vdir", "goal");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(10, '-').c_str(), std::string(11, '-').c_str());
  row("\"ready\", from spawn", median(vdir.readyMs), median(eds.readyMs), "ms", 0);
  row(("first query (October 2026, " + std::to_string(vdir.firstEvents) + "), from spawn").c_str(),
      median(vdir.firstMs), median(eds.firstMs), "ms", 1.5);
  row("month query, median of 2026's twelve", median(vdir.monthsMs), median(eds.monthsMs), "ms", 1.5);
  row("slowest month (median of the rounds')", median(vdir.slowestMonthMs), median(eds.slowestMonthMs), "ms", 3);
  row(("year 2026 (" + std::to_string(vdir.yearEvents) + " occurrences)").c_str(), median(vdir.yearMs),
      median(eds.yearMs), "ms", 1.5);
  row("peak memory (VmHWM)", median(vdir.peakMb), median(eds.peakMb), "MiB", 1.5);
  const char* what[] = {"first query", "2026's months", "year 2026"};
  for (size_t round = 0; round < eds.countsEachRound.size(); ++round)
    for (size_t i = 0; i < 3; ++i) {
      const size_t a = vdir.countsEachRound.at(0)[i], b = eds.countsEachRound[round][i];
      if (a != b) std::printf("NOTE: %s, round %zu: vdir gave %zu occurrences, EDS %zu\n", what[i], round + 1, a, b);
    }
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "eds_bench_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  const tolve::StoreShape shape;
  const tolve::GeneratedStore generated = tolve::generateStore(dir / "data/calendars", shape);
  const size_t imported = importInto(dir / "data/calendars", generated.calendars, dir / "eds");
  std::printf("store: %zu events generated in %zu calendars, %zu imported into EDS (%s)\n", generated.events.size(),
              generated.calendars.size(), imported, (dir / "eds").c_str());

  const Figures vdir = measure({"TOLVE_CALENDAR_STORE=vdir", "XDG_DATA_HOME=" + (dir / "data").string()});
  {
    Session session(dir / "eds");
    if (!session.ready()) {
      std::fprintf(stderr, "eds_bench: the private EDS session did not start\n");
      return 1;
    }
    const Figures eds = measure({"TOLVE_CALENDAR_STORE=eds", "DBUS_SESSION_BUS_ADDRESS=" + session.bus()});
    table(vdir, eds);
    {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus().c_str(), 1);
      Holder holder;
      std::printf("\nthe same, with another client holding the %zu calendars open (as a desktop's own clients do):\n",
                  holder.held());
      table(vdir, measure({"TOLVE_CALENDAR_STORE=eds", "DBUS_SESSION_BUS_ADDRESS=" + session.bus()}));
    }
    if (!std::getenv("EDS_BENCH_NO_BREAKDOWN")) {
      std::printf("\nwhere the EDS store's first query goes:\n");
      breakdown(session.bus(), generated.calendars.size());
    }
  }
  fs::remove_all(dir);
  return 0;
}

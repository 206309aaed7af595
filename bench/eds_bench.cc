// Figures of the EDS store on the vdir benchmark's store of 10,000 events
// (vdir_generate.h), imported into a private Evolution Data Server: each of its five
// calendars becomes a local calendar source whose file holds the same components.
//   - the helper end to end on each store (TOLVE_CALENDAR_STORE=vdir, then eds): start
//     to "ready", start to the reply of its first query (one month), then one-month and
//     one-year queries; peak resident memory of the helper (VmHWM);
//   - where the first query's time goes: the same work in this process, step by step
//     (the registry, opening the calendars, EDS handing over every component, and the
//     store reading them), and a year's expansion on its own.
// Run: build/eds_bench   (starts and stops its own session bus and EDS, by PID)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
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
    std::string path = TOLVE_HELPER_PATH;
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
  std::printf("  in this process: registry %.0f ms; connecting %zu calendars (open in the factory already) %.0f ms;\n"
              "  EDS handing over all %zu components (D-Bus, parsed by libecal) %.0f ms; writing them out once %.0f ms\n",
              registryMs, calendars, connectMs, components, listMs, parseMs);

  // The store itself, in this process: first query, and a year's expansion.
  start = Clock::now();
  tolve::EdsStore* store = new tolve::EdsStore();  // never destroyed, as in the helper
  const double madeMs = millis(Clock::now() - start);
  start = Clock::now();
  std::vector<tolve::Event> june = store->events(msOf(2026, 6) / 1000.0, msOf(2026, 7) / 1000.0, std::nullopt);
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
              madeMs, firstMs, june.size(), median(years), yearEvents);
}

// The helper on one store: start to "ready" and to its first query's reply, then
// three rounds of every month and both years of the generated store.
void runQueries(const char* label, const std::vector<std::string>& settings, const tolve::StoreShape& shape) {
  Helper helper(settings);
  const std::string ready = helper.line();
  const double readyMs = millis(Clock::now() - helper.started());
  const std::string first = helper.call("first", eventsRequest("first", msOf(2026, 6), msOf(2026, 7)));
  const double firstMs = millis(Clock::now() - helper.started());
  std::printf("helper on %s: %s after %.1f ms; first query (June 2026, %zu events) answered %.0f ms after start\n",
              label, ready.c_str(), readyMs, countEvents(first), firstMs);
  std::vector<double> monthsMs, yearsMs;
  size_t monthEvents = 0, yearEvents = 0;
  for (int round = 0; round < 3; ++round) {
    for (int y = shape.firstYear; y < shape.firstYear + 2; ++y) {
      for (unsigned m = 1; m <= 12; ++m) {
        const int64_t from = msOf(y, m), to = m == 12 ? msOf(y + 1, 1) : msOf(y, m + 1);
        const auto start = Clock::now();
        monthEvents += countEvents(helper.call("m", eventsRequest("m", from, to)));
        monthsMs.push_back(millis(Clock::now() - start));
      }
      const auto start = Clock::now();
      yearEvents += countEvents(helper.call("y", eventsRequest("y", msOf(y, 1), msOf(y + 1, 1))));
      yearsMs.push_back(millis(Clock::now() - start));
    }
  }
  std::printf("  month queries: median %.1f ms, slowest %.1f ms (%zu events per round of 24)\n", median(monthsMs),
              *std::max_element(monthsMs.begin(), monthsMs.end()), monthEvents / 3);
  std::printf("  year queries: median %.1f ms, slowest %.1f ms (%zu events per round of 2)\n", median(yearsMs),
              *std::max_element(yearsMs.begin(), yearsMs.end()), yearEvents / 3);
  std::printf("  peak resident memory of the helper (VmHWM): %.1f MB\n", helper.peakKb() / 1024.0);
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

  runQueries("vdir", {"TOLVE_CALENDAR_STORE=vdir", "XDG_DATA_HOME=" + (dir / "data").string()}, shape);
  {
    Session session(dir / "eds");
    if (!session.ready()) {
      std::fprintf(stderr, "eds_bench: the private EDS session did not start\n");
      return 1;
    }
    runQueries("EDS", {"TOLVE_CALENDAR_STORE=eds", "DBUS_SESSION_BUS_ADDRESS=" + session.bus()}, shape);
    breakdown(session.bus(), generated.calendars.size());
  }
  fs::remove_all(dir);
  return 0;
}

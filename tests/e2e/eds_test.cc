// The Evolution Data Server store end to end, where it differs from the vdir store:
// how the helper chooses its store, what EDS's known traps would break (zones across
// the two libicals, written zones, a restarted session bus, a crashed calendar
// factory), the user's own address, and a CalDAV calendar on a real server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>

#include "e2e/eds_client.h"
#include "e2e/harness.h"
#include "e2e/test_store.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr double kHour = 3'600'000;
constexpr double kMonday = 1'740'996'000'000;  // 2025-03-03T10:00:00Z

bool listsCalendar(const Json& calendars, const std::string& id) {
  for (const Json& c : calendars)
    if (c["id"] == id) return true;
  return false;
}

// ---- Two libicals in one process ----

// The helper links libical in whole; the EDS module brings the shared one. Were the
// helper to export its copy's symbols, EDS's libraries would bind to them and the
// two copies would mix their components, zones and error state.
TEST(EdsModule, TheHelperExportsNoLibicalSymbol) {
  const std::string command = std::string("nm -D --defined-only ") + TOLVE_HELPER_PATH;
  FILE* nm = ::popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::string symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, nm)) symbols += line;
  ASSERT_EQ(::pclose(nm), 0) << command;
  EXPECT_NE(symbols, "");
  EXPECT_FALSE(std::regex_search(symbols, std::regex(R"(\s(ical|icaltime|icaltimezone|icalcomponent)\w*\n)")))
      << symbols;
}

// ---- Choosing the store ----

struct Choice {
  const char* name;
  std::map<std::string, std::string> env;  // "BUS" stands for the private bus address
  bool vdirRoot = false;                   // a vdir root exists
  bool khalConfig = false;                 // khal's settings exist
  const char* ready;                       // the word "ready" carries
  bool eds;                                // EDS is chosen
  bool edsListed = eds;                    // and its calendars are listed
};

void PrintTo(const Choice& choice, std::ostream* out) { *out << choice.name; }

class EdsStoreChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(EdsStoreChoice, ReadyAndCalendarsComeFromTheChosenStore) {
  EdsClient* eds = EdsClient::shared();
  if (!eds) GTEST_SKIP() << "no private Evolution Data Server in this run";
  const Choice& c = GetParam();
  TempDir home;
  if (c.vdirRoot) writeFile(home.path() / "data/calendars/acc/cal/displayname", "Cal\n");
  if (c.khalConfig) writeFile(home.path() / "config/khal/config", "[calendars]\n");
  Helper::Options options;
  options.home = home.path();
  options.awaitReady = false;
  options.env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  options.env["XDG_RUNTIME_DIR"] = (home.path() / "runtime").string();
  options.env["TOLVE_CALENDAR_STORE"] = "";
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "";
  for (const auto& [key, value] : c.env) options.env[key] = value == "BUS" ? eds->busAddress() : value;
  Helper helper(options);
  const std::optional<Json> ready = helper.awaitEvent("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["calendar"], c.ready);
  const Json calendars = helper.call({{"id", 1}, {"cmd", "cal.calendars"}}, 30'000ms)["result"];
  EXPECT_EQ(listsCalendar(calendars, "system-calendar"), c.edsListed) << calendars.dump();
  EXPECT_EQ(listsCalendar(calendars, "acc/cal"), c.vdirRoot && !c.eds) << calendars.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdsStoreChoice,
    ::testing::Values(
        Choice{"NothingSetWithEds", {{"DBUS_SESSION_BUS_ADDRESS", "BUS"}}, false, false, "full", true},
        Choice{"VdirRootWins", {{"DBUS_SESSION_BUS_ADDRESS", "BUS"}}, true, false, "full", false},
        Choice{"KhalSettingsWin", {{"DBUS_SESSION_BUS_ADDRESS", "BUS"}}, false, true, "unknown", false},
        Choice{"NoBusGivesVdir", {}, false, false, "unknown", false},
        Choice{"VdirAsked", {{"DBUS_SESSION_BUS_ADDRESS", "BUS"}, {"TOLVE_CALENDAR_STORE", "vdir"}}, false, false,
               "unknown", false},
        Choice{"EdsAsked", {{"DBUS_SESSION_BUS_ADDRESS", "BUS"}, {"TOLVE_CALENDAR_STORE", "eds"}}, true, false,
               "full", true},
        Choice{"EdsAskedWithoutABus",
               {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"TOLVE_CALENDAR_STORE", "eds"}},
               true,
               false,
               "unknown",
               true,
               false}),
    [](const ::testing::TestParamInfo<Choice>& info) { return std::string(info.param.name); });

TEST(EdsUnreachable, AccessIsRefusedWithTheReasonAndWritesFail) {
  Helper::Options options;
  options.env["TOLVE_CALENDAR_STORE"] = "eds";
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  Helper helper(options);
  const Json access = helper.call({{"id", "a"}, {"cmd", "cal.access"}}, 30'000ms);
  EXPECT_EQ(access["result"]["granted"], false) << access.dump();
  EXPECT_EQ(access["result"]["status"], "unknown");
  EXPECT_NE(access["result"]["error"], "");
  const Json save = helper.call({{"id", 1}, {"cmd", "cal.save"}, {"title", "X"}, {"start", kMonday}, {"end", kMonday}});
  EXPECT_EQ(save["ok"], false);
  EXPECT_EQ(save["error"], "The calendar store (Evolution Data Server) cannot be reached.");
  EXPECT_EQ(helper.call({{"id", 2}, {"cmd", "cal.events"}, {"from", 0}, {"to", kMonday}})["result"], Json::array());
}

// ---- One calendar of the shared private EDS per case ----

class EdsCalendar : public ::testing::Test {
 protected:
  void SetUp() override {
    eds_ = EdsClient::shared();
    if (!eds_) GTEST_SKIP() << "no private Evolution Data Server in this run";
    eds_->removeSources(kPrefix);
    static int setUps = 0;
    prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++setUps) + "-";
    calendar_ = prefix_ + "cal";
    eds_->createCalendar({calendar_, "Cal", "", "local-stub", "local", "", ""});
  }
  void TearDown() override {
    helper_.reset();
    if (eds_) eds_->removeSources(kPrefix);
  }

  Helper& helper(const std::string& tz = "UTC") {
    if (!helper_) {
      Helper::Options options;
      options.env["TZ"] = tz;
      options.env["TOLVE_CALENDAR_STORE"] = "eds";
      options.env["DBUS_SESSION_BUS_ADDRESS"] = eds_->busAddress();
      helper_ = std::make_unique<Helper>(options);
    }
    return *helper_;
  }
  Json result(const Json& request) {
    Json answer = helper().call(request, 30'000ms);
    EXPECT_EQ(answer["ok"], true) << request.dump() << " -> " << answer.dump();
    return answer["result"];
  }
  Json events(double from, double to) {
    return result({{"id", "q"}, {"cmd", "cal.events"}, {"from", from}, {"to", to}, {"calendars", {calendar_}}});
  }
  std::string file() { return readFile(eds_->calendarFile(calendar_)); }

  static constexpr const char* kPrefix = "tolve-eds-";
  EdsClient* eds_ = nullptr;
  std::string prefix_;
  std::string calendar_;
  std::unique_ptr<Helper> helper_;
};

// EDS expands the series with the shared libical it loads; the helper's own libical
// answers nothing about it. A weekly 09:00 in New York stays at 09:00 across the
// change to daylight-saving time (2025-03-09), so its UTC start moves by an hour.
TEST_F(EdsCalendar, AZonedSeriesKeepsItsWallClockAcrossDaylightSaving) {
  eds_->add(calendar_,
            "BEGIN:VEVENT\r\nUID:ny\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=America/New_York:20250303T090000\r\n"
            "DTEND;TZID=America/New_York:20250303T093000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nSUMMARY:NY\r\nEND:VEVENT\r\n");
  std::vector<double> starts;
  for (const Json& e : events(kMonday - 24 * kHour, kMonday + 21 * 24 * kHour)) starts.push_back(e["start"]);
  const double est = kMonday + 4 * kHour;  // 14:00Z
  const double week = 7 * 24 * kHour;
  EXPECT_EQ(starts, (std::vector<double>{est, est + week - kHour, est + 2 * week - kHour}));

  // One occurrence moved through the helper: the override names its slot in the
  // series' zone, so EDS matches it and shows the occurrence once.
  result({{"id", calendar_ + "/ny"}, {"cmd", "cal.save"}, {"occurrence", est + week - kHour}, {"title", "Moved"},
          {"start", est + week}, {"end", est + week + kHour / 2}});
  const std::string text = file();
  EXPECT_NE(text.find("RECURRENCE-ID;TZID=America/New_York:20250310T090000"), std::string::npos) << text;
  EXPECT_NE(text.find("DTSTART;TZID=America/New_York:20250310T100000"), std::string::npos) << text;
  std::vector<std::string> titles;
  for (const Json& e : events(kMonday - 24 * kHour, kMonday + 21 * 24 * kHour)) titles.push_back(e["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"NY", "Moved", "NY"}));
}

// libical's "from time_t with zone" gives the wall clock marked UTC; every time the
// store writes carries the zone it was meant in, and its definition under that name.
TEST_F(EdsCalendar, NewTimesAreWrittenInTheLocalZoneUnderItsPlainName) {
  helper("Europe/Berlin");
  const Json saved = result({{"id", 1}, {"cmd", "cal.save"}, {"calendarId", calendar_}, {"title", "Local"},
                             {"start", kMonday}, {"end", kMonday + kHour}, {"rrule", "FREQ=DAILY;COUNT=3"}});
  const std::string id = saved["id"];
  result({{"id", id}, {"cmd", "cal.save"}, {"occurrence", kMonday + 24 * kHour}, {"title", "Second"}});
  result({{"id", id}, {"cmd", "cal.delete"}, {"occurrence", kMonday + 48 * kHour}});
  const std::string text = file();
  for (const char* line : {"DTSTART;TZID=Europe/Berlin:20250303T110000", "DTEND;TZID=Europe/Berlin:20250303T120000",
                           "RECURRENCE-ID;TZID=Europe/Berlin:20250304T110000",
                           "EXDATE;TZID=Europe/Berlin:20250305T110000", "TZID:Europe/Berlin"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  std::vector<std::string> found;
  for (const Json& e : events(kMonday - kHour, kMonday + 72 * kHour))
    found.push_back(e["title"].get<std::string>() + "@" + std::to_string((e["start"].get<double>() - kMonday) / kHour));
  EXPECT_EQ(found, (std::vector<std::string>{"Local@0.000000", "Second@24.000000"}));
}

TEST_F(EdsCalendar, TheUsersOwnAddressesComeFromTheAccounts) {
  eds_->createIdentity(prefix_ + "me", "Me@Example.org");
  eds_->add(calendar_,
            "BEGIN:VEVENT\r\nUID:invite\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250303T100000Z\r\n"
            "DTEND:20250303T110000Z\r\nSUMMARY:Invite\r\nORGANIZER;CN=Boss:mailto:boss@example.org\r\n"
            "ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:MAILTO:me@example.ORG\r\n"
            "ATTENDEE;PARTSTAT=ACCEPTED:mailto:other@example.org\r\nEND:VEVENT\r\n");
  const Json found = events(kMonday, kMonday + kHour);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["myStatus"], "TENTATIVE");
  EXPECT_EQ(found[0]["attendees"][0], Json({{"name", "Me"}, {"email", "me@example.org"}, {"partstat", "TENTATIVE"},
                                            {"isMe", true}}));
  EXPECT_EQ(found[0]["attendees"][1]["isMe"], false);
  EXPECT_EQ(found[0]["organizer"]["isMe"], false);
}

// A change by another client comes as one notice, through the store's live view:
// EDS delivers view signals only through an iterated main context.
TEST_F(EdsCalendar, AnotherClientsChangeIsOneNotice) {
  EXPECT_EQ(events(kMonday, kMonday + kHour), Json::array());
  helper().drain(1500ms);
  eds_->add(calendar_, "BEGIN:VEVENT\r\nUID:other\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250303T100000Z\r\n"
                       "DTEND:20250303T110000Z\r\nSUMMARY:Other\r\nEND:VEVENT\r\n");
  const std::vector<Json> lines = helper().drain(2500ms);
  EXPECT_EQ(lines, std::vector<Json>{Json({{"event", "calendar-changed"}})});
  EXPECT_EQ(events(kMonday, kMonday + kHour)[0]["title"], "Other");
}

// Registry changes (a calendar added by another program) are notices too.
TEST_F(EdsCalendar, ACalendarAddedByAnotherClientIsOneNotice) {
  EXPECT_EQ(events(kMonday, kMonday + kHour), Json::array());
  helper().drain(1500ms);
  eds_->createCalendar({prefix_ + "more", "More", "#102030", "local-stub", "local", "", ""});
  EXPECT_EQ(helper().drain(2500ms), std::vector<Json>{Json({{"event", "calendar-changed"}})});
  const Json calendars = result({{"id", 1}, {"cmd", "cal.calendars"}});
  EXPECT_TRUE(listsCalendar(calendars, prefix_ + "more")) << calendars.dump();
}

// ---- A CalDAV calendar on a real server (Radicale on 127.0.0.1) ----

TEST_F(EdsCalendar, AnEventSavedIntoACalDavCalendarReachesTheServer) {
  const char* url = std::getenv("TOLVE_TEST_CALDAV_URL");
  const char* dir = std::getenv("TOLVE_TEST_CALDAV_DIR");
  if (!url || !dir) GTEST_SKIP() << "no private CalDAV server in this run (scripts/test.sh starts one)";
  EdsClient::Source dav{prefix_ + "dav", "Team", "", "caldav-stub", "caldav", url, "me@example.org"};
  eds_->createCalendar(dav);
  const Json calendars = result({{"id", 1}, {"cmd", "cal.calendars"}});
  Json team;
  for (const Json& c : calendars)
    if (c["id"] == dav.uid) team = c;
  ASSERT_TRUE(team.is_object()) << calendars.dump();
  EXPECT_EQ(team["writable"], true);
  EXPECT_EQ(team["subscribed"], false);

  const Json saved = result({{"id", 2}, {"cmd", "cal.save"}, {"calendarId", dav.uid}, {"title", "Planning"},
                             {"start", kMonday}, {"end", kMonday + kHour}});
  const std::string id = saved["id"];
  const std::string uid = id.substr(dav.uid.size() + 1);
  std::string onServer;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(dir) / "collections/collection-root/test/calendar"))
    if (entry.is_regular_file() && entry.path().extension() == ".ics") onServer += readFile(entry.path());
  EXPECT_NE(onServer.find("UID:" + uid), std::string::npos) << onServer;
  EXPECT_NE(onServer.find("SUMMARY:Planning"), std::string::npos) << onServer;
  const Json found = result({{"id", 3}, {"cmd", "cal.events"}, {"from", kMonday}, {"to", kMonday + kHour},
                             {"calendars", {dav.uid}}});
  size_t named = 0;
  for (const Json& e : found) named += e["id"] == id && e["title"] == "Planning";
  EXPECT_EQ(named, 1u) << found.dump();
}

// ---- A restarted session bus ----

// A private session of its own, started and stopped by PID with the project's script.
class Session {
 public:
  explicit Session(const fs::path& dir) : dir_(dir) { start(); }
  ~Session() { stop(); }
  void start() {
    const std::string script = std::string(TOLVE_SOURCE_DIR) + "/scripts/eds-session.sh";
    std::string dir = dir_.string();
    char* argv[] = {const_cast<char*>(script.c_str()), dir.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, script.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    const std::string wait = script + " --wait " + dir;
    ready_ = std::system(wait.c_str()) == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    const std::string stop = std::string(TOLVE_SOURCE_DIR) + "/scripts/eds-session.sh --stop " + dir_.string();
    if (std::system(stop.c_str()) != 0) ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool ready() const { return ready_; }
  std::string bus() const { return "unix:path=" + (dir_ / "bus").string(); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// GDBus ends the process when its bus closes unless told not to. (A new bus at the
// same address is not reached again: EDS's libraries keep the closed connection.)
TEST(EdsSession, AClosedBusLeavesTheHelperRunningAndReportingUnknown) {
  if (!EdsClient::shared()) GTEST_SKIP() << "no private Evolution Data Server in this run";
  TempDir dir;
  Session session(dir.path());
  ASSERT_TRUE(session.ready());
  Helper::Options options;
  options.env["TOLVE_CALENDAR_STORE"] = "eds";
  options.env["DBUS_SESSION_BUS_ADDRESS"] = session.bus();
  Helper helper(options);
  EXPECT_TRUE(listsCalendar(helper.call({{"id", 1}, {"cmd", "cal.calendars"}}, 30'000ms)["result"], "system-calendar"));

  session.stop();
  std::string word;
  for (int i = 0; i < 50 && word != "unknown"; ++i) {
    std::this_thread::sleep_for(100ms);
    word = helper.call({{"id", 2}, {"cmd", "ping"}})["result"]["calendar"];
  }
  EXPECT_EQ(word, "unknown");
  const Json access = helper.call({{"id", 3}, {"cmd", "cal.access"}}, 30'000ms)["result"];
  EXPECT_EQ(access["granted"], false) << access.dump();
  EXPECT_NE(access["error"], "");
  EXPECT_EQ(helper.call({{"id", 4}, {"cmd", "cal.events"}, {"from", 0}, {"to", kMonday}})["result"], Json::array());
  EXPECT_TRUE(helper.running());
}

// ---- A crashed calendar factory ----

// The test's own client of a private bus, apart from the process's session bus.
class Bus {
 public:
  explicit Bus(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
  }
  ~Bus() {
    if (connection_) g_object_unref(connection_);
  }
  bool connected() const { return connection_ != nullptr; }

  // The names on the bus that start with `prefix`.
  std::vector<std::string> names(const std::string& prefix) {
    std::vector<std::string> out;
    GVariant* reply = ask("ListNames", nullptr);
    if (!reply) return out;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_next(names, "&s", &name))
      if (std::string(name).rfind(prefix, 0) == 0) out.push_back(name);
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return out;
  }
  // The process that owns `name`; -1 when none does.
  pid_t ownerOf(const std::string& name) {
    GVariant* reply = ask("GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()));
    if (!reply) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

 private:
  GVariant* ask(const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    return reply;
  }
  GDBusConnection* connection_ = nullptr;
};

constexpr const char* kFactoryNames = "org.gnome.evolution.dataserver.Calendar";

// Kills the calendar factory as a crash would (SIGKILL, by the PID that owns its
// names on the bus) and waits until the bus has seen it go. The number killed.
size_t crashFactory(Bus& bus) {
  std::set<pid_t> pids;
  for (const std::string& name : bus.names(kFactoryNames))
    if (pid_t pid = bus.ownerOf(name); pid > 0) pids.insert(pid);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (int i = 0; i < 1000 && !bus.names(kFactoryNames).empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(bus.names(kFactoryNames), std::vector<std::string>{});
  return pids.size();
}

// The calendar factories the bus at `bus` started (by D-Bus activation, which hands
// a service the bus's address), found by their command line and environment: one
// that is starting shows here before it owns any name.
std::vector<pid_t> factoriesStartedBy(const std::string& bus) {
  std::vector<pid_t> out;
  const std::string starter = "DBUS_STARTER_ADDRESS=" + bus;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command = readFile(entry.path() / "cmdline");
    if (command.rfind("/usr/libexec/evolution-calendar-factory", 0) != 0) continue;
    if (command.find('\0') != std::string("/usr/libexec/evolution-calendar-factory").size()) continue;
    const std::string environment = readFile(entry.path() / "environ");
    for (size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
      if (environment.compare(at, starter.size(), starter) == 0 &&
          (environment[at + starter.size()] == ',' || environment[at + starter.size()] == '\0'))
        out.push_back(std::stoi(name));
      if (environment.find('\0', at) == std::string::npos) break;
    }
  }
  return out;
}

// One private EDS session per case, for killing its processes; the helper is its only
// client, so the factory is back on the bus once the helper has asked for it again.
class EdsFactoryCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOLVE_TEST_EDS_BUS")) GTEST_SKIP() << "no private Evolution Data Server in this run";
    session_ = std::make_unique<Session>(dir_.path());
    ASSERT_TRUE(session_->ready());
    bus_ = std::make_unique<Bus>(session_->bus());
    ASSERT_TRUE(bus_->connected());
    options_.env["TZ"] = "UTC";
    options_.env["TOLVE_CALENDAR_STORE"] = "eds";
    options_.env["DBUS_SESSION_BUS_ADDRESS"] = session_->bus();
    helper_ = std::make_unique<Helper>(options_);
    EXPECT_EQ(save(*helper_, "Before", 0)["ok"], true);
    helper_->drain(700ms);
  }

  Json save(Helper& by, const std::string& title, double hour) {
    return by.call({{"id", title}, {"cmd", "cal.save"}, {"calendarId", kCalendar}, {"title", title},
                    {"start", kMonday + hour * kHour}, {"end", kMonday + (hour + 1) * kHour}},
                   30'000ms);
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    const Json found = helper_->call({{"id", "q"}, {"cmd", "cal.events"}, {"from", kMonday},
                                      {"to", kMonday + 24 * kHour}, {"calendars", {kCalendar}}},
                                     30'000ms)["result"];
    for (const Json& e : found) out.push_back(e["title"]);
    return out;
  }
  // The calendar's text as the factory keeps it on disk, once it holds `text` (the
  // local backend writes its file just after it answers).
  std::string fileWith(const std::string& text) {
    const fs::path file = dir_.path() / "data/evolution/calendar/system/calendar.ics";
    std::string stored;
    for (int i = 0; i < 100 && stored.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      stored = readFile(file);
    }
    return stored;
  }
  void awaitFactory() {
    for (int i = 0; i < 500 && bus_->names(kFactoryNames).empty(); ++i) std::this_thread::sleep_for(2ms);
  }

  static constexpr const char* kCalendar = "system-calendar";
  const std::vector<Json> oneNotice_{Json({{"event", "calendar-changed"}})};
  TempDir dir_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Bus> bus_;
  Helper::Options options_;
  std::unique_ptr<Helper> helper_;
};

// D-Bus activation brings a crashed factory back when a client next asks for it;
// the helper's calendar clients die with the old one and must be opened anew.
TEST_F(EdsFactoryCrash, TheCalendarIsReconnectedAndStaysCurrent) {
  Helper& helper = *helper_;
  ASSERT_GE(crashFactory(*bus_), 1u);
  // Meanwhile the store answers from what it holds, and the calendar stays writable
  // (a save waits for it); current again, it gives one notice.
  std::vector<Json> notices;
  size_t asked = 0, missing = 0, readOnly = 0;
  for (auto until = std::chrono::steady_clock::now() + 15s; notices.empty() && std::chrono::steady_clock::now() < until;) {
    ++asked;
    missing += titles() != std::vector<std::string>{"Before"};
    const Json calendars = helper.call({{"id", "c"}, {"cmd", "cal.calendars"}})["result"];
    for (const Json& c : calendars) readOnly += c["id"] == kCalendar && c["writable"] != true;
    notices = helper.drain(0ms);
  }
  EXPECT_EQ(missing, 0u) << "of " << asked;
  EXPECT_EQ(readOnly, 0u) << "of " << asked;
  EXPECT_EQ(notices, oneNotice_);
  EXPECT_EQ(helper.drain(700ms), std::vector<Json>{});
  EXPECT_FALSE(bus_->names(kFactoryNames).empty());

  // The view is live again: another client's change is one notice and shows.
  {
    Helper other(options_);
    EXPECT_EQ(save(other, "Other", 2)["ok"], true);
  }
  EXPECT_EQ(helper.drain(1500ms), oneNotice_);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Before", "Other"}));

  // A save while the calendar is being reopened waits for it, and reaches EDS.
  ASSERT_GE(crashFactory(*bus_), 1u);
  awaitFactory();
  const Json after = save(helper, "After", 4);
  EXPECT_EQ(after["ok"], true) << after.dump();
  const std::string text = fileWith("SUMMARY:After");
  EXPECT_NE(text.find("SUMMARY:After"), std::string::npos) << text;
  EXPECT_EQ(titles(), (std::vector<std::string>{"Before", "Other", "After"}));
  EXPECT_TRUE(helper.running());
}

// A factory that cannot start again (here: the registry it must ask is stopped) keeps
// the calendar from being reopened. A save waits a few seconds, then says why, and
// nothing is written; queries answer meanwhile; once the factory is up the calendar
// is back, announced, and takes saves.
TEST_F(EdsFactoryCrash, ASaveWhileTheFactoryCannotStartFailsWithTheReason) {
  Helper& helper = *helper_;
  const pid_t registry = bus_->ownerOf("org.gnome.evolution.dataserver.Sources5");
  ASSERT_GT(registry, 0);
  ASSERT_EQ(::kill(registry, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{registry};
  ASSERT_GE(crashFactory(*bus_), 1u);
  // The helper has seen the crash once it has asked for a factory again.
  for (int i = 0; i < 500 && factoriesStartedBy(session_->bus()).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(factoriesStartedBy(session_->bus()).empty());
  const Json during = save(helper, "During", 2);
  EXPECT_EQ(during["ok"], false) << during.dump();
  EXPECT_EQ(during["error"],
            "The calendar store (Evolution Data Server) restarted and has not reopened the calendar yet.");
  EXPECT_EQ(titles(), std::vector<std::string>{"Before"});
  EXPECT_EQ(helper.drain(0ms), std::vector<Json>{});

  ::kill(registry, SIGCONT);
  EXPECT_TRUE(helper.awaitEvent("calendar-changed", 30'000ms));
  EXPECT_EQ(save(helper, "After", 4)["ok"], true);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Before", "After"}));
  EXPECT_EQ(fileWith("SUMMARY:After").find("SUMMARY:During"), std::string::npos);
}

}  // namespace
}  // namespace e2e

// Where the helper finds a vdir user's calendars, end to end and side by side with
// the real khal and vdirsyncer on the same files: both layouts under the root, khal's
// settings and a vdirsyncer webcal subscription.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr double kMarch1 = 1'740'787'200'000;  // 2025-03-01T00:00:00Z
// In milliseconds, like the helper's times; whole numbers of this size are exact in a double.
constexpr double kDay = 86'400'000;

std::string vevent(const std::string& uid, const std::string& title, const std::string& day = "20250301") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + day + "T100000Z\r\nDTEND:" + day +
         "T110000Z\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The environment of a tool run in `home` (the same settings the helper sees).
std::vector<std::string> toolEnvironment(const fs::path& home) {
  // Inherited values of these settings are dropped before the new ones are added, since with two
  // entries of one name it is up to the tool which counts. VDIRSYNCER_CONFIG is not added back, so
  // vdirsyncer looks under XDG_CONFIG_HOME. The = in each name keeps TZ= from matching TZDIR=.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "VDIRSYNCER_CONFIG=", "TZ=", "LC_ALL="})
      if (kv.rfind(name, 0) == 0) goto skip;
    env.push_back(kv);
  // The goto leaves the inner loop and passes over the push_back, which a continue there would
  // not.
  skip:;
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("TZ=UTC");
  env.push_back("LC_ALL=C.UTF-8");
  return env;
}

struct ToolRun {
  int status = -1;
  std::string out;  // standard output and error
};

// Runs a program (no shell) and collects what it writes; input is empty.
ToolRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ToolRun result;
  int pipeFds[2];
  // The child keeps only the copies made on 1 and 2. A write end leaked into another process would
  // hold back the end of file that the read loop waits for.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> args, envp;
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    result.out = "cannot start " + argv[0];
    return result;
  }
  char buffer[4096];
  // Read to the end before waitpid(): a child that fills the pipe blocks until someone reads, so
  // waiting first could hang. The end comes only because the parent closed its own write end
  // above.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// khal's 24-bit colour escape ("\x1b[38;2;R;G;Bm") as colour text.
std::string colorOfEscape(const std::string& text) {
  static const std::regex rgb("\x1b\\[38;2;(\\d+);(\\d+);(\\d+)m");
  std::smatch m;
  if (!std::regex_search(text, m, rgb)) return "";
  char hex[8];
  // 170, 0, 0 becomes #AA0000, in the upper case that the helper's colours have; seven characters
  // and the terminating zero fill hex exactly.
  std::snprintf(hex, sizeof hex, "#%02X%02X%02X", std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
  return hex;
}

// Fixed formats let the tests pass dates such as 2025-03-01 and times such as 10:00 on khal's
// command line, and UTC makes its days match kMarch1.
const char* const kKhalLocale =
    "[locale]\n"
    "timeformat = %H:%M\n"
    "dateformat = %Y-%m-%d\n"
    "longdateformat = %Y-%m-%d\n"
    "datetimeformat = %Y-%m-%d %H:%M\n"
    "longdatetimeformat = %Y-%m-%d %H:%M\n"
    "default_timezone = UTC\n"
    "local_timezone = UTC\n";

// Gives each test a home of its own, seen alike by the helper and by the tools that tool() runs. A
// test writes its files first, then compares what the two report.
class VdirSettings : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path root() const { return home() / "data" / "calendars"; }

  Helper& helper() {
    // Started on first use, so that files written before that are there when the helper starts.
    if (!helper_) {
      Helper::Options options;
      options.home = home();
      options.env["TZ"] = "UTC";
      helper_ = std::make_unique<Helper>(options);
    }
    return *helper_;
  }

  Json result(const Json& request) {
    // On a timeout call() returns null; indexing that non-const value yields null members, so the
    // check fails and the caller gets a null result.
    Json answer = helper().call(request);
    EXPECT_EQ(answer["ok"], true) << request.dump() << " -> " << answer.dump();
    return answer["result"];
  }

  Json calendars() { return result({{"id", "c"}, {"cmd", "cal.calendars"}}); }

  // "calendar:title" of the events of March 1st to 3rd.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const Json& e : result({{"id", "e"}, {"cmd", "cal.events"}, {"from", kMarch1}, {"to", kMarch1 + 3 * kDay}}))
      out.push_back(e["calendar"].get<std::string>() + ":" + e["title"].get<std::string>());
    // Sorted by bytes, capitals first, so lists compare whatever order the events came in; khal's
    // lists get the same sort.
    std::sort(out.begin(), out.end());
    return out;
  }

  ToolRun tool(const std::vector<std::string>& argv) { return run(argv, toolEnvironment(home())); }

  TempDir home_;
  std::unique_ptr<Helper> helper_;  // after home_: stops before its files go
};

// khal's own output is the measure here: names, colours, events, write access and default are read
// from khal and then asked of the helper.
TEST_F(VdirSettings, KhalsCalendarsShowAsKhalShowsThem) {
  // A discover entry over synced folders, a read-only calendar, a private one that is
  // the default, and a calendar in the root that khal's settings leave out.
  writeFile(home() / "sync/work/displayname", "Werk\n");
  writeFile(home() / "sync/work/color", "#00ff00\n");
  writeFile(home() / "sync/work/w.ics", vevent("w", "Standup"));
  writeFile(home() / "sync/home/h.ics", vevent("h", "Dentist"));
  writeFile(home() / "ro/r.ics", vevent("r", "Read only"));
  writeFile(home() / "mine/displayname", "Mine\n");
  writeFile(home() / "mine/priv/p.ics", vevent("p", "Private"));
  writeFile(root() / "acc/cal/x.ics", vevent("x", "Not in khal"));
  // The wildcard yields one calendar per folder, named Werk after its displayname file and home
  // after its folder. print_new = path makes khal new print the file it wrote, which shows where
  // the event went.
  writeFile(home() / ".config/khal/config",
            std::string("[calendars]\n"
                        "[[synced]]\n"
                        "path = ~/sync/*\n"
                        "type = discover\n"
                        "color = '#123456'\n"
                        "[[ro]]\n"
                        "path = ~/ro\n"
                        "readonly = True\n"
                        "color = '#aa0000'\n"
                        "[[private]]\n"
                        "path = ~/mine/priv/\n"
                        "color = \"#0000ff\"\n"
                        "[default]\n"
                        "default_calendar = private\n"
                        "print_new = path\n") +
                kKhalLocale);

  const ToolRun names = tool({"khal", "printcalendars"});
  ASSERT_EQ(names.status, 0) << names.out;
  std::vector<std::string> khalNames = lines(names.out);
  std::sort(khalNames.begin(), khalNames.end());

  // Calendar name and colour of each event, as khal lists them.
  const ToolRun list = tool({"khal", "--color", "list", "--format", "{calendar}|{calendar-color}|{title}", "2025-03-01", "1d"});
  ASSERT_EQ(list.status, 0) << list.out;
  std::map<std::string, std::string> khalColors;
  std::vector<std::string> khalEvents;
  for (const std::string& line : lines(list.out)) {
    const size_t bar = line.find('|'), bar2 = line.find('|', bar + 1);
    if (bar == std::string::npos || bar2 == std::string::npos) continue;  // a day heading
    const std::string name = line.substr(0, bar);
    // The escape is there only because of --color: khal leaves colours out when it writes to a
    // pipe.
    khalColors[name] = colorOfEscape(line.substr(bar + 1, bar2 - bar - 1));
    std::string title = line.substr(bar2 + 1);
    title = title.substr(0, title.find('\x1b'));
    khalEvents.push_back(name + ":" + title);
  }
  std::sort(khalEvents.begin(), khalEvents.end());

  const Json cals = calendars();
  std::vector<std::string> ours;
  std::string ourDefault;
  for (const Json& c : cals) {
    const std::string id = c["id"];
    ours.push_back(id);
    EXPECT_EQ(c["title"], id);
    SCOPED_TRACE(id);
    // A calendar khal listed no event for has an empty entry here and fails, so each one needs an
    // event on March 1.
    EXPECT_EQ(c["color"], khalColors[id]);
    if (c["isDefault"] == true) ourDefault = id;
    // khal's own word on writing: a new event there is refused for a read-only calendar.
    const ToolRun probe = tool({"khal", "new", "-a", id, "2025-03-05", "10:00", "11:00", "probe"});
    // The probe really writes to calendars that allow it, on March 5, outside the days events()
    // asks for.
    EXPECT_EQ(c["writable"].get<bool>(), probe.status == 0) << probe.out;
    EXPECT_EQ(c["subscribed"], false);
  }
  // khalNames is sorted and ours is not, so the helper's order is checked too: capitals before
  // small letters.
  EXPECT_EQ(ours, khalNames);
  EXPECT_EQ(ours, (std::vector<std::string>{"Werk", "home", "private", "ro"}));
  EXPECT_EQ(events(), khalEvents);
  EXPECT_EQ(khalEvents, (std::vector<std::string>{"Werk:Standup", "home:Dentist", "private:Private", "ro:Read only"}));

  // khal puts a new event without a calendar into its default; so does the helper.
  const ToolRun added = tool({"khal", "new", "2025-03-06", "10:00", "11:00", "where"});
  ASSERT_EQ(added.status, 0) << added.out;
  EXPECT_NE(added.out.find((home() / "mine/priv").string()), std::string::npos) << added.out;
  EXPECT_EQ(ourDefault, "private");
  // The account of a calendar outside the root: its parent folder.
  EXPECT_EQ(cals[0]["source"], "sync");
  // ~/mine has a displayname file, which wins over the folder name mine.
  EXPECT_EQ(cals[2]["source"], "Mine");
  // ~/ro lies directly in the home directory, so its parent is the temp directory itself.
  EXPECT_EQ(cals[3]["source"], home().filename().string());

  // A save from the helper lands in khal's folder, and khal sees it.
  Json saved = result({{"id", "s"},
                       {"cmd", "cal.save"},
                       {"title", "From the host"},
                       {"start", kMarch1 + 2 * kDay + 36'000'000},
                       {"end", kMarch1 + 2 * kDay + 39'600'000}});
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  // The save named no calendar, so it belongs in private. kMarch1 + 2 * kDay + 36,000,000 ms is
  // March 3 at 10:00, the day asked for here.
  const ToolRun after = tool({"khal", "list", "--format", "{calendar}|{title}", "2025-03-03", "1d"});
  EXPECT_NE(after.out.find("private|From the host"), std::string::npos) << after.out;
  const Json refused = helper().call({{"id", "r"}, {"cmd", "cal.save"}, {"calendarId", "ro"}, {"title", "No"},
                                      {"start", kMarch1}, {"end", kMarch1 + 3'600'000}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
}

// A python3 -m http.server on 127.0.0.1 serving one folder, stopped by its PID.
class FeedServer {
 public:
  explicit FeedServer(const fs::path& dir) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    // The server logs requests to standard error. Nobody reads the pipe after the constructor, so
    // only the greeting may go there.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Port 0 lets the system pick a free port, which the greeting then names; -u sends that line
    // at once instead of holding it in a buffer.
    std::vector<std::string> a = {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                  "--directory", dir.string(), "0"};
    std::vector<char*> args;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    // pid_ must not keep an undefined value after a failure, as the destructor signals it when
    // positive.
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    std::string text;
    pollfd p{pipeFds[0], POLLIN, 0};
    // The greeting can arrive in pieces, so read until its line end. Each wait lasts at most 5 s,
    // and a server that dies early ends the loop with n = 0.
    while (pid_ > 0 && text.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      char buffer[256];
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, n);
    }
    ::close(pipeFds[0]);
    const size_t at = text.find(" port ");
    // 6 is the length of " port "; atoi stops at the space after the digits. Without a greeting
    // port_ stays 0, which the test checks for.
    if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 6);
  }
  ~FeedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(VdirSettings, AWebcalFeedVdirsyncerSyncsIsAReadOnlySubscription) {
  TempDir served;
  writeFile(served.path() / "holidays.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//feed//feed//EN\r\n"
            "BEGIN:VEVENT\r\nUID:spring@feed\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;VALUE=DATE:20250302\r\n"
            "SUMMARY:Spring holiday\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  FeedServer server(served.path());
  ASSERT_GT(server.port(), 0);

  // Made beforehand, because vdirsyncer asks before it creates a missing folder and its input is
  // empty here.
  fs::create_directories(root() / "feeds" / "holidays");
  writeFile(root() / "acc/work/w.ics", vevent("w", "Work"));
  // The root's default names the feed: a subscription never becomes the default.
  writeFile(root() / "default", "feeds/holidays\n");
  // ~ is HOME, so the local storage is root()/feeds/holidays. collections = null pairs the two
  // storages directly, without a subfolder per collection.
  writeFile(home() / ".config/vdirsyncer/config",
            "[general]\n"
            "status_path = \"~/.vdirsyncer/status/\"\n"
            "\n"
            "[pair holidays]\n"
            "a = \"holidays_remote\"\n"
            "b = \"holidays_local\"\n"
            "collections = null\n"
            "\n"
            "[storage holidays_remote]\n"
            "type = \"http\"\n"
            "url = \"http://127.0.0.1:" + std::to_string(server.port()) + "/holidays.ics\"\n"
            "\n"
            "[storage holidays_local]\n"
            "type = \"filesystem\"\n"
            "path = \"~/data/calendars/feeds/holidays/\"\n"
            "fileext = \".ics\"\n");
  const ToolRun discover = tool({"vdirsyncer", "discover"});
  ASSERT_EQ(discover.status, 0) << discover.out;
  const ToolRun sync = tool({"vdirsyncer", "sync"});
  ASSERT_EQ(sync.status, 0) << sync.out;
  // vdirsyncer chooses the file name, so any .ics file counts. Checked here, a failed sync is not
  // mistaken for a fault of the helper.
  bool synced = false;
  for (const auto& entry : fs::directory_iterator(root() / "feeds" / "holidays"))
    synced = synced || entry.path().extension() == ".ics";
  ASSERT_TRUE(synced) << sync.out;

  EXPECT_EQ(calendars().dump(),
            R"([{"id":"acc/work","title":"work","color":"#59C3D9","source":"acc","writable":true,"subscribed":false,"isDefault":true},)"
            R"({"id":"feeds/holidays","title":"holidays","color":"#59C3D9","source":"feeds","writable":false,"subscribed":true,"isDefault":false}])");
  EXPECT_EQ(events(), (std::vector<std::string>{"acc/work:Work", "feeds/holidays:Spring holiday"}));
  const Json refused = helper().call({{"id", "r"}, {"cmd", "cal.save"}, {"calendarId", "feeds/holidays"},
                                      {"title", "Lost"}, {"start", kMarch1}, {"end", kMarch1 + 3'600'000}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"], "The calendar \"holidays\" is read-only.");
}

TEST_F(VdirSettings, BothLayoutsSideBySideAsKhalSeesThem) {
  writeFile(root() / "personal/p.ics", vevent("p", "Direct"));
  writeFile(root() / "personal/displayname", "Personal\n");
  writeFile(root() / "acc/displayname", "Account\n");
  writeFile(root() / "acc/work/w.ics", vevent("w", "Below"));
  helper().awaitEvent("ready");

  const Json cals = calendars();
  // personal has no account folder, so its source is the name of the root, calendars; with no
  // default file, acc/work is the default.
  EXPECT_EQ(cals.dump(),
            R"([{"id":"acc/work","title":"work","color":"#59C3D9","source":"Account","writable":true,"subscribed":false,"isDefault":true},)"
            R"({"id":"personal","title":"Personal","color":"#59C3D9","source":"calendars","writable":true,"subscribed":false,"isDefault":false}])");
  EXPECT_EQ(events(), (std::vector<std::string>{"acc/work:Below", "personal:Direct"}));

  // khal, pointed at the same two folders (its settings out of the helper's sight),
  // lists the same events.
  TempDir khalConfig;
  // The section names equal the helper's calendar ids, so khal's lines can be compared with
  // events() unchanged.
  writeFile(khalConfig.path() / "khal/config", "[calendars]\n[[personal]]\npath = " + (root() / "personal").string() +
                                                   "\n[[acc/work]]\npath = " + (root() / "acc/work").string() + "\n" +
                                                   kKhalLocale);
  std::vector<std::string> env = toolEnvironment(home());
  // Replaces the entry toolEnvironment() added; the text must match it exactly, or the old value
  // silently stays.
  std::replace(env.begin(), env.end(), "XDG_CONFIG_HOME=" + (home() / ".config").string(),
               "XDG_CONFIG_HOME=" + khalConfig.path().string());
  const ToolRun list = run({"khal", "list", "--format", "{calendar}:{title}", "2025-03-01", "1d"}, env);
  ASSERT_EQ(list.status, 0) << list.out;
  std::vector<std::string> khalEvents;
  // Lines with a comma and a space are taken for day headings, so no title here may contain them.
  for (const std::string& line : lines(list.out))
    if (line.find(':') != std::string::npos && line.find(", ") == std::string::npos) khalEvents.push_back(line);
  std::sort(khalEvents.begin(), khalEvents.end());
  EXPECT_EQ(events(), khalEvents);

  // A new file in the calendar right under the root is a change notice.
  helper().drain();
  // drain() has just cleared older notices, so the one awaited next belongs to this file. Waiting
  // for it also keeps events() from asking before the helper has noticed.
  writeFile(root() / "personal/q.ics", vevent("q", "Later"));
  EXPECT_TRUE(helper().awaitEvent("calendar-changed"));
  EXPECT_EQ(events(), (std::vector<std::string>{"acc/work:Below", "personal:Direct", "personal:Later"}));
}

}  // namespace
}  // namespace e2e

// Occurrence times against real khal (Debian's khal): a series khal itself writes,
// with the truncated VTIMEZONE it embeds, read by the built helper; and files the
// helper writes, read back by khal and by python3-icalendar.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;  // exit status; -1 when it did not exit by itself in time
  std::string out;
  std::string err;
};

// Runs a program (found on PATH) with the test's environment plus `env`, and collects
// what it writes. Gives up and kills it after a minute.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (std::string& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  Ran ran;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ran.err = "cannot start " + argv[0];
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (open == 0 && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

constexpr double kMinute = 60'000;

// Milliseconds of a UTC "YYYY-MM-DD HH:MM".
double utcMs(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M");
  return static_cast<double>(timegm(&tm)) * 1000;
}

// "YYYY-MM-DD HH:MM" (UTC) of milliseconds.
std::string utcText(double ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
  return buffer;
}

// One occurrence as both programs are asked to print it: "start end title", in UTC.
using Occurrences = std::multiset<std::string>;

// A khal user's home: a calendar under the store root that khal's own settings name,
// khal showing every time in UTC and taking new events in Europe/Berlin.
class KhalTimes : public ::testing::Test {
 protected:
  KhalTimes() {
    fs::create_directories(calendarDir());
    writeFile(home() / "config/khal/config",
              "[calendars]\n[[home]]\npath = " + calendarDir().string() +
                  "\n[locale]\nlocal_timezone = UTC\ndefault_timezone = Europe/Berlin\n"
                  "timeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                  "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
                  "[default]\ndefault_calendar = home\n");
  }

  fs::path home() const { return home_.path(); }
  fs::path calendarDir() const { return home() / "data/calendars/khal/home"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / "config").string()},
            {"XDG_DATA_HOME", (home() / "data").string()},
            {"TZ", "Europe/Berlin"},
            {"LANG", "C.UTF-8"}};
  }

  Ran khal(std::vector<std::string> args) {
    args.insert(args.begin(), "khal");
    return run(args, env());
  }

  // Every occurrence khal lists from `from` to `to` (dates, "YYYY-MM-DD"); fails the
  // test when khal warns about any file.
  Occurrences khalList(const std::string& from, const std::string& to) {
    const Ran ran = khal({"list", "--format", "{start} {end} {title}", from, to});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    Occurrences out;
    static const std::regex line(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d) (\d{4}-\d\d-\d\d \d\d:\d\d) (.*)$)");
    std::istringstream in(ran.out);
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (std::regex_match(text, m, line)) out.insert(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    return out;
  }

  Helper& helper() {
    if (!helper_) {
      Helper::Options options;
      options.home = home();
      options.env = env();
      helper_ = std::make_unique<Helper>(options);
    }
    return *helper_;
  }

  Json call(const Json& request) {
    Json answer = helper().call(request);
    EXPECT_EQ(answer["ok"], true) << request.dump() << " -> " << answer.dump();
    return answer["result"];
  }

  Json events(const std::string& from, const std::string& to) {
    return call({{"id", "q"}, {"cmd", "cal.events"}, {"from", utcMs(from + " 00:00")}, {"to", utcMs(to + " 00:00")}});
  }

  // The helper's occurrences in the same form as khalList's.
  Occurrences helperList(const std::string& from, const std::string& to) {
    Occurrences out;
    for (const Json& e : events(from, to))
      out.insert(utcText(e["start"]) + " " + utcText(e["end"]) + " " + e["title"].get<std::string>());
    return out;
  }

  // khal's own weekly series over two years, four daylight-saving changes: Mondays
  // 10:00-11:00 Berlin from 2026-01-05 to 2027-12-27.
  void khalMakesTheSeries() {
    const Ran made = khal({"new", "-a", "home", "-r", "weekly", "-u", "2027-12-28", "2026-01-05", "10:00", "11:00",
                           "Weekly sync"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(calendarDir())) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    series_ = text.str();
    // The case at hand: a definition of only the changes around the first occurrence.
    const size_t zone = series_.find("BEGIN:VTIMEZONE");
    ASSERT_NE(zone, std::string::npos) << series_;
    const std::string definition = series_.substr(zone, series_.find("END:VTIMEZONE") - zone);
    EXPECT_EQ(definition.find("RRULE"), std::string::npos) << definition;
    EXPECT_NE(series_.find("DTSTART;TZID=Europe/Berlin"), std::string::npos) << series_;
  }

  TempDir home_;
  std::string series_;
  std::unique_ptr<Helper> helper_;  // after home_: stops before its store goes
};

TEST_F(KhalTimes, KhalsOwnSeriesShowsAtKhalsTimesAfterEveryDaylightSavingChange) {
  khalMakesTheSeries();
  // Days after the second and the fourth change, and around them.
  struct Day {
    const char* date;
    const char* next;
    const char* start;  // UTC
  } days[] = {
      {"2026-01-05", "2026-01-06", "2026-01-05 09:00"}, {"2026-07-06", "2026-07-07", "2026-07-06 08:00"},
      {"2026-11-02", "2026-11-03", "2026-11-02 09:00"}, {"2027-07-05", "2027-07-06", "2027-07-05 08:00"},
      {"2027-11-01", "2027-11-02", "2027-11-01 09:00"}, {"2027-12-27", "2027-12-28", "2027-12-27 09:00"},
  };
  for (const Day& day : days) {
    const Occurrences khalSays = khalList(day.date, day.date);
    EXPECT_EQ(khalSays, Occurrences{std::string(day.start) + " " + utcText(utcMs(day.start) + 60 * kMinute) +
                                    " Weekly sync"})
        << day.date;
    EXPECT_EQ(helperList(day.date, day.next), khalSays) << day.date;
  }
  // And every one of the 104 occurrences.
  const Occurrences all = khalList("2026-01-01", "2028-01-01");
  EXPECT_EQ(all.size(), 104u);
  EXPECT_EQ(helperList("2026-01-01", "2028-01-01"), all);
}

TEST_F(KhalTimes, FilesTheHelperWritesAreReadAlikeByKhalAndPythonIcalendar) {
  khalMakesTheSeries();
  // A feed's event without a UID.
  writeFile(calendarDir() / "feed talk.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//feed//EN\r\nBEGIN:VEVENT\r\nDTSTAMP:20260101T000000Z\r\n"
            "DTSTART:20260310T170000Z\r\nDTEND:20260310T180000Z\r\nSUMMARY:Talk\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

  // One occurrence moved by an hour; the series split in June with a new title.
  auto occurrenceOn = [&](const std::string& date, const std::string& next) {
    for (const Json& e : events(date, next))
      if (e["title"] == "Weekly sync") return e;
    ADD_FAILURE() << "no occurrence on " << date;
    return Json();
  };
  const Json february = occurrenceOn("2026-02-02", "2026-02-03");
  call({{"id", february["id"]}, {"cmd", "cal.save"}, {"occurrence", february["occurrence"]}, {"title", "Moved sync"},
        {"start", february["start"].get<double>() + 60 * kMinute},
        {"end", february["end"].get<double>() + 60 * kMinute}});
  const Json june = occurrenceOn("2026-06-01", "2026-06-02");
  const Json split = call({{"id", june["id"]}, {"cmd", "cal.save"}, {"occurrence", june["occurrence"]},
                           {"span", "future"}, {"title", "Weekly sync, new room"}});
  EXPECT_NE(split["id"], june["id"]);

  // The feed's event, saved, gets a UID and the identifier that goes with it.
  Json talk;
  for (const Json& e : events("2026-03-10", "2026-03-11"))
    if (e["title"] == "Talk") talk = e;
  ASSERT_TRUE(talk.is_object());
  EXPECT_EQ(talk["externalId"], "");
  const Json saved = call({{"id", talk["id"]}, {"cmd", "cal.save"}, {"location", "Hall B"}});
  EXPECT_NE(saved["id"], talk["id"]);
  // And a new event, in the helper's own writing.
  call({{"id", "new"}, {"cmd", "cal.save"}, {"title", "Planning"}, {"start", utcMs("2026-10-26 14:00")},
        {"end", utcMs("2026-10-26 15:30")}});

  const Occurrences khalSays = khalList("2026-01-01", "2028-01-01");
  EXPECT_EQ(khalSays.size(), 104u + 2u);
  EXPECT_EQ(helperList("2026-01-01", "2028-01-01"), khalSays);
  for (const char* expected : {"2026-02-02 10:00 2026-02-02 11:00 Moved sync",
                               "2026-06-01 08:00 2026-06-01 09:00 Weekly sync, new room",
                               "2027-11-01 09:00 2027-11-01 10:00 Weekly sync, new room",
                               "2026-03-10 17:00 2026-03-10 18:00 Talk",
                               "2026-10-26 14:00 2026-10-26 15:30 Planning"})
    EXPECT_EQ(khalSays.count(expected), 1u) << expected;

  // python3-icalendar reads every file, and every event in them has a UID.
  std::vector<std::string> args = {
      "/usr/bin/python3", "-c",  // Debian's, which python3-icalendar serves
      "import sys, icalendar\n"
      "for name in sys.argv[1:]:\n"
      "    calendar = icalendar.Calendar.from_ical(open(name, 'rb').read())\n"
      "    for event in calendar.walk('VEVENT'):\n"
      "        print(bool(event.get('UID')), event.get('SUMMARY'))\n"};
  for (const auto& entry : fs::directory_iterator(calendarDir())) args.push_back(entry.path().string());
  const Ran python = run(args, env());
  ASSERT_EQ(python.status, 0) << python.err;
  std::istringstream lines(python.out);
  std::multiset<std::string> read;
  for (std::string line; std::getline(lines, line);) read.insert(line);
  EXPECT_EQ(read, (std::multiset<std::string>{"True Weekly sync", "True Moved sync", "True Weekly sync, new room",
                                              "True Talk", "True Planning"}))
      << python.out;
}

}  // namespace
}  // namespace e2e

// Saves that change two files, with the helper killed at each of their file
// operations (strace injects SIGKILL at the Nth call of one system call). After the
// next start every event must be in its old state or its new one, and no temporary
// file may be left.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/harness.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr double kHour = 3600e3;
constexpr double kWeek = 7 * 24 * kHour;
constexpr double kMonday = 1740996000e3;  // 2025-03-03T10:00:00Z

// Every call that creates, writes, flushes, renames or removes a file.
const char* const kFileCalls[] = {"openat", "write", "fsync", "rename", "renameat2", "unlink", "link"};

std::string ics(const std::string& uid, const std::string& summary, const std::string& extra) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250303T100000Z\r\nDTEND:20250303T110000Z\r\nSUMMARY:" +
         summary + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

void makeStore(const fs::path& home) {
  const fs::path root = home / "data" / "calendars";
  writeFile(root / "acc" / "work" / "weekly.ics", ics("weekly", "Standup", "RRULE:FREQ=WEEKLY;COUNT=6\r\n"));
  writeFile(root / "acc" / "work" / "dentist.ics", ics("dentist", "Dentist", ""));
  fs::create_directories(root / "acc" / "home");
}

// The store as the host sees it: every occurrence, by calendar, title and times.
std::multiset<std::string> stateOf(Helper& helper) {
  const Json reply = helper.call({{"id", "state"}, {"cmd", "cal.events"}, {"from", kMonday - kWeek},
                                  {"to", kMonday + 10 * kWeek}},
                                 20000ms);
  std::multiset<std::string> state;
  if (!reply.is_object() || !reply.value("ok", false)) {
    ADD_FAILURE() << "no state: " << reply.dump();
    return state;
  }
  for (const Json& e : reply["result"]) {
    std::ostringstream line;
    line << e["calendar"].get<std::string>() << " " << e["title"].get<std::string>() << " "
         << e["start"].get<double>() << "-" << e["end"].get<double>();
    state.insert(line.str());
  }
  return state;
}

// Waits until the helper has loaded its audio module (which it does after "ready",
// opening files), so that the counting starts with the helper idle.
bool settled(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    if (text.str().find("tolve-audio") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> leftovers(const fs::path& home) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(home / "data" / "calendars"))
    if (entry.path().filename().string().starts_with(".tolve-")) found.push_back(entry.path().string());
  return found;
}

// strace attached to a running helper, killing it at the `n`th call of `call`.
class Injector {
 public:
  Injector(pid_t helper, const std::string& call, int n, const fs::path& log) : log_(log) {
    std::vector<std::string> args = {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + call,
                                     "-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n),
                                     "-p", std::to_string(helper)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawnp(&pid_, "strace", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Injector() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // detaches from a helper that lives on
    ::waitpid(pid_, nullptr, 0);
  }
  // Waits until every thread of the helper is traced.
  bool attached() {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::ifstream in(log_);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("attached") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

Helper::Options in(const fs::path& home) {
  Helper::Options options;
  options.home = home;
  return options;
}

struct Save {
  const char* name;
  Json request;
};

TEST(Crash, MultiFileSavesKilledAtEveryFileOperationLeaveOldOrNew) {
  const std::vector<Save> saves = {
      {"later occurrences split into a new series",
       {{"id", "acc/work/weekly"}, {"cmd", "cal.save"}, {"occurrence", kMonday + 3 * kWeek}, {"span", "future"},
        {"title", "Later"}}},
      {"an event moved to another calendar",
       {{"id", "acc/work/dentist"}, {"cmd", "cal.save"}, {"calendarId", "acc/home"}, {"title", "Moved"}}},
      {"one occurrence moved to another calendar",
       {{"id", "acc/work/weekly"}, {"cmd", "cal.save"}, {"occurrence", kMonday + 2 * kWeek}, {"span", "this"},
        {"calendarId", "acc/home"}, {"title", "Alone"}}},
  };
  TempDir scratch;
  for (const Save& save : saves) {
    const fs::path pristine = scratch.path() / "pristine";
    fs::remove_all(pristine);
    makeStore(pristine);
    std::multiset<std::string> before, after;
    {
      Helper helper(in(pristine));
      before = stateOf(helper);
    }
    {
      const fs::path home = scratch.path() / "clean";
      fs::remove_all(home);
      fs::copy(pristine, home, fs::copy_options::recursive);
      Helper helper(in(home));
      stateOf(helper);
      const Json reply = helper.call(save.request, 20000ms);
      ASSERT_TRUE(reply.value("ok", false)) << save.name << ": " << reply.dump();
      after = stateOf(helper);
    }
    ASSERT_NE(before, after) << save.name;

    int total = 0;
    for (const char* call : kFileCalls) {
      int kills = 0;
      for (int n = 1;; ++n) {
        ASSERT_LT(n, 200) << save.name << ": " << call << " never let the save finish";
        const std::string where = std::string(save.name) + ", killed at " + call + " #" + std::to_string(n);
        const fs::path home = scratch.path() / "run";
        fs::remove_all(home);
        fs::copy(pristine, home, fs::copy_options::recursive);
        bool finished = false;
        {
          Helper helper(in(home));
          stateOf(helper);  // the index is built before the counting starts
          ASSERT_TRUE(settled(helper.pid())) << where;
          Injector injector(helper.pid(), call, n, scratch.path() / "strace.log");
          ASSERT_TRUE(injector.attached()) << where;
          // On a busy machine the Nth call may come from the helper's own background
          // work before the request is even read: a kill before the save, as good as any.
          finished = helper.offer(save.request) &&
                     helper.awaitReply(save.request["id"], 5000ms).has_value() && helper.running();
          if (!finished) {
            helper.waitExit(5000ms);
            ++kills;
          }
        }
        Helper restarted(in(home));
        const std::multiset<std::string> state = stateOf(restarted);
        EXPECT_TRUE(state == before || state == after) << where;
        EXPECT_EQ(leftovers(home), std::vector<std::string>{}) << where;
        if (finished) {
          EXPECT_EQ(state, after) << where;
          break;
        }
      }
      total += kills;
    }
    EXPECT_GT(total, 10) << save.name << ": hardly any file operation to kill at";
  }
}

}  // namespace
}  // namespace e2e

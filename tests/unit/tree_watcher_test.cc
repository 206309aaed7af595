/*
 * Runs a real TreeWatcher on a temporary directory tree and checks which paths it reports, how
 * changes are grouped into callbacks, and that it follows directories that appear, move or vanish.
 * The fixture builds the tree, `watch` starts the watcher and waits until it is ready, and the
 * test then changes files and waits on `Calls`. Callbacks arrive on another thread, so that class
 * guards its list with a lock. Between steps a test lets late callbacks settle and clears the
 * list, so that an old report cannot satisfy a new wait.
 */
#include "platform/vdir/files/tree_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine, short enough that a broken watcher fails quickly.
constexpr auto kArrival = 3s;
// A split burst would show as a second callback about 100 ms after the first.
constexpr auto kSettle = 250ms;

// The stream is a temporary, so the file is closed by the end of the statement. An existing file
// is truncated and rewritten in place, not replaced.
void writeFile(const fs::path& path, const std::string& text = "BEGIN:VCALENDAR\r\n") {
  std::ofstream(path, std::ios::binary) << text;
}

// Listing the directory opens a descriptor that is counted too. It is there in every call, so
// comparing two results cancels it out.
size_t openDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// Collects the watcher's callbacks; the watcher thread appends, the test waits.
class Calls {
 public:
  // The returned function keeps a pointer to this object, which must therefore outlive the watcher
  // that calls it.
  std::function<void(const std::vector<fs::path>&)> sink() {
    return [this](const std::vector<fs::path>& paths) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back(paths);
      }
      arrived_.notify_all();
    };
  }

  // Waits until some callback named `path`; false after kArrival.
  bool waitFor(const fs::path& path) {
    // Looks through everything since the last `clear`, so a callback that came before the wait
    // began counts too and none is missed in between.
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, kArrival, [&] {
      return std::any_of(calls_.begin(), calls_.end(), [&](const auto& paths) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
      });
    });
  }

  // The calls so far, after giving a stray second callback time to arrive.
  std::vector<std::vector<fs::path>> settled() {
    // Sleeps before taking the lock; holding it meanwhile would block the very callback this waits
    // for.
    std::this_thread::sleep_for(kSettle);
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::vector<fs::path>> calls_;  // guarded by lock_
};

// A store-shaped tree: <tmp>/calendars/acct/cal, plus room outside it.
class TreeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in the string itself, so it needs a writable copy, and the path
    // is read from that copy afterwards.
    std::string pattern = (fs::temp_directory_path() / "tree_watcher_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    root_ = tmp_ / "calendars";
    account_ = root_ / "acct";
    calendar_ = account_ / "cal";
    outside_ = tmp_ / "outside";
    fs::create_directories(calendar_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    // The watcher goes first so that it does not report the deletion of the tree. The mode is put
    // back before deleting because one case makes the calendar directory unwritable, which would
    // keep its files from being removed.
    watcher_.reset();
    ::chmod(calendar_.c_str(), 0755);
    fs::remove_all(tmp_);
  }

  // Depth 2 reaches from the root through the account to the calendar. Waiting for readiness
  // matters: a change made earlier could go unreported or be mixed up with the start.
  void watch() {
    watcher_ = std::make_unique<TreeWatcher>(root_, 2, calls_.sink());
    ASSERT_TRUE(watcher_->waitUntilWatching(kArrival));
  }

  fs::path tmp_, root_, account_, calendar_, outside_;
  Calls calls_;
  // Declared after `calls_` and so destroyed before it, since the watcher's callback points into
  // it.
  std::unique_ptr<TreeWatcher> watcher_;
};

// One row: `before` prepares files while nothing is watching, `change` is the single act that has
// to be reported.
struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& calendar, const fs::path& outside)> before;
  std::function<void(const fs::path& calendar, const fs::path& outside)> change;
  fs::path reported;  // relative to the calendar directory
};

TEST_F(TreeWatcherTest, EveryKindOfChangeGivesOneCallbackNamingThePath) {
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const auto existing = [](const fs::path& cal, const fs::path&) { writeFile(cal / "a.ics"); };
  const std::vector<ChangeCase> cases = {
      {"new file", nothing, [](auto& cal, auto&) { writeFile(cal / "a.ics"); }, "a.ics"},
      {"in-place rewrite", existing,
       [](auto& cal, auto&) { writeFile(cal / "a.ics", "changed"); }, "a.ics"},
      {"atomic save", existing,
       [](auto& cal, auto&) {
         // Two steps on two names, yet the table expects a single callback for them.
         writeFile(cal / ".a.ics.tmp", "new");
         fs::rename(cal / ".a.ics.tmp", cal / "a.ics");
       },
       "a.ics"},
      {"hard link by a sync tool",
       [](auto&, auto& out) { writeFile(out / "staged.ics"); },
       [](auto& cal, auto& out) { fs::create_hard_link(out / "staged.ics", cal / "a.ics"); },
       "a.ics"},
      {"rename from outside", [](auto&, auto& out) { writeFile(out / "staged.ics"); },
       [](auto& cal, auto& out) { fs::rename(out / "staged.ics", cal / "a.ics"); }, "a.ics"},
      {"removal", existing, [](auto& cal, auto&) { fs::remove(cal / "a.ics"); }, "a.ics"},
      {"move away", existing,
       [](auto& cal, auto& out) { fs::rename(cal / "a.ics", out / "a.ics"); }, "a.ics"},
      {"readonly marker", nothing, [](auto& cal, auto&) { writeFile(cal / "readonly", ""); },
       "readonly"},
      {"chmod of a file", existing,
       [](auto& cal, auto&) { ::chmod((cal / "a.ics").c_str(), 0444); }, "a.ics"},
      {"chmod of the calendar", nothing,
       [](auto& cal, auto&) { ::chmod(cal.c_str(), 0555); }, ""},
      {"account metadata", nothing,
       [](auto& cal, auto&) { writeFile(cal.parent_path() / "displayname", "Work"); },
       "../displayname"},
      {"default file at the root", nothing,
       [](auto& cal, auto&) { writeFile(cal.parent_path().parent_path() / "default", "x"); },
       "../../default"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest sets the fixture up once per test, not per row, so each row rebuilds it by hand
    // and starts with a new tree and no watcher.
    TearDown();
    SetUp();
    c.before(calendar_, outside_);
    watch();
    c.change(calendar_, outside_);
    // An empty `reported` stands for the calendar directory itself. Joining it leaves a trailing
    // slash, hence a path without a filename, and the parent path then drops the slash.
    // "../displayname" normalizes to the file in the account directory.
    const fs::path expected = (calendar_ / c.reported).lexically_normal();
    const fs::path path = expected.has_filename() ? expected : expected.parent_path();
    EXPECT_TRUE(calls_.waitFor(path));
    EXPECT_EQ(calls_.settled().size(), 1u);
    calls_.clear();
  }
}

// A file written right after its directory may arrive before the directory is watched, so the
// watcher has to report what it finds inside as well. The second file then shows that the watch
// itself is in place.
TEST_F(TreeWatcherTest, NewCalendarIsReportedWithItsFilesAndWatched) {
  watch();
  const fs::path fresh = account_ / "new";
  fs::create_directory(fresh);
  writeFile(fresh / "first.ics");  // may land before the watch does
  EXPECT_TRUE(calls_.waitFor(fresh));
  EXPECT_TRUE(calls_.waitFor(fresh / "first.ics"));

  calls_.settled();
  calls_.clear();
  writeFile(fresh / "second.ics");
  EXPECT_TRUE(calls_.waitFor(fresh / "second.ics"));
}

// The whole subtree arrives in one rename, so no separate creation of "cal2" or "x.ics" takes
// place under the root; both levels have to be discovered from the moved directory.
TEST_F(TreeWatcherTest, AccountMovedInBySyncToolIsReportedAndWatched) {
  watch();
  const fs::path staged = outside_ / "acct2";
  fs::create_directories(staged / "cal2");
  writeFile(staged / "cal2" / "x.ics");
  fs::rename(staged, root_ / "acct2");
  EXPECT_TRUE(calls_.waitFor(root_ / "acct2"));
  EXPECT_TRUE(calls_.waitFor(root_ / "acct2" / "cal2" / "x.ics"));

  calls_.settled();
  calls_.clear();
  writeFile(root_ / "acct2" / "cal2" / "y.ics");
  EXPECT_TRUE(calls_.waitFor(root_ / "acct2" / "cal2" / "y.ics"));
}

// A renamed directory is still the same directory, so a watcher that held on to its old path would
// report new files under the former name. The final loop rules that out.
TEST_F(TreeWatcherTest, RenamedCalendarIsReportedUnderItsNewName) {
  watch();
  fs::rename(calendar_, account_ / "renamed");
  EXPECT_TRUE(calls_.waitFor(calendar_));
  EXPECT_TRUE(calls_.waitFor(account_ / "renamed"));

  calls_.settled();
  calls_.clear();
  writeFile(account_ / "renamed" / "a.ics");
  EXPECT_TRUE(calls_.waitFor(account_ / "renamed" / "a.ics"));
  for (const auto& paths : calls_.settled()) {
    EXPECT_EQ(std::count(paths.begin(), paths.end(), calendar_ / "a.ics"), 0);
  }
}

TEST_F(TreeWatcherTest, RootCreatedLaterIsPickedUp) {
  fs::remove_all(root_);
  // Set before `watch`, which reads `root_` when it creates the watcher.
  root_ = tmp_ / "data" / "calendars";  // its parent is missing too
  calendar_ = root_ / "acct" / "cal";
  watch();

  fs::create_directories(calendar_);
  writeFile(calendar_ / "a.ics");
  EXPECT_TRUE(calls_.waitFor(root_));
  EXPECT_TRUE(calls_.waitFor(calendar_ / "a.ics"));

  calls_.settled();
  calls_.clear();
  writeFile(calendar_ / "b.ics");
  EXPECT_TRUE(calls_.waitFor(calendar_ / "b.ics"));
}

TEST_F(TreeWatcherTest, RootRemovedAndRecreatedIsWatchedAgain) {
  watch();
  fs::remove_all(root_);
  // Waiting for the removal before building the tree again keeps the two from merging into one
  // burst.
  EXPECT_TRUE(calls_.waitFor(root_));

  calls_.settled();
  calls_.clear();
  fs::create_directories(calendar_);
  writeFile(calendar_ / "a.ics");
  EXPECT_TRUE(calls_.waitFor(calendar_ / "a.ics"));

  calls_.settled();
  calls_.clear();
  writeFile(calendar_ / "b.ics");
  EXPECT_TRUE(calls_.waitFor(calendar_ / "b.ics"));
}

TEST_F(TreeWatcherTest, OverlappingTreesEachKeepTheirWatches) {
  // The calendar is watched by the root's tree and by a tree of its own; the outside
  // folder's tree waits for a missing folder through `outside_`, which the root's
  // tree does not cover. Dropping one tree must not silence a shared directory.
  const fs::path missing = outside_ / "later";
  watcher_ = std::make_unique<TreeWatcher>(
      std::vector<WatchedTree>{{root_, 2}, {calendar_, 0}, {missing, 0}, {account_, 0}}, calls_.sink());
  ASSERT_TRUE(watcher_->waitUntilWatching(kArrival));
  writeFile(calendar_ / "a.ics");
  EXPECT_TRUE(calls_.waitFor(calendar_ / "a.ics"));
  // The calendar lies in two watched trees, but one write must still give one callback.
  EXPECT_EQ(calls_.settled().size(), 1u);

  fs::create_directories(missing);
  writeFile(missing / "b.ics");
  EXPECT_TRUE(calls_.waitFor(missing / "b.ics"));
  calls_.settled();
  calls_.clear();

  // The list replaces the earlier one, so the calendar's and the account's own trees end here.
  // Both directories remain covered by the root's tree, and the two writes below check that each
  // is still heard.
  watcher_->watch({{root_, 2}, {missing, 0}});
  std::this_thread::sleep_for(kSettle);
  calls_.clear();
  writeFile(calendar_ / "c.ics");
  EXPECT_TRUE(calls_.waitFor(calendar_ / "c.ics"));
  writeFile(account_ / "displayname", "x");
  EXPECT_TRUE(calls_.waitFor(account_ / "displayname"));
}

TEST_F(TreeWatcherTest, TreesAddedLaterAreReportedWholeAndWatched) {
  watch();
  const fs::path other = outside_ / "cals";
  fs::create_directories(other);
  writeFile(other / "before.ics");  // there before the tree is: reported once watched
  watcher_->watch({{root_, 2}, {other, 0}});
  EXPECT_TRUE(calls_.waitFor(other / "before.ics"));
  calls_.settled();
  calls_.clear();
  writeFile(other / "after.ics");
  EXPECT_TRUE(calls_.waitFor(other / "after.ics"));

  // A tree no longer wanted goes quiet.
  watcher_->watch({{other, 0}});
  // Changing the list takes effect on the watcher's side and may bring reports of its own; this
  // lets them pass before the list is cleared.
  std::this_thread::sleep_for(kSettle);
  calls_.clear();
  // Written before the watched file, so by the time that one is reported, and settled, a report of
  // this one would have shown up too.
  writeFile(calendar_ / "unwatched.ics");
  writeFile(other / "watched.ics");
  EXPECT_TRUE(calls_.waitFor(other / "watched.ics"));
  for (const auto& paths : calls_.settled())
    EXPECT_EQ(std::count(paths.begin(), paths.end(), calendar_ / "unwatched.ics"), 0);
}

TEST_F(TreeWatcherTest, EndlessStreamOfChangesStillNotifies) {
  watch();
  // Changes every 20 ms never leave 100 ms of quiet; the delay cap must cut in.
  const auto deadline = std::chrono::steady_clock::now() + kArrival;
  // Ends at the first callback, or after kArrival if none comes.
  for (int i = 0; calls_.count() == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    writeFile(calendar_ / "busy.ics", std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(calls_.count(), 1u);
}

TEST_F(TreeWatcherTest, DestructionStopsPromptlyAndReleasesDescriptors) {
  // Taken before the watcher exists, so equality after the reset means that everything it opened
  // was closed again.
  const size_t before = openDescriptors();
  watch();
  writeFile(calendar_ / "a.ics");  // a burst still pending at destruction
  watcher_.reset();
  // Whether the pending burst was delivered or dropped is left open; the test only requires that
  // the number stays the same from here on.
  const size_t atStop = calls_.count();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(calls_.settled().size(), atStop);  // no callback after the destructor
}

}  // namespace
}  // namespace tolve

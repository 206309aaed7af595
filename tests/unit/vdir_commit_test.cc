// Writes that meet outside programs: change sets that land whole or not at all,
// edits that race another writer, files behind symbolic links, leftovers of a kill.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/vdir/files/atomic_file.h"
#include "unit/vdir_fixture.h"

using namespace vdirtest;
using tolve::Event;
using tolve::Span;
using tolve::VdirStore;
using tolve::vdir::commitChanges;
using tolve::vdir::FileChange;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Writes a file the way khal and vdirsyncer do: a temporary file renamed over it.
void replaceLikeASyncTool(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".sync-tmp";
  std::ofstream(temporary, std::ios::binary) << text;
  fs::rename(temporary, path);
}

TEST(VdirCommit, AConflictAnywhereLeavesEveryFileAsItWas) {
  struct Case {
    const char* name;
    // Files before; the change set; what an outside program does just before it lands.
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<FileChange> changes;
    std::pair<std::string, std::optional<std::string>> outside;
  };
  Tree tree;
  tree.calendar("a/c");
  tree.calendar("b/d");
  auto at = [&](const std::string& relative) { return tree.root() / relative; };
  const std::vector<Case> cases = {
      {"replacing a file that changed", {{"a/c/e.ics", "old"}}, {{at("a/c/e.ics"), "new", "old"}}, {"a/c/e.ics", "edit"}},
      {"replacing a file that is gone", {{"a/c/e.ics", "old"}}, {{at("a/c/e.ics"), "new", "old"}}, {"a/c/e.ics", std::nullopt}},
      {"removing a file that changed", {{"a/c/e.ics", "old"}}, {{at("a/c/e.ics"), std::nullopt, "old"}}, {"a/c/e.ics", "edit"}},
      {"creating a name just taken", {}, {{at("b/d/n.ics"), "new", std::nullopt}}, {"b/d/n.ics", "theirs"}},
      {"a move whose new name was taken",
       {{"a/c/e.ics", "old"}},
       {{at("a/c/e.ics"), std::nullopt, "old"}, {at("b/d/n.ics"), "new", std::nullopt}},
       {"b/d/n.ics", "theirs"}},
      {"a split whose old file changed",
       {{"a/c/e.ics", "old"}},
       {{at("b/d/n.ics"), "new series", std::nullopt}, {at("a/c/e.ics"), "ended", "old"}},
       {"a/c/e.ics", "edit"}},
      {"a split whose new name was taken",
       {{"a/c/e.ics", "old"}},
       {{at("a/c/e.ics"), "ended", "old"}, {at("b/d/n.ics"), "new series", std::nullopt}},
       {"b/d/n.ics", "theirs"}},
  };
  for (const Case& c : cases) {
    for (const auto& dir : {"a/c", "b/d"})
      for (const auto& e : fs::directory_iterator(tree.dir(dir))) fs::remove(e.path());
    for (const auto& [file, text] : c.before) tree.write(file, text);
    const auto& [file, text] = c.outside;
    if (text) replaceLikeASyncTool(at(file), *text);
    else fs::remove(at(file));

    const auto failure = commitChanges(tree.root(), c.changes);
    ASSERT_TRUE(failure) << c.name;
    EXPECT_TRUE(failure->is(tolve::ErrorKind::conflict)) << c.name;
    std::map<std::string, std::string> expected;
    for (const auto& [f, t] : c.before) expected[f] = t;
    if (text) expected[file] = *text;
    else expected.erase(file);
    std::map<std::string, std::string> found;
    for (const auto& dir : {"a/c", "b/d"})
      for (const auto& e : fs::directory_iterator(tree.dir(dir)))
        found[std::string(dir) + "/" + e.path().filename().string()] = tree.read(fs::relative(e.path(), tree.root()));
    EXPECT_EQ(found, expected) << c.name;
    EXPECT_TRUE(tree.entries(".").size() == 2) << c.name << ": a journal was left in the root";
  }
}

const std::string kEvent = vevent("e", {"DTSTART:20250303T100000Z", "DTEND:20250303T110000Z", "SUMMARY:Review",
                                        "X-COUNTER:0"});

// An outside program that edits the event's file again and again, as khal or a
// sync would: it reads the file, changes its own counter and writes it back. Each
// time it checks that its previous edit is still there; a save that wrote over an
// edit it had not seen would take the counter back for good. (For an instant while a
// save finds such an edit, the file shows the save's contents before the edit is put
// back, so the check looks twice.)
TEST(VdirCommit, ASaveNeverUndoesAnOutsideEditItHasNotSeen) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "e.ics", kEvent);
  const fs::path path = tree.dir("a/c") / "e.ics";
  VdirStore store(tree.root());
  ASSERT_TRUE(store.eventWithIdentifier("a/c/e"));

  std::atomic<bool> stop = false;
  std::atomic<int> lost = 0;
  std::atomic<int> edits = 0;
  std::thread outside([&] {
    for (int counter = 0; !stop; ++counter) {
      std::string text = tree.read("a/c/e.ics");
      const std::string mine = "X-COUNTER:" + std::to_string(counter);
      size_t found = text.find(mine + "\r\n");
      if (found == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = tree.read("a/c/e.ics");
        found = text.find(mine + "\r\n");
      }
      if (found == std::string::npos) {
        ++lost;
        return;
      }
      std::string edited = text;
      edited.replace(found, mine.size(), "X-COUNTER:" + std::to_string(counter + 1));
      replaceLikeASyncTool(path, edited);
      ++edits;
      // Bursts of edits a few hundred microseconds apart, each followed by a breath in
      // which a slow save (under a sanitizer, beside other tests) can still land.
      if (counter % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      else std::this_thread::sleep_for(std::chrono::microseconds(50 + counter % 7 * 40));
    }
  });
  int saved = 0;
  for (int round = 0; round < 60 && !lost; ++round) {
    std::optional<Event> e = store.eventWithIdentifier("a/c/e");
    ASSERT_TRUE(e);
    e->title = "Round " + std::to_string(round);
    if (!store.saveEvent(*e, Span::thisEvent)) ++saved;
  }
  stop = true;
  outside.join();
  EXPECT_EQ(lost, 0) << "a save wrote over an outside edit; " << edits << " edits, " << saved << " saves";
  EXPECT_GT(saved, 0);
  EXPECT_GT(edits, 0);
  for (const std::string& name : tree.entries("a/c")) EXPECT_FALSE(name.starts_with(".tolve-")) << name;
}

TEST(VdirCommit, AnOutsideEditMadeBeforeTheSaveIsKeptUnderTheChange) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.ics("a/c", "e.ics", kEvent);
  VdirStore store(tree.root());
  std::optional<Event> e = store.eventWithIdentifier("a/c/e");
  ASSERT_TRUE(e);
  // Edited behind the store's back, before the store has looked again.
  std::string text = tree.read("a/c/e.ics");
  text.replace(text.find("X-COUNTER:0"), 11, "LOCATION:Room 7");
  replaceLikeASyncTool(tree.dir("a/c") / "e.ics", text);
  e->title = "Changed";
  ASSERT_EQ(store.saveEvent(*e, Span::thisEvent), std::nullopt);
  EXPECT_TRUE(contains(tree.read("a/c/e.ics"), "LOCATION:Room 7"));
  EXPECT_TRUE(contains(tree.read("a/c/e.ics"), "SUMMARY:Changed"));
}

// A user who links an event's file into a calendar (kept in a dotfiles folder, or
// shown in two calendars) expects an edit to reach the file, and the link to stay.
TEST(VdirCommit, AnEventBehindASymbolicLinkIsEditedInTheFileItNames) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  const fs::path elsewhere = tree.root().parent_path() / "kept";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "e.ics", std::ios::binary) << Tree::wrap(kEvent);
  fs::create_symlink("../../../kept/e.ics", tree.dir("a/c") / "e.ics");
  VdirStore store(tree.root());

  std::optional<Event> e = store.eventWithIdentifier("a/c/e");
  ASSERT_TRUE(e);
  e->title = "Through the link";
  ASSERT_EQ(store.saveEvent(*e, Span::thisEvent), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(tree.dir("a/c") / "e.ics"));
  EXPECT_TRUE(contains(tree.read("a/c/e.ics"), "SUMMARY:Through the link"));
  EXPECT_EQ(std::vector<std::string>{"e.ics"}, [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(elsewhere)) names.push_back(entry.path().filename());
    return names;
  }());

  // Removing the event removes the link, as rm would; the file it named stays.
  ASSERT_EQ(store.removeEvent(*store.eventWithIdentifier("a/c/e"), Span::thisEvent), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.dir("a/c") / "e.ics")));
  EXPECT_TRUE(fs::exists(elsewhere / "e.ics"));
}

TEST(VdirCommit, LeftoversOfAKilledSaveGoAtStartAndOtherFilesStay) {
  LocalZone zone("UTC");
  Tree tree;
  tree.calendar("a/c");
  tree.calendar("direct");
  tree.ics("a/c", "e.ics", kEvent);
  tree.write("a/c/.tolve-Ab12Cd.tmp", "half written");
  tree.write("direct/.tolve-Zz99Yy.tmp", "");
  tree.write("a/c/.e.ics.swp", "an editor's");
  tree.write("a/c/e.icspo7csa5g", "a sync tool's");
  {
    VdirStore store(tree.root());
    // No request at all: the start alone cleans up (in the background).
    for (int i = 0; i < 200 && fs::exists(tree.dir("a/c") / ".tolve-Ab12Cd.tmp"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tree.entries("a/c"), (std::vector<std::string>{".e.ics.swp", "e.ics", "e.icspo7csa5g"}));
  EXPECT_TRUE(tree.entries("direct").empty());
}

TEST(VdirCommit, RecoveryLeavesAloneWhatALiveCommitOfAnotherProcessHolds) {
  Tree tree;
  tree.calendar("a/c");
  tree.calendar("b/d");
  tree.write("a/c/.tolve-Live01.journal", "tolve-journal 1\nend\n");
  tree.write("a/c/.tolve-Live02.tmp", "new contents on their way");
  tree.write("b/d/.tolve-Live03.tmp", "named by that journal");
  const std::vector<fs::path> dirs = {tree.dir("a/c"), tree.dir("b/d")};
  {
    // Another helper's commit in progress holds its folders shared, as commitChanges does.
    const int held = ::open(tree.dir("a/c").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    tolve::vdir::recoverWrites(dirs);
    ::close(held);
  }
  EXPECT_EQ(tree.entries("a/c"), (std::vector<std::string>{".tolve-Live01.journal", ".tolve-Live02.tmp"}));
  EXPECT_EQ(tree.entries("b/d"), std::vector<std::string>{".tolve-Live03.tmp"});
  // Once nothing holds them, they are leftovers of a killed save.
  tolve::vdir::recoverWrites(dirs);
  EXPECT_TRUE(tree.entries("a/c").empty());
  EXPECT_TRUE(tree.entries("b/d").empty());
}

}  // namespace

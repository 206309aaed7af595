/*
 * Checks readAhead against real files in a temporary tree, with counts on both sides of one batch.
 * One test records each name and text handed to the callback and compares the sequence with the
 * list passed in. The other makes the callback throw partway and checks that the exception reaches
 * the caller and the descriptor count returns to its earlier value.
 */
#include "platform/vdir/files/read_ahead.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "unit/vdir_fixture.h"

namespace tolve::vdir {
namespace {

namespace fs = std::filesystem;

size_t openDescriptors() {
  // Listing the directory opens a descriptor that is counted too; it adds the same one to both
  // counts, so comparing them still works.
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// `count` files "0000.ics"…, each holding its own name; up to one batch (64) the
// calling thread reads them, more go through the reader thread.
std::vector<std::string> writeFiles(vdirtest::Tree& tree, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.ics", i);
    tree.write(std::string("c/") + name, name);
    names.push_back(name);
  }
  return names;
}

TEST(ReadAhead, HandsOverEveryFileInOrderAndWhatCannotBeReadAsSuch) {
  for (size_t count : {3, 64, 65, 500}) {
    vdirtest::Tree tree;
    std::vector<std::string> names = writeFiles(tree, count);
    fs::create_directories(tree.dir("c") / "folder.ics");
    names.insert(names.begin() + 1, "missing.ics");  // cannot be opened: left out
    // Going in before the last name keeps a readable file after the folder: with 3 files the order
    // is 0000, missing, 0001, folder, 0002.
    names.insert(names.end() - 1, "folder.ics");     // not a regular file: none
    std::vector<std::string> taken;
    readAhead(tree.dir("c"), names, 1024, [&](const std::string& name, std::optional<FileRead> read) {
      // "none" marks an empty optional, "?" a read that carries no text, so a mismatch shows which
      // came.
      taken.push_back(name + "=" + (read ? read->text.value_or("?") : "none"));
    });
    std::vector<std::string> expected;
    for (const std::string& name : names)
      if (name == "folder.ics") expected.push_back("folder.ics=none");
      else if (name != "missing.ics") expected.push_back(name + "=" + name);
    EXPECT_EQ(taken, expected) << count << " files";
  }
}

TEST(ReadAhead, ATakeThatThrowsEndsTheReadAndLeavesNoDescriptorOpen) {
  struct Case {
    size_t files;
    size_t throwAt;  // how many files `take` accepts before it throws
  };
  const Case cases[] = {{3, 0}, {3, 2}, {64, 63}, {500, 0}, {500, 130}, {500, 499}};
  for (const Case& c : cases) {
    vdirtest::Tree tree;
    const std::vector<std::string> names = writeFiles(tree, c.files);
    const size_t before = openDescriptors();
    std::vector<std::string> taken;
    auto take = [&](const std::string& name, std::optional<FileRead>) {
      // Tested before the name is recorded, so throwAt 130 keeps 0000.ics to 0129.ics and throws
      // on 0130.ics.
      if (taken.size() == c.throwAt) throw std::runtime_error("the parser gave up");
      taken.push_back(name);
    };
    EXPECT_THROW(readAhead(tree.dir("c"), names, 1024, take), std::runtime_error);
    EXPECT_EQ(taken, std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(c.throwAt)));
    EXPECT_EQ(openDescriptors(), before) << c.files << " files, thrown at " << c.throwAt;
  }
}

}  // namespace
}  // namespace tolve::vdir

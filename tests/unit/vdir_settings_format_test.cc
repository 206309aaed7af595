// The readers of khal's (configobj) and vdirsyncer's (configparser) settings files.

#include <gtest/gtest.h>

#include "platform/vdir/settings/configobj.h"
#include "platform/vdir/settings/ini.h"

namespace tolve::vdir {
namespace {

// "key=text" of each value, lists marked "[...]".
std::vector<std::string> values(const ConfigObjSection& s) {
  // Only the section's own values are listed, not those of sections nested in it. The brackets are
  // added here, so a list "~/a," whose text is "~/a" shows as "[~/a]" and stays distinct from the
  // plain value.
  std::vector<std::string> out;
  for (const ConfigObjValue& v : s.values) out.push_back(v.key + "=" + (v.isList ? "[" + v.text + "]" : v.text));
  return out;
}

using Lines = std::vector<std::string>;

TEST(ConfigObj, ValuesAsKhalReadsThem) {
  struct Case {
    const char* line;
    const char* expected;  // "key=text", or "" when the line is skipped
  };
  // A trailing comma makes a one-item list and a lone comma an empty one, but a comma before the
  // first item makes the line unreadable.
  const std::vector<Case> cases = {
      {"path = ~/calendars/work", "path=~/calendars/work"},
      {"  path=~/x   ", "path=~/x"},
      {"color = '#ff0000'", "color=#ff0000"},
      {"color = \"#ff0000\"  # the red one", "color=#ff0000"},
      // Unquoted, "#" starts a comment: khal's docs ask for quotes around colours.
      {"color = #ff0000", "color="},
      {"type = discover # all of them", "type=discover"},
      {"color = dark red", "color=dark red"},
      {"readonly =", "readonly="},
      {"'quoted key' = 1", "quoted key=1"},
      {"path = ~/a, ~/b", "path=[~/a, ~/b]"},
      {"path = ~/a,", "path=[~/a]"},
      {"path = ,", "path=[]"},
      {"path = '''~/x'''", "path=~/x"},
      {"path = \"unclosed", ""},
      {"path = \"a\" b", ""},
      {"no divider here", ""},
      {"= value", ""},
      {"path = , ~/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ConfigObjFile file = readConfigObj(std::string("[s]\n") + c.line + "\n");
    ASSERT_EQ(file.top.sections.size(), 1u);
    // Tests the first character, so "color=" counts as a value that was read and is empty, while
    // "" means no value at all.
    if (*c.expected) {
      EXPECT_EQ(values(file.top.sections[0]), Lines{c.expected});
      EXPECT_TRUE(file.skipped.empty());
    } else {
      EXPECT_TRUE(file.top.sections[0].values.empty());
      EXPECT_EQ(file.skipped, std::vector<int>{2});
    }
  }
}

TEST(ConfigObj, SectionsNestByTheirBrackets) {
  const ConfigObjFile file = readConfigObj(
      "# khal\n"
      "[calendars]\n"
      "  [[work]]\n"
      "    path = ~/w\n"
      "  [[ 'home' ]]   # a comment\n"
      "    path = ~/h\r\n"
      "[default]\n"
      "default_calendar = work\n");
  EXPECT_TRUE(file.skipped.empty());
  ASSERT_EQ(file.top.sections.size(), 2u);
  const ConfigObjSection& calendars = file.top.sections[0];
  ASSERT_EQ(calendars.sections.size(), 2u);
  // The number of brackets sets the depth, not the indentation, so "[default]" closes both
  // "[[home]]" and "[calendars]".
  EXPECT_EQ(calendars.sections[0].name, "work");
  EXPECT_EQ(values(calendars.sections[0]), Lines{"path=~/w"});
  EXPECT_EQ(calendars.sections[1].name, "home");
  // The "\r" of the CRLF ending must not end up in the value.
  EXPECT_EQ(values(calendars.sections[1]), Lines{"path=~/h"});
  EXPECT_EQ(values(*file.top.section("default")), Lines{"default_calendar=work"});
}

TEST(ConfigObj, WhatCannotBeReadIsSkippedAndTheRestApplies) {
  const ConfigObjFile file = readConfigObj(
      "[calendars]\n"               // 1
      "[[a]]\n"                     // 2
      "path = ~/a\n"                // 3
      "path = ~/again\n"            // 4: a second key of one name; the first stays
      "this line means nothing\n"   // 5
      "[[b]\n"                      // 6: unbalanced brackets: the section and its lines go
      "path = ~/b\n"                // 7
      "[[a]]\n"                     // 8: a second section of one name goes with its lines
      "path = ~/a2\n"               // 9
      "[[[[deep]]]]\n"              // 10: too deep
      "path = ~/deep\n"             // 11
      "[[c]]\n"                     // 12
      "color = '''two\n"            // 13
      "lines'''\n"                  // 14
      "path = '''never closed\n"    // 15: skipped alone; the next lines are read again
      "readonly = True\n");         // 16
  EXPECT_EQ(file.skipped, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 15}));
  const ConfigObjSection& calendars = *file.top.section("calendars");
  // The second "[[a]]" is neither merged into the first nor listed beside it, which leaves a and
  // c.
  ASSERT_EQ(calendars.sections.size(), 2u);
  EXPECT_EQ(values(calendars.sections[0]), Lines{"path=~/a"});
  EXPECT_EQ(calendars.sections[1].name, "c");
  EXPECT_EQ(values(calendars.sections[1]), (Lines{"color=two\nlines", "readonly=True"}));
}

TEST(ConfigObj, ArbitraryBytesNeverThrow) {
  std::string noise;
  // 7919 is odd, so each run of 256 steps yields every byte value once, starting 0, 239, 222; 4096
  // steps make 16 such runs, NUL and line breaks included.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919) % 256);
  EXPECT_NO_THROW(readConfigObj(noise));
  // Length is the test here: neither a deep run of brackets nor a long run of quotes may end in an
  // exception. What is read from them is not checked.
  EXPECT_NO_THROW(readConfigObj(std::string(100000, '[')));
  EXPECT_NO_THROW(readConfigObj("k = " + std::string(100000, '"')));
}

// Unlike the overload above, this one has no list mark: a value in brackets is plain text, quotes
// included.
std::vector<std::string> values(const IniSection& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s.values) out.push_back(k + "=" + v);
  return out;
}

TEST(Ini, SectionsKeysAndContinuedValuesAsConfigparserReadsThem) {
  const IniFile file = readIni(
      "# vdirsyncer\n"
      "; also a comment\n"
      "[general]\n"
      "status_path = \"~/.vdirsyncer/status/\"\n"
      "\n"
      "[pair cal]\n"
      "A = \"local\"\n"
      "b: \"feed\"\n"
      "collections = [\n"
      "    \"from a\",\n"
      "\n"
      "    # not part of it\n"
      "    \"from b\"\n"
      "  ]\n"
      "[storage local] ; not a comment here\n"
      "path = \"~/x\" # nor here\n");
  EXPECT_TRUE(file.skipped.empty());
  ASSERT_EQ(file.sections.size(), 3u);
  EXPECT_EQ(file.sections[1].name, "pair cal");
  // Keys are lowercased, quotes stay, and continued lines lose their indentation. The blank line
  // survives as an empty one, hence "\n\n", while the indented comment vanishes without leaving a
  // line.
  EXPECT_EQ(values(file.sections[1]),
            (Lines{"a=\"local\"", "b=\"feed\"", "collections=[\n\"from a\",\n\n\"from b\"\n]"}));
  EXPECT_EQ(file.sections[2].name, "storage local");
  // A "#" after a value is part of it; only lines that begin with a comment sign are dropped.
  EXPECT_EQ(values(file.sections[2]), Lines{"path=\"~/x\" # nor here"});
}

TEST(Ini, WhatCannotBeReadIsSkippedAndTheRestApplies) {
  const IniFile file = readIni(
      "orphan = 1\n"         // 1: before any section
      "[storage a]\n"        // 2
      "type = \"http\"\n"    // 3
      "TYPE = \"caldav\"\n"  // 4: keys ignore case: a second one
      "just words\n"         // 5
      "= nothing\n"          // 6
      "[storage a]\n"        // 7: a second section of one name, and its lines
      "url = \"x\"\n"        // 8
      "[storage b]\n"        // 9
      "[DEFAULT]\n"          // 10
      "read_only = true\n"); // 11
  EXPECT_EQ(file.skipped, (std::vector<int>{1, 4, 5, 6, 7, 8}));
  ASSERT_EQ(file.sections.size(), 2u);
  // The defaults reach sections that stand before "[DEFAULT]" and follow the section's own values.
  // "type" is still "http", as the first of two equal keys stays.
  EXPECT_EQ(values(file.sections[0]), (Lines{"type=\"http\"", "read_only=true"}));
  EXPECT_EQ(values(file.sections[1]), Lines{"read_only=true"});
}

}  // namespace
}  // namespace tolve::vdir

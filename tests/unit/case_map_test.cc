/*
 * Checks lowerCased and upperCased on UTF-8 text written as byte escapes, first on well-formed
 * strings and then on one with broken sequences.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/case_map.h"

namespace tolve {
namespace {

TEST(CaseMap, FullUnicodeMappingInTheRootLocale) {
  struct Mapping {
    const char* text;
    const char* lower;
    const char* upper;
  };
  const Mapping cases[] = {
      {"freq", "freq", "FREQ"},
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      {"\xC4\xB0i", "i\xCC\x87i", "\xC4\xB0I"},  // İ keeps its dot; no Turkish rules
      {"\xC3\x84rger", "\xC3\xA4rger", "\xC3\x84RGER"},
      {"", "", ""},
  };
  for (const Mapping& c : cases) {
    EXPECT_EQ(lowerCased(c.text), c.lower) << c.text;
    EXPECT_EQ(upperCased(c.text), c.upper) << c.text;
  }
}

TEST(CaseMap, IllFormedTextKeepsItsWellFormedParts) {
  std::string mapped;
  ASSERT_NO_THROW(mapped = upperCased("ab\xFF\xC3" "cd\xE2\x82"));
  // What stands in for the broken bytes is left open, so the second word is searched for instead
  // of being read at a fixed offset.
  EXPECT_EQ(mapped.substr(0, 2), "AB");
  EXPECT_NE(mapped.find("CD"), std::string::npos) << mapped;
}

}  // namespace
}  // namespace tolve

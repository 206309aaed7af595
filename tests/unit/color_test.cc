/*
 * Checks the text form of colours in both directions. Tables feed hex with in-range, out-of-range
 * and non-finite components, and colorFromHex with text under widening options. Between them, a
 * sweep takes every byte value through colorFromBytes and back out of hex, one channel at a time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "records/color.h"

namespace tolve {
namespace {

Color rgb(double red, double green, double blue) {
  Color color;
  color.red = red;
  color.green = green;
  color.blue = blue;
  return color;
}

TEST(Hex, TruncatesComponentsTimes255) {
  struct Case {
    std::optional<Color> color;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each component is scaled by 255 and cut to an integer: 0.9 gives 229.5, so E5, and 2 gives
  // 510, so 1FE. No colour, NaN, infinity and a value as huge as 1e300 all give the default
  // #59C3D9.
  const Case cases[] = {
      {std::nullopt, "#59C3D9"},
      {rgb(1, 0, 0), "#FF0000"},
      {rgb(0.5, 0.5, 0.5), "#7F7F7F"},  // 127.5 truncates, never rounds
      {rgb(1, 1, 1), "#FFFFFF"},
      {rgb(0, 0, 0), "#000000"},
      {rgb(0.999, 0.999, 0.999), "#FEFEFE"},
      {rgb(0x1A / 255.0, 0x2B / 255.0, 0x3C / 255.0), "#1A2B3C"},
      {rgb(0.04, 0.5, 0.9), "#0A7FE5"},  // zero-padded, upper case
      {rgb(-0.001, 0, 0), "#000000"},    // toward zero, not down
      {rgb(2, 0, 0), "#1FE0000"},        // not clamped: three digits
      {rgb(std::nan(""), 0, 0), "#59C3D9"},
      {rgb(0, inf, 0), "#59C3D9"},
      {rgb(0, 0, 1e300), "#59C3D9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(c.color), c.expected);
  }
}

TEST(Hex, ByteColoursComeBackAsTheSameText) {
  // Exactly "#", six digits and the terminating null.
  char expected[8];
  // An int, because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int v = 0; v < 256; ++v) {
    auto byte = static_cast<uint8_t>(v);
    std::snprintf(expected, sizeof expected, "#%02X0000", v);
    // Since hex truncates, a component that came back slightly under v would print as v - 1.
    EXPECT_EQ(hex(colorFromBytes(byte, 0, 0)), expected);
    std::snprintf(expected, sizeof expected, "#00%02X00", v);
    EXPECT_EQ(hex(colorFromBytes(0, byte, 0)), expected);
    std::snprintf(expected, sizeof expected, "#0000%02X", v);
    EXPECT_EQ(hex(colorFromBytes(0, 0, byte)), expected);
  }
}

TEST(ColorFromHex, ReadsEachFormOnlyWhereItsSourceAllowsIt) {
  struct Case {
    const char* text;
    const char* plain;   // "#RRGGBB" only
    const char* alpha;   // and "#RRGGBBAA"
    const char* all;     // and "#RGB"
  };
  const char* none = "none";
  const Case cases[] = {
      {"#1A2B3C", "#1A2B3C", "#1A2B3C", "#1A2B3C"},
      {"#1a2b3c", "#1A2B3C", "#1A2B3C", "#1A2B3C"},
      {"#1A2B3C80", none, "#1A2B3C", "#1A2B3C"},
      {"#1A2B3C8G", none, none, none},  // the alpha must be hex too
      {"#F0a", none, none, "#FF00AA"},
      {"#1A2B3G", none, none, none},
      {"#1A2B3C8", none, none, none},
      {"#1A2B", none, none, none},
      {"1A2B3C", none, none, none},
      {"#", none, none, none},
      {"", none, none, none},
      {" #1A2B3C", none, none, none},
  };
  // A refused text must be caught before hex, which would turn the empty optional into #59C3D9 and
  // make it look parsed.
  auto text = [&](std::optional<Color> color) { return color ? hex(color) : std::string(none); };
  for (const Case& c : cases) {
    EXPECT_EQ(text(colorFromHex(c.text)), c.plain) << c.text;
    EXPECT_EQ(text(colorFromHex(c.text, {.alpha = true})), c.alpha) << c.text;
    EXPECT_EQ(text(colorFromHex(c.text, {.short3 = true, .alpha = true})), c.all) << c.text;
  }
}

}  // namespace
}  // namespace tolve

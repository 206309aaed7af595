#include "records/color.h"

#include <cmath>
#include <cstdio>

namespace tolve {

namespace {

constexpr const char* kFallback = "#59C3D9";

// A component times 255, truncated toward zero; nothing when that is not a finite
// value in int64 range (the cast would be undefined).
std::optional<int64_t> channel(double component) {
  double scaled = std::trunc(component * 255.0);
  constexpr double kLimit = 9223372036854775808.0;
  if (!(scaled >= -kLimit && scaled < kLimit)) return std::nullopt;
  return static_cast<int64_t>(scaled);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex(const std::optional<Color>& color) {
  if (!color) return kFallback;
  auto red = channel(color->red);
  auto green = channel(color->green);
  auto blue = channel(color->blue);
  if (!red || !green || !blue) return kFallback;
  // Unclamped: out-of-range components print as "%02X" prints them (more than two
  // digits above 255, the 32-bit two's complement below 0).
  char text[32];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>(*red),
                static_cast<unsigned>(*green), static_cast<unsigned>(*blue));
  return text;
}

Color colorFromBytes(uint8_t r, uint8_t g, uint8_t b) {
  // v / 255.0 times 255 truncates back to v for every byte value (checked by the
  // round-trip test), so no correction is needed.
  Color color;
  color.red = r / 255.0;
  color.green = g / 255.0;
  color.blue = b / 255.0;
  return color;
}

std::optional<Color> colorFromHex(std::string_view text, HexForms also) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  const size_t digits = text.size() - 1;
  if (digits != 6 && !(digits == 3 && also.short3) && !(digits == 8 && also.alpha)) return std::nullopt;
  int value[8];
  for (size_t i = 0; i < digits; ++i)
    if ((value[i] = hexDigit(text[i + 1])) < 0) return std::nullopt;
  auto component = [&](int n) {
    return static_cast<uint8_t>(digits == 3 ? value[n] * 17 : value[2 * n] * 16 + value[2 * n + 1]);
  };
  return colorFromBytes(component(0), component(1), component(2));
}

}  // namespace tolve

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolve {

// An sRGB colour; components nominally 0..1 but not clamped.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
};

// "#RRGGBB" from sRGB components (each times 255, truncated); "#59C3D9" when absent.
std::string hex(const std::optional<Color>& color);

// The colour whose components are r/255, g/255, b/255, chosen so that
// hex(colorFromBytes(r, g, b)) gives back exactly "#RRGGBB".
Color colorFromBytes(uint8_t r, uint8_t g, uint8_t b);

// The "#" forms a colour text may take besides "#RRGGBB": each source has its own.
struct HexForms {
  bool short3 = false;  // "#RGB", each digit doubled
  bool alpha = false;   // "#RRGGBBAA", the alpha ignored
};

// The colour a "#" text of hex digits (either case) names; none for any other text.
std::optional<Color> colorFromHex(std::string_view text, HexForms also = {});

}  // namespace tolve

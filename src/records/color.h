#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tolve

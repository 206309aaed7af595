#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/store.h"

namespace tolve {

// "#RRGGBB" from sRGB components (each times 255, truncated); "#59C3D9" when absent.
std::string hex(const std::optional<Color>& color);

// The colour whose components are r/255, g/255, b/255, chosen so that
// hex(colorFromBytes(r, g, b)) gives back exactly "#RRGGBB".
Color colorFromBytes(uint8_t r, uint8_t g, uint8_t b);

}  // namespace tolve

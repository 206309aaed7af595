#pragma once

#include <optional>
#include <string>

#include "calendar/store.h"

namespace tolve {

// "#RRGGBB" from sRGB components (each times 255, truncated); "#59C3D9" when absent.
std::string hex(const std::optional<Color>& color);

}  // namespace tolve

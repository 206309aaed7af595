#pragma once

#include <string>

namespace tolve {

// `s` without the white space around it (metadata files, /etc/timezone).
std::string trimmed(std::string s);

}  // namespace tolve

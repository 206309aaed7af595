#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolve::vdir {

// Names of the visible subdirectories (or, with `directories` false, regular files)
// of `dir`, in byte order; hidden names (leading ".") are left out.
std::vector<std::string> listNames(const std::filesystem::path& dir, bool directories);

bool isHidden(const std::string& name);
bool isIcsName(const std::string& name);

}  // namespace tolve::vdir

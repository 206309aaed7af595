#include "platform/icalendar/local_zone.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "records/trimmed.h"

namespace tolve::icalendar {

namespace {

std::string afterZoneinfo(const std::string& path) {
  const std::string marker = "zoneinfo/";
  const size_t at = path.rfind(marker);
  if (at == std::string::npos) return {};
  std::string name = path.substr(at + marker.size());
  // tzdata's "posix/" and "right/" trees hold the same zones.
  for (const char* tree : {"posix/", "right/"})
    if (name.rfind(tree, 0) == 0) name.erase(0, std::char_traits<char>::length(tree));
  return name;
}

}  // namespace

std::optional<std::string> localZoneName(const std::function<bool(const std::string& name)>& known) {
  auto named = [&](const std::string& name) -> std::optional<std::string> {
    if (name.empty() || !known(name)) return std::nullopt;
    return name;
  };
  if (const char* tz = std::getenv("TZ")) {
    std::string name = tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (name.empty()) return std::string("UTC");
    if (name[0] == '/') name = afterZoneinfo(name);
    return named(name);
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line))
    if (auto name = named(trimmed(line))) return name;
  char target[4096];
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) return named(afterZoneinfo(std::string(target, static_cast<size_t>(n))));
  return std::nullopt;
}

}  // namespace tolve::icalendar

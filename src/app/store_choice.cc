/*
 * Picks the calendar store from environment variables and stat calls, without connecting to
 * anything. A named store wins without further checks, then signs of a vdir setup; EDS is
 * otherwise taken only when both its service file and a session bus are found. Nothing is cached,
 * so a later call can answer differently.
 */
#include "app/store_choice.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/vdir/settings/vdir_settings.h"

namespace tolve {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as an empty one, so callers test only for empty.
  return value ? value : "";
}

// GDBus's own order: the address in the environment, else $XDG_RUNTIME_DIR/bus.
bool sessionBusPresent() {
  const std::string address = env("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    return !runtime.empty() && exists(runtime + "/bus");
  }
  // Only a socket path can be checked without connecting; other forms count.
  constexpr std::string_view kPath = "unix:path=";
  if (address.rfind(kPath, 0) != 0) return true;
  std::string path = address.substr(kPath.size());
  // Cuts off further keys and alternative addresses: "unix:path=/tmp/bus,guid=1" leaves
  // "/tmp/bus". With neither separator, find_first_of gives npos and the whole path stays.
  path = path.substr(0, path.find_first_of(",;"));
  return exists(path);
}

bool edsInstalled() {
  std::string dirs = env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (dir.empty() || dir[0] != '/') continue;
    if (exists(dir + "/dbus-1/services/org.gnome.evolution.dataserver.Calendar8.service")) return true;
  }
  return false;
}

}  // namespace

bool edsReachable() { return edsInstalled() && sessionBusPresent(); }

StoreKind chooseStore() {
  const std::string chosen = env("TOLVE_CALENDAR_STORE");
  if (chosen == "vdir") return StoreKind::vdir;
  if (chosen == "eds") return StoreKind::eds;
  if (vdir::vdirRootOrKhalSettingsExist()) return StoreKind::vdir;
  return edsReachable() ? StoreKind::eds : StoreKind::vdir;
}

}  // namespace tolve

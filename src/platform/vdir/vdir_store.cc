#include "platform/vdir/vdir_store.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tolve {

VdirStore::VdirStore(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path VdirStore::defaultRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "calendars";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".local/share/calendars";
}

AccessStatus VdirStore::authorizationStatus() {
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    return errno == ENOENT ? AccessStatus::notDetermined : AccessStatus::denied;
  }
  if (!S_ISDIR(st.st_mode)) return AccessStatus::denied;
  const bool readable = ::access(root_.c_str(), R_OK | X_OK) == 0;
  const bool writable = ::access(root_.c_str(), W_OK | X_OK) == 0;
  if (readable && writable) return AccessStatus::fullAccess;
  if (writable) return AccessStatus::writeOnly;
  return AccessStatus::denied;
}

// The operations below arrive with the store itself.
void VdirStore::requestFullAccess(
    std::function<void(bool, std::optional<std::string>)> done) {
  done(authorizationStatus() == AccessStatus::fullAccess, std::nullopt);
}
void VdirStore::reset() {}
std::vector<Calendar> VdirStore::calendars() { return {}; }
std::optional<Calendar> VdirStore::calendarWithIdentifier(const std::string&) { return {}; }
std::optional<Calendar> VdirStore::defaultCalendarForNewEvents() { return {}; }
std::vector<Event> VdirStore::events(Instant, Instant,
                                     const std::optional<std::vector<std::string>>&) {
  return {};
}
std::optional<Event> VdirStore::eventWithIdentifier(const std::string&) { return {}; }
std::optional<std::string> VdirStore::saveEvent(Event&, Span) { return "not available"; }
std::optional<std::string> VdirStore::removeEvent(const Event&, Span) { return "not available"; }

void VdirStore::subscribe(std::function<void()> onChange) {
  std::lock_guard<std::mutex> hold(subscribersLock_);
  subscribers_.push_back(std::move(onChange));
}

}  // namespace tolve

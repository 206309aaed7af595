#include "platform/vdir/store/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "error.h"

namespace tolve::vdir {

namespace {

// "<dir>/." resolves only for a directory: the usual case in one system call.
bool isReadableDirectory(const std::filesystem::path& dir) {
  const std::string probe = dir.native() + "/.";
  return ::access(probe.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

AccessStatus accessStatus(const std::filesystem::path& root, const UserSettings& settings) {
  if (settings.khal.declared) {
    // khal's calendars: one readable folder is enough; none there at all is not yet set up.
    bool anyExists = false;
    for (const KhalCalendar& c : settings.khal.calendars) {
      if (isReadableDirectory(c.dir)) return AccessStatus::fullAccess;
      struct stat st;
      if (::stat(c.dir.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) anyExists = true;
    }
    return anyExists ? AccessStatus::denied : AccessStatus::notDetermined;
  }
  const std::string probe = root.native() + "/.";
  if (::access(probe.c_str(), R_OK | W_OK | X_OK) == 0) return AccessStatus::fullAccess;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // A file where a folder of the path should be means the root is missing too.
    return errno == ENOENT || errno == ENOTDIR ? AccessStatus::notDetermined : AccessStatus::denied;
  }
  if (!S_ISDIR(st.st_mode)) return AccessStatus::denied;
  const bool readable = ::access(root.c_str(), R_OK | X_OK) == 0;
  const bool writable = ::access(root.c_str(), W_OK | X_OK) == 0;
  if (readable && writable) return AccessStatus::fullAccess;
  if (writable) return AccessStatus::writeOnly;
  return AccessStatus::denied;
}

std::optional<Error> createMissingStore(const std::filesystem::path& root, bool& created) {
  created = false;
  std::error_code ec;
  if (std::filesystem::exists(root, ec)) return std::nullopt;
  if (ec) return Error::posix(ec.value());
  created = true;
  std::optional<Error> error;
  auto write = [&](const std::filesystem::path& file, const std::string& text) {
    if (error) return;
    FILE* f = std::fopen(file.c_str(), "wx");
    if (!f) {
      error = Error::posix(errno);
      return;
    }
    std::fputs(text.c_str(), f);
    if (std::fclose(f) != 0) error = Error::posix(errno);
  };
  std::filesystem::create_directories(root / "local" / "calendar", ec);
  if (ec) error = Error::posix(ec.value());
  write(root / "local" / "displayname", "Local\n");
  write(root / "local" / "calendar" / "displayname", "Calendar\n");
  write(root / "default", "local/calendar\n");
  return error;
}

}  // namespace tolve::vdir

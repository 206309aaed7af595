/*
 * Works out from the environment where calendars and settings files lie, and turns paths written
 * in those files into absolute ones. fromEnvironment and defaultVdirRoot only build paths;
 * vdirRootOrKhalSettingsExist then looks for them on disk. expandUserPath expands variables first
 * and "~" second, then drops what is not absolute, so its callers need a single test: an empty
 * path.
 */
#include "platform/vdir/settings/vdir_settings.h"

#include <cctype>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolve::vdir {

namespace {

std::filesystem::path environmentPath(const char* name) {
  // An unset variable and an empty one both give an empty path.
  const char* value = std::getenv(name);
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

std::filesystem::path homeDirectory() { return environmentPath("HOME"); }

std::filesystem::path configHome() {
  std::filesystem::path xdg = environmentPath("XDG_CONFIG_HOME");
  if (xdg.is_absolute()) return xdg;
  return homeDirectory() / ".config";
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Python's os.path.expandvars: $NAME or ${NAME}; a name that is not set stays.
std::string expandVariables(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t dollar = text.find('$', at);
    if (dollar == std::string::npos) break;
    out.append(text, at, dollar - at);
    size_t end = dollar + 1;
    std::string name;
    if (end < text.size() && text[end] == '{') {
      const size_t close = text.find('}', end + 1);
      if (close == std::string::npos) {
        // Without a closing brace only the "$" is copied, and the scan goes on with "{" as plain
        // text.
        out += '$';
        at = dollar + 1;
        continue;
      }
      name = text.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      while (end < text.size() && isWordChar(text[end])) ++end;
      name = text.substr(dollar + 1, end - dollar - 1);
    }
    // An empty name, as in "${}" or "$/", is copied as written. An inserted value is not scanned
    // again, so a "$" inside it stays.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) out += value;
    else out.append(text, dollar, end - dollar);
    at = end;
  }
  out.append(text, std::min(at, text.size()), std::string::npos);
  return out;
}

}  // namespace

std::filesystem::path defaultVdirRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "calendars";
  return homeDirectory() / ".local/share/calendars";
}

SettingsFiles SettingsFiles::fromEnvironment() {
  SettingsFiles files;
  files.home = homeDirectory();
  const std::filesystem::path config = configHome();
  files.khal = config / "khal" / "config";
  const std::filesystem::path chosen = environmentPath("VDIRSYNCER_CONFIG");
  if (!chosen.empty()) {
    files.vdirsyncer = {chosen};
  } else {
    files.vdirsyncer = {files.home / ".vdirsyncer" / "config", config / "vdirsyncer" / "config"};
  }
  return files;
}

bool vdirRootOrKhalSettingsExist() {
  struct stat st;
  return ::stat(defaultVdirRoot().c_str(), &st) == 0 ||
         ::stat(SettingsFiles::fromEnvironment().khal.c_str(), &st) == 0;
}

std::filesystem::path expandUserPath(const std::string& text, const std::filesystem::path& home, bool variables) {
  // Done first, so a variable whose value begins with "~" is expanded below too.
  std::string path = variables ? expandVariables(text) : text;
  if (!path.empty() && path[0] == '~') {
    const size_t slash = path.find('/');
    // For "~guest/cal" `slash` is 6, and five characters from 1 give "guest"; "~" and "~/cal" give
    // an empty name.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string base;
    if (user.empty()) {
      base = home.native();
    } else {
      // getpwnam_r: the store may read settings on more than one thread.
      struct passwd entry;
      struct passwd* found = nullptr;
      std::string buffer(16384, '\0');
      // A return of 0 with `found` null means there is no such user, so both are tested.
      if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        base = found->pw_dir;
      else
        base = path.substr(0, slash);  // an unknown user: left as written, so not absolute
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // `base` has lost its trailing slashes by now, so home "/home/u/" and "~/cal" join as
    // /home/u/cal.
    path = base + (slash == std::string::npos ? "" : path.substr(slash));
  }
  std::filesystem::path out(path);
  if (!out.is_absolute()) return {};
  return out;
}

}  // namespace tolve::vdir

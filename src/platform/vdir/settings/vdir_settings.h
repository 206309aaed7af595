#pragma once

// Where a vdir user's calendars and calendar settings are, by the conventions of the
// tools that made them (XDG base directories, khal, vdirsyncer).

#include <filesystem>
#include <string>
#include <vector>

namespace tolve::vdir {

// $XDG_DATA_HOME/calendars, or $HOME/.local/share/calendars when XDG_DATA_HOME is
// unset or not absolute.
std::filesystem::path defaultVdirRoot();

// The settings files the store reads. A file that does not exist counts as absent.
struct SettingsFiles {
  // khal's: $XDG_CONFIG_HOME/khal/config, else $HOME/.config/khal/config. Empty: none.
  std::filesystem::path khal;
  // vdirsyncer's, in its own order of choice: the first of these that exists is read
  // ($VDIRSYNCER_CONFIG alone when set, else ~/.vdirsyncer/config, then
  // $XDG_CONFIG_HOME/vdirsyncer/config).
  std::vector<std::filesystem::path> vdirsyncer;
  std::filesystem::path home;  // what "~" stands for in them

  // From this process's environment. An XDG_CONFIG_HOME that is unset, empty or not
  // absolute counts as unset (the base-directory rule).
  static SettingsFiles fromEnvironment();
};

// True when the default vdir root or khal's settings file exists: the user keeps
// calendars the vdir way. Cheap (two stat calls, no file read): fit for choosing the
// calendar store at start-up.
bool vdirRootOrKhalSettingsExist();

// A settings path made absolute the way khal and vdirsyncer do: "~" and "~user" at
// the start, and with `variables` also $NAME and ${NAME} from the environment (names
// not set stay as written). Empty when the result is not an absolute path.
std::filesystem::path expandUserPath(const std::string& text, const std::filesystem::path& home, bool variables);

}  // namespace tolve::vdir

#pragma once

// The calendars a khal configuration declares, worked out as khal 0.10 does
// (khal/settings/utils.py: config_checks, get_unique_name, get_color_from_vdir).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/store.h"

namespace tolve::vdir {

struct KhalCalendar {
  std::string name;  // khal's calendar name: the store's identifier and title
  std::filesystem::path dir;
  // khal's colour: for a discovered folder (`colorFileFirst`) its own `color` file
  // first; then `color`: "auto" for the folder's `color` file, "" for none, else a
  // colour as khal writes them (see khalColor).
  bool colorFileFirst = false;
  std::string color = "auto";
  bool readonly = false;   // readonly = True, or a birthdays calendar
  bool birthdays = false;  // type = birthdays
};

// A folder below which `type = discover` entries find calendars: a calendar may
// appear anywhere in the `depth + 1` levels below it.
struct DiscoverRoot {
  std::filesystem::path dir;
  int depth = 0;
  bool operator==(const DiscoverRoot&) const = default;
};

struct KhalSettings {
  // The file names calendars (its [calendars] section has entries): they are the
  // store's calendars, even when a discover entry finds no folder now.
  bool declared = false;
  std::vector<KhalCalendar> calendars;  // in khal's order, each name once
  std::string defaultCalendar;          // [default] default_calendar, or ""
  std::vector<DiscoverRoot> discoverRoots;
  std::vector<int> skippedLines;  // lines of the file that could not be read
};

// Reads khal's configuration text. Folders are looked up on disk now: discover
// globs and each discovered folder's `displayname` (which names it). Paths expand
// "~" (as `home`) and $VARIABLES as khal does; a path that does not come out
// absolute is ignored. Nothing in the text can run a command.
KhalSettings readKhalSettings(std::string_view text, const std::filesystem::path& home);

// A colour as khal reads one: "#RGB", "#RRGGBB", "#RRGGBBAA" (alpha ignored), one of
// the 16 colour names khal knows, or an index into the 256-colour terminal palette.
// Names and indexes take xterm's default palette, the usual terminal's reading of
// them. Anything else (also "" and "auto") is no colour.
std::optional<Color> khalColor(std::string_view text);

// The calendar's colour now, by khal's rule (reads the folder's `color` file).
std::optional<Color> colorOf(const KhalCalendar& calendar);

}  // namespace tolve::vdir

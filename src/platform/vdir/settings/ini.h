#pragma once

// A strict reader of the INI files that Python's configparser reads (vdirsyncer's
// settings): "[section]" lines, "key = value" or "key: value" lines, values continued
// on more deeply indented lines, and whole-line "#" or ";" comments.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolve::vdir {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;  // keys in lower case, each once

  const std::string* value(std::string_view key) const;
};

struct IniFile {
  std::vector<IniSection> sections;  // in file order, each name once
  std::vector<int> skipped;          // 1-based numbers of the lines that could not be read
};

// Reads `text`. A line that cannot be read is skipped and the rest still applies,
// where configparser would refuse the whole file: a line that is neither section,
// key nor continuation, keys before the first section, a second section of one name
// (its lines go with it) and a second key of one name in a section (the first stays).
IniFile readIni(std::string_view text);

}  // namespace tolve::vdir

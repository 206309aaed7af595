#pragma once

// A strict reader of the part of configobj's file format that khal's settings use:
// "[section]", "[[subsection]]" (any depth), "key = value" with unquoted, '...' or
// "..." values, '''...''' or """...""" values over several lines, and "#" comments.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolve::vdir {

struct ConfigObjValue {
  std::string key;
  std::string text;     // unquoted; for a list, the items joined by ", "
  bool isList = false;  // "a, b": configobj gives a list, which no khal path or name is
};

struct ConfigObjSection {
  std::string name;
  std::vector<ConfigObjValue> values;       // in file order, each key once
  std::vector<ConfigObjSection> sections;   // in file order, each name once

  const ConfigObjValue* value(std::string_view key) const;
  const ConfigObjSection* section(std::string_view name) const;
};

struct ConfigObjFile {
  ConfigObjSection top;      // unnamed; values before the first section sit here
  std::vector<int> skipped;  // 1-based numbers of the lines that could not be read
};

// Reads `text` line by line. A line that cannot be read is skipped and the rest still
// applies, where configobj would refuse the whole file: a malformed value, a second
// key or section of one name (the first stays), a section nested too deep or with
// unbalanced brackets (its lines up to the next section of its level or above go with
// it). Never throws on any input.
ConfigObjFile readConfigObj(std::string_view text);

}  // namespace tolve::vdir

#include "platform/vdir/settings/configobj.h"

#include <algorithm>

namespace tolve::vdir {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

size_t skipSpace(std::string_view s, size_t at) {
  while (at < s.size() && isSpace(s[at])) ++at;
  return at;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `\s*(#.*)?$` from `at`.
bool restIsComment(std::string_view s, size_t at) {
  at = skipSpace(s, at);
  return at == s.size() || s[at] == '#';
}

std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\''))
    s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// `((?:\s*\])+)\s*(\#.*)?$` from `at`: the number of closing brackets, none on mismatch.
std::optional<int> closingRun(std::string_view s, size_t at) {
  int count = 0;
  for (;;) {
    const size_t next = skipSpace(s, at);
    if (next < s.size() && s[next] == ']') {
      ++count;
      at = next + 1;
      continue;
    }
    break;
  }
  if (count == 0 || !restIsComment(s, at)) return std::nullopt;
  return count;
}

struct Header {
  int open = 0;
  int close = 0;
  std::string name;
};

// A section line; none when the line is not one.
std::optional<Header> readHeader(std::string_view line) {
  size_t at = skipSpace(line, 0);
  if (at >= line.size() || line[at] != '[') return std::nullopt;
  Header h;
  while (at < line.size() && line[at] == '[') {
    ++h.open;
    at = skipSpace(line, at + 1);
  }
  if (at >= line.size()) return std::nullopt;
  const char first = line[at];
  if (first == '"' || first == '\'') {
    // A quoted name holds at least one non-blank and ends at the first quote after
    // which the brackets close the line.
    for (size_t end = line.find(first, at + 1); end != std::string_view::npos; end = line.find(first, end + 1)) {
      const std::string_view inner = line.substr(at + 1, end - at - 1);
      if (std::all_of(inner.begin(), inner.end(), isSpace)) continue;
      if (std::optional<int> close = closingRun(line, end + 1)) {
        h.close = *close;
        h.name = unquote(line.substr(at, end + 1 - at));
        return h;
      }
    }
    return std::nullopt;
  }
  if (isSpace(first)) return std::nullopt;
  for (size_t end = at + 1; end <= line.size(); ++end) {
    if (std::optional<int> close = closingRun(line, end)) {
      h.close = *close;
      h.name = unquote(line.substr(at, end - at));
      return h;
    }
  }
  return std::nullopt;
}

struct KeyLine {
  std::string key;
  std::string_view value;  // everything after "=" and the blanks that follow it
};

std::optional<KeyLine> readKey(std::string_view line) {
  size_t at = skipSpace(line, 0);
  if (at >= line.size()) return std::nullopt;
  const char first = line[at];
  auto valueAfter = [&](size_t keyEnd) -> std::optional<std::string_view> {
    const size_t eq = skipSpace(line, keyEnd);
    if (eq >= line.size() || line[eq] != '=') return std::nullopt;
    return line.substr(skipSpace(line, eq + 1));
  };
  if (first == '"' || first == '\'') {
    for (size_t end = line.find(first, at + 1); end != std::string_view::npos; end = line.find(first, end + 1)) {
      if (std::optional<std::string_view> value = valueAfter(end + 1))
        return KeyLine{unquote(line.substr(at, end + 1 - at)), *value};
    }
    return std::nullopt;
  }
  if (first == '=') return std::nullopt;
  const size_t eq = line.find('=', at);
  if (eq == std::string_view::npos) return std::nullopt;
  return KeyLine{unquote(trimRight(line.substr(at, eq - at))), line.substr(skipSpace(line, eq + 1))};
}

// A one-line value: a single text, or a comma-separated list; none when malformed.
std::optional<ConfigObjValue> readValue(std::string_view v) {
  ConfigObjValue out;
  if (!v.empty() && v[0] == ',' && restIsComment(v, 1)) {
    out.isList = true;  // a lone comma: the empty list
    return out;
  }
  std::vector<std::string> items;
  bool sawComma = false;
  size_t at = 0;
  for (;;) {
    if (at >= v.size() || v[at] == '#') break;  // nothing more: an empty value or a list's end
    const char first = v[at];
    if (first == ',') return std::nullopt;
    if (first == '"' || first == '\'') {
      bool done = false;
      for (size_t end = v.find(first, at + 1); end != std::string_view::npos; end = v.find(first, end + 1)) {
        const size_t next = skipSpace(v, end + 1);
        if (next < v.size() && v[next] == ',') {
          items.push_back(std::string(v.substr(at + 1, end - at - 1)));
          sawComma = true;
          at = skipSpace(v, next + 1);
          done = true;
          break;
        }
        if (restIsComment(v, end + 1)) {
          items.push_back(std::string(v.substr(at + 1, end - at - 1)));
          at = v.size();
          done = true;
          break;
        }
      }
      if (!done) return std::nullopt;
      continue;
    }
    const size_t stop = v.find_first_of(",#", at);
    if (stop != std::string_view::npos && v[stop] == ',') {
      items.push_back(std::string(trimRight(v.substr(at, stop - at))));
      sawComma = true;
      at = skipSpace(v, stop + 1);
      continue;
    }
    items.push_back(std::string(trimRight(v.substr(at, stop == std::string_view::npos ? v.size() - at : stop - at))));
    break;
  }
  if (sawComma) {
    out.isList = true;
    for (size_t i = 0; i < items.size(); ++i) out.text += (i ? ", " : "") + items[i];
  } else if (!items.empty()) {
    out.text = std::move(items[0]);
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Where the reader is: the open sections from the top down (chain[d] at depth d) and,
// while >= 0, the depth of a skipped section, whose lines and subsections go with it
// up to the next section at that depth or above.
struct Nesting {
  std::vector<ConfigObjSection*> chain;
  int discardBelow = -1;
};

// Opens the section a header line names; false when the line is skipped.
bool openSection(const Header& h, Nesting& nesting) {
  const int depth = h.open;
  if (nesting.discardBelow >= 0 && depth > nesting.discardBelow) return false;
  nesting.discardBelow = -1;
  const int current = static_cast<int>(nesting.chain.size()) - 1;
  if (h.open != h.close || depth > current + 1 || depth < 1) {
    nesting.discardBelow = std::max(h.open, h.close);
    return false;
  }
  nesting.chain.resize(depth);  // the parent is now chain.back()
  ConfigObjSection* parent = nesting.chain.back();
  if (parent->section(h.name)) {
    nesting.discardBelow = depth;
    return false;
  }
  parent->sections.push_back(ConfigObjSection{h.name, {}, {}});
  // Sections at this depth were only ever appended to `parent`, so earlier pointers
  // into it are gone from the chain already.
  nesting.chain.push_back(&parent->sections.back());
  return true;
}

// A '''...''' or """...""" value: `v` is what follows "=" on line `i`; one that does
// not close there runs on over the next lines, and `i` moves to the line that closes
// it. None when it never closes or more than a comment follows it.
std::optional<ConfigObjValue> readMultiline(std::string_view v, const std::vector<std::string_view>& lines,
                                            size_t& i) {
  const std::string_view quote = v.substr(0, 3);
  const size_t close = v.find(quote, 3);
  if (close != std::string_view::npos) {
    if (!restIsComment(v, close + 3)) return std::nullopt;
    return ConfigObjValue{"", std::string(v.substr(3, close - 3)), false};
  }
  std::string joined(v.substr(3));
  for (size_t j = i + 1; j < lines.size(); ++j) {
    joined += '\n';
    const size_t end = lines[j].find(quote);
    if (end == std::string_view::npos) {
      joined += lines[j];
      continue;
    }
    if (!restIsComment(lines[j], end + 3)) return std::nullopt;
    joined += lines[j].substr(0, end);
    i = j;
    return ConfigObjValue{"", std::move(joined), false};
  }
  return std::nullopt;
}

// Adds the key line `i` to `section` (`i` moves past a value over several lines);
// false when the line is skipped.
bool addValue(const std::vector<std::string_view>& lines, size_t& i, ConfigObjSection& section) {
  std::optional<KeyLine> key = readKey(lines[i]);
  if (!key) return false;
  const std::string_view v = key->value;
  std::optional<ConfigObjValue> value =
      v.substr(0, 3) == "'''" || v.substr(0, 3) == "\"\"\"" ? readMultiline(v, lines, i) : readValue(v);
  if (!value || key->key.empty() || section.value(key->key)) return false;
  value->key = std::move(key->key);
  section.values.push_back(std::move(*value));
  return true;
}

}  // namespace

const ConfigObjValue* ConfigObjSection::value(std::string_view key) const {
  for (const ConfigObjValue& v : values)
    if (v.key == key) return &v;
  return nullptr;
}

const ConfigObjSection* ConfigObjSection::section(std::string_view name) const {
  for (const ConfigObjSection& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

ConfigObjFile readConfigObj(std::string_view text) {
  ConfigObjFile file;
  const std::vector<std::string_view> lines = splitLines(text);
  Nesting nesting{{&file.top}};
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t first = skipSpace(line, 0);
    if (first == line.size() || line[first] == '#') continue;
    const int lineNumber = static_cast<int>(i) + 1;
    if (std::optional<Header> h = readHeader(line)) {
      if (!openSection(*h, nesting)) file.skipped.push_back(lineNumber);
      continue;
    }
    if (nesting.discardBelow >= 0 || !addValue(lines, i, *nesting.chain.back())) file.skipped.push_back(lineNumber);
  }
  return file;
}

}  // namespace tolve::vdir

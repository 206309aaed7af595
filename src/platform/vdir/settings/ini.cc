/*
 * Reads INI text in the manner of Python's configparser, but lists lines it cannot use in
 * `skipped` and carries on. readIni goes through the text once, remembering the current section
 * and the value that deeper-indented lines may continue, and at the end spreads the DEFAULT values
 * over the other sections.
 */
#include "platform/vdir/settings/ini.h"

#include <algorithm>
#include <cctype>

namespace tolve::vdir {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The cast matters: std::tolower is undefined for negative values, which bytes above 127 can be
// where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Compares exactly, and readIni stores keys in lower case, so `key` must be given in lower case.
const std::string* IniSection::value(std::string_view key) const {
  for (const auto& [k, v] : values)
    if (k == key) return &v;
  return nullptr;
}

IniFile readIni(std::string_view text) {
  IniFile file;
  IniSection* section = nullptr;  // null: before the first section, or in a skipped one
  bool skippingSection = false;
  std::string* open = nullptr;  // the value that more deeply indented lines continue
  size_t openIndent = 0;
  std::vector<std::string> blanks;  // blank lines inside `open`, kept only if more follows
  int lineNumber = 0;
  size_t at = 0;
  // Sections are appended while `section` points into the vector: keep it stable.
  file.sections.reserve(std::count(text.begin(), text.end(), '['));
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    const std::string_view content = trim(line);
    if (content.empty()) {
      if (open) blanks.emplace_back();
      continue;
    }
    // Tested before continuation, so an indented comment inside a value is dropped without ending
    // that value.
    if (content[0] == '#' || content[0] == ';') continue;
    const size_t indent = static_cast<size_t>(line.find_first_not_of(" \t\r\v\f"));
    // "a = 1", a blank line and "  2" give "1\n\n2". An indented "[x]" or "k = v" is value text
    // here too.
    if (open && indent > openIndent) {
      for (const std::string& b : blanks) *open += "\n" + b;
      blanks.clear();
      *open += "\n";
      *open += content;
      continue;
    }
    open = nullptr;
    blanks.clear();
    openIndent = indent;
    if (content[0] == '[') {
      const size_t close = content.rfind(']');
      // The name runs to the last bracket, and "[]" is no header.
      if (close != std::string_view::npos && close > 1) {
        const std::string name(content.substr(1, close - 1));
        const bool seen = std::any_of(file.sections.begin(), file.sections.end(),
                                      [&](const IniSection& s) { return s.name == name; });
        if (seen) {
          file.skipped.push_back(lineNumber);
          section = nullptr;
          skippingSection = true;
        } else {
          file.sections.push_back(IniSection{name, {}});
          section = &file.sections.back();
          skippingSection = false;
        }
        continue;
      }
    }
    if (!section) {
      if (!skippingSection || content[0] != '[') file.skipped.push_back(lineNumber);
      continue;
    }
    // The first divider of either kind splits the line: "a:b=c" gives key "a" and value "b=c".
    const size_t divider = content.find_first_of("=:");
    const std::string key = divider == std::string_view::npos ? "" : lower(trim(content.substr(0, divider)));
    // An empty key also covers a line without a divider, so `divider` is valid below. Of two equal
    // keys the first stays.
    if (key.empty() || section->value(key)) {
      file.skipped.push_back(lineNumber);
      continue;
    }
    section->values.emplace_back(key, std::string(trim(content.substr(divider + 1))));
    // Even an empty value can be continued: "k =" followed by "  x" gives "\nx".
    open = &section->values.back().second;
  }
  // configparser's DEFAULT section lends its values to every other section.
  auto defaults = std::find_if(file.sections.begin(), file.sections.end(),
                               [](const IniSection& s) { return s.name == "DEFAULT"; });
  if (defaults != file.sections.end()) {
    // Copied first, because the erase destroys or overwrites the original. A section's own value
    // wins over a lent one, and DEFAULT itself is not in the result.
    const IniSection lent = *defaults;
    file.sections.erase(defaults);
    for (IniSection& s : file.sections)
      for (const auto& [k, v] : lent.values)
        if (!s.value(k)) s.values.emplace_back(k, v);
  }
  return file;
}

}  // namespace tolve::vdir

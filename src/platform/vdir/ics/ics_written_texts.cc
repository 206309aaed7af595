#include "platform/vdir/ics/ics_written_texts.h"

#include <strings.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tolve::vdir {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr size_t kTexts = 3;
constexpr std::array<icalproperty_kind, kTexts> kKinds = {ICAL_SUMMARY_PROPERTY, ICAL_LOCATION_PROPERTY,
                                                          ICAL_DESCRIPTION_PROPERTY};
constexpr std::array<std::string_view, kTexts> kNames = {"SUMMARY", "LOCATION", "DESCRIPTION"};

// One VEVENT's first value of each text property, as written (escaped, unfolded).
using Written = std::array<std::optional<std::string>, kTexts>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

// RFC 5545 TEXT escapes; any other backslash stays.
std::string unescaped(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char next = v[++i];
    if (next == 'n' || next == 'N') {
      out += '\n';
    } else if (next == '\\' || next == ',' || next == ';') {
      out += next;
    } else {
      out += '\\';
      out += next;
    }
  }
  return out;
}

// The value of a content line whose name ends at `nameEnd`: after the first ":" outside a
// quoted parameter.
std::optional<std::string_view> valueOf(std::string_view line, size_t nameEnd) {
  bool quoted = false;
  for (size_t i = nameEnd; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) return line.substr(i + 1);
  }
  return std::nullopt;
}

// The physical lines of a text, without their line ends.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (at_ >= text_.size()) return false;
    size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(at_, end - at_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at_ = end + 1;
    return true;
  }
  // The folded continuations (lines starting with a blank) that follow, unread.
  std::vector<std::string_view> continuations() {
    std::vector<std::string_view> out;
    for (size_t at = at_; at < text_.size() && isBlank(text_[at]);) {
      std::string_view line;
      next(line);
      out.push_back(line.substr(1));
      at = at_;
    }
    return out;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The written texts of each VEVENT directly under the first VCALENDAR of `text`; only
// values with blanks around them are kept (the others need nothing).
std::vector<Written> writtenTexts(std::string_view text) {
  enum class Kind { calendar, event, other };
  std::vector<Written> out;
  std::vector<std::array<bool, kTexts>> seen;
  std::vector<Kind> open;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    // Names are short: writers fold only values.
    if (line.empty() || isBlank(line.front())) continue;
    // Most lines are none of these; their names tell by length alone, and none is
    // longer than 11.
    size_t nameLength = 0;
    while (nameLength < line.size() && nameLength < 12 && line[nameLength] != ';' && line[nameLength] != ':')
      ++nameLength;
    if (nameLength != 3 && nameLength != 5 && nameLength != 7 && nameLength != 8 && nameLength != 11) continue;
    const std::string_view name = line.substr(0, nameLength);
    if (sameName(name, "BEGIN")) {
      const std::string_view value = valueOf(line, nameLength).value_or("");
      const Kind kind = sameName(value, "VCALENDAR") ? Kind::calendar
                        : sameName(value, "VEVENT")  ? Kind::event
                                                     : Kind::other;
      open.push_back(kind);
      if (open.size() == 2 && open[0] == Kind::calendar && kind == Kind::event) {
        out.emplace_back();
        seen.emplace_back();
      }
      continue;
    }
    if (sameName(name, "END")) {
      if (!open.empty()) open.pop_back();
      if (open.empty()) break;  // the first VCALENDAR ends
      continue;
    }
    if (open.size() != 2 || open[0] != Kind::calendar || open[1] != Kind::event) continue;
    for (size_t k = 0; k < kTexts; ++k) {
      if (!sameName(name, kNames[k]) || seen.back()[k]) continue;
      seen.back()[k] = true;
      const std::optional<std::string_view> value = valueOf(line, nameLength);
      if (!value) break;
      const std::vector<std::string_view> rest = lines.continuations();
      std::string_view last = *value;
      for (std::string_view part : rest)
        if (!part.empty()) last = part;
      const bool leading = !value->empty() ? isBlank(value->front())
                                           : !rest.empty() && !rest.front().empty() && isBlank(rest.front().front());
      if (!leading && (last.empty() || !isBlank(last.back()))) break;
      std::string unfolded(*value);
      for (std::string_view part : rest) unfolded.append(part);
      out.back()[k] = std::move(unfolded);
      break;
    }
  }
  return out;
}

const char* textOf(icalproperty* p, size_t k) {
  switch (k) {
    case 0: return icalproperty_get_summary(p);
    case 1: return icalproperty_get_location(p);
    default: return icalproperty_get_description(p);
  }
}

void setText(icalproperty* p, size_t k, const std::string& value) {
  switch (k) {
    case 0: icalproperty_set_summary(p, value.c_str()); break;
    case 1: icalproperty_set_location(p, value.c_str()); break;
    default: icalproperty_set_description(p, value.c_str()); break;
  }
}

// libical's note that it dropped property `k` for having no value.
icalproperty* dropNote(icalcomponent* event, size_t k) {
  const std::string note = "No value for " + std::string(kNames[k]) + " property";
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
    const char* text = icalproperty_get_xlicerror(p);
    if (text && std::string_view(text).substr(0, note.size()) == note) return p;
  }
  return nullptr;
}

void restore(icalcomponent* event, size_t k, std::string_view written) {
  icalproperty* p = icalcomponent_get_first_property(event, kKinds[k]);
  if (p) {
    const char* read = textOf(p, k);
    if (read && unescaped(trimmed(written)) == read) setText(p, k, unescaped(written));
    return;
  }
  // Blanks only: libical dropped the property and noted that in its place.
  icalproperty* note = trimmed(written).empty() ? dropNote(event, k) : nullptr;
  if (!note) return;
  icalcomponent_remove_property(event, note);
  icalproperty_free(note);
  p = icalproperty_new(kKinds[k]);
  setText(p, k, unescaped(written));
  icalcomponent_add_property(event, p);
}

// Whether some SUMMARY, LOCATION or DESCRIPTION line (named in upper case, as writers
// do) starts its value with a blank or ends its last line with one. Most files have
// none, and this look at each line's first letters is a third of the full reading.
bool mayHaveBlanks(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    std::string_view name;
    switch (line.front()) {
      case 'S': name = kNames[0]; break;
      case 'L': name = kNames[1]; break;
      case 'D': name = kNames[2]; break;
      default: continue;
    }
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
        (line[name.size()] != ':' && line[name.size()] != ';'))
      continue;
    const std::optional<std::string_view> value = valueOf(line, name.size());
    if (!value) continue;
    if (!value->empty() && isBlank(value->front())) return true;
    std::string_view last = *value;
    for (std::string_view part : lines.continuations()) {
      if (value->empty() && last.empty() && !part.empty() && isBlank(part.front())) return true;
      if (!part.empty()) last = part;
    }
    if (!last.empty() && isBlank(last.back())) return true;
  }
  return false;
}

}  // namespace

void keepWrittenBlanks(icalcomponent* calendar, std::string_view text, const ical::Held&) {
  if (!calendar || !mayHaveBlanks(text)) return;
  const std::vector<Written> written = writtenTexts(text);
  std::vector<icalcomponent*> events;
  // External iterators: the component's own one may be in use by the caller.
  for (icalcompiter it = icalcomponent_begin_component(calendar, ICAL_VEVENT_COMPONENT); icalcompiter_deref(&it);
       icalcompiter_next(&it))
    events.push_back(icalcompiter_deref(&it));
  if (events.size() != written.size()) return;  // not the same reading of the file: leave it
  for (size_t i = 0; i < events.size(); ++i) {
    for (size_t k = 0; k < kTexts; ++k) {
      if (const std::optional<std::string>& value = written[i][k]) restore(events[i], k, *value);
    }
  }
}

}  // namespace tolve::vdir

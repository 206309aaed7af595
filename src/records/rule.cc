/*
 * Turns recurrence text into a RecurrenceRule: the text is cut at semicolons, each part at its
 * equals sign, and the pairs land in a map from which the known names are then read. Names match
 * in either case, but frequency and weekday words only in upper case, as the tables spell them. A
 * missing or unknown frequency gives no rule at all, while other unusable parts are skipped or
 * fall back to a default.
 */
#include "records/rule.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "records/case_map.h"

namespace tolve {

namespace {

constexpr std::array<std::pair<std::string_view, Frequency>, 4> kFrequencies{{
    {"DAILY", Frequency::daily}, {"WEEKLY", Frequency::weekly}, {"MONTHLY", Frequency::monthly},
    {"YEARLY", Frequency::yearly}}};

constexpr std::array<std::pair<std::string_view, int>, 7> kWeekdays{{
    {"SU", 1}, {"MO", 2}, {"TU", 3}, {"WE", 4}, {"TH", 5}, {"FR", 6}, {"SA", 7}}};

// Splits at every `separator`, dropping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(separator, from);
    if (at == std::string_view::npos) at = text.size();
    if (at > from) pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return pieces;
}

// An optional single sign, then ASCII digits only, within int64.
std::optional<int64_t> integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+"; the grammar has been checked above.
  std::string_view number = text[0] == '+' ? digits : text;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number beyond int64 arrives here as an error and counts as unreadable.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

bool isAscii(unsigned char c) { return c < 0x80; }

// The last two user-perceived characters (grapheme clusters) of an entry, or the
// whole entry when it is shorter.
std::string lastTwoCharacters(std::string_view entry) {
  if (entry.size() <= 2) return std::string(entry);
  std::string_view tail = entry.substr(entry.size() - 2);
  // Two ASCII bytes after an ASCII byte are two clusters unless they are "\r\n".
  if (isAscii(tail[0]) && isAscii(tail[1]) && isAscii(entry[entry.size() - 3]) &&
      tail != "\r\n") {
    return std::string(tail);
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(entry.data(), static_cast<int32_t>(entry.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without an iterator the last two bytes stand in, which still match a plain weekday code.
  if (U_FAILURE(status) || !clusters) return std::string(tail);
  clusters->setText(text);
  // Boundaries are UTF-16 offsets into `text`, so the cut is made there and not in the UTF-8
  // entry.
  int32_t start = clusters->last();
  for (int i = 0; i < 2 && start != icu::BreakIterator::DONE && start > 0; ++i) {
    start = clusters->previous();
  }
  if (start == icu::BreakIterator::DONE) start = 0;
  std::string out;
  text.tempSubString(start).toUTF8String(out);
  return out;
}

template <class Code, size_t N>
std::optional<Code> lookUp(const std::array<std::pair<std::string_view, Code>, N>& table,
                           std::string_view word) {
  for (const auto& [name, code] : table) {
    if (name == word) return code;
  }
  return std::nullopt;
}

}  // namespace

std::optional<RecurrenceRule> rule(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;

  // The values are views into *text, which outlives the map.
  std::map<std::string, std::string_view> values;  // upper-cased name -> last value
  for (std::string_view part : split(*text, ';')) {
    std::vector<std::string_view> pieces = split(part, '=');
    // Empty pieces are already gone, so "COUNT=" has one piece and leaves an earlier COUNT in
    // force, while "COUNT==5" has two and reads as 5.
    if (pieces.size() != 2) continue;
    values[upperCased(pieces[0])] = pieces[1];
  }
  auto valueOf = [&values](const char* name) -> std::optional<std::string_view> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };

  auto freq = valueOf("FREQ");
  if (!freq) return std::nullopt;
  auto frequency = lookUp(kFrequencies, *freq);
  if (!frequency) return std::nullopt;

  RecurrenceRule result;
  result.frequency = *frequency;
  // Both a missing and an unreadable INTERVAL give 1.
  result.interval = integer(valueOf("INTERVAL").value_or("1")).value_or(1);
  if (auto byDay = valueOf("BYDAY")) {
    std::vector<int> days;
    for (std::string_view entry : split(*byDay, ',')) {
      // Only the end of an entry counts: "-1SU" is looked up as "SU" and adds 1, its ordinal
      // dropped. Unknown entries are skipped, and repeated days stay repeated.
      if (auto day = lookUp(kWeekdays, lastTwoCharacters(entry))) days.push_back(*day);
    }
    // Set even when no entry matched, so "BYDAY=XX" gives an empty list, distinct from the absent
    // one of a text without BYDAY.
    result.daysOfTheWeek = std::move(days);
  }
  // An unreadable COUNT leaves the rule without an end by count.
  if (auto count = valueOf("COUNT")) result.occurrenceCount = integer(*count);
  return result;
}

}  // namespace tolve

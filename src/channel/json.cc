#include "channel/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolve {

namespace {

// The library's own writer; everything below writes exactly what this would.
std::string dumpLikeLibrary(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Length of the well-formed UTF-8 sequence at text[i], whose lead byte is 0x80 or
// above; 0 when there is none (stray continuation, overlong form, surrogate, past
// U+10FFFF, or cut short).
size_t utf8Length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// True when any of the eight bytes is below 0x20, '"', '\\' or 0x80 and above.
bool needsCare(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto hasZero = [](uint64_t w) { return (w - kOnes) & ~w; };
  const uint64_t below = (word - kOnes * 0x20) & ~word;
  return ((below | hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\')) | word) &
          kHigh) != 0;
}

}  // namespace

void JsonText::value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      char separator = '{';
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        put(separator);
        separator = ',';
        string(key);
        put(':');
        this->value(member);
      }
      put(separator == '{' ? "{}" : "}");
      return;
    }
    case Json::value_t::array: {
      char separator = '[';
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        put(separator);
        separator = ',';
        this->value(element);
      }
      put(separator == '[' ? "[]" : "]");
      return;
    }
    case Json::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      put(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::null:
      put("null");
      return;
    case Json::value_t::number_integer:
      integer(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned: {
      char* at = room(24);
      used_ = static_cast<size_t>(std::to_chars(at, at + 24, value.get<uint64_t>()).ptr - text_.data());
      return;
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) {
        put("null");
        return;
      }
      // The library's own shortest round-trip digits (Grisu2) with its exponent
      // limits and ".0" on whole values; std::to_chars differs in both.
      char* at = room(64);
      used_ = static_cast<size_t>(nlohmann::detail::to_chars(at, at + 64, number) - text_.data());
      return;
    }
    default:  // binary and discarded values, which no message holds
      put(dumpLikeLibrary(value));
      return;
  }
}

// Valid UTF-8 is copied in runs; text with any invalid sequence goes to the library
// as a whole, so its replacement characters land exactly where it puts them.
void JsonText::string(std::string_view text) {
  const size_t start = used_;
  put('"');
  size_t copied = 0;  // text[copied, i) is waiting to be copied
  size_t i = 0;
  while (i < text.size()) {
    uint64_t word;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needsCare(word)) {
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8Length(text, i);
      if (length == 0) {
        used_ = start;
        put(dumpLikeLibrary(Json(text)));
        return;
      }
      i += length;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      put(text.substr(copied, i - copied));
      escape(c);
      copied = ++i;
    } else {
      ++i;
    }
  }
  put(text.substr(copied));
  put('"');
}

void JsonText::escape(unsigned char c) {
  switch (c) {
    case '\b': put("\\b"); return;
    case '\t': put("\\t"); return;
    case '\n': put("\\n"); return;
    case '\f': put("\\f"); return;
    case '\r': put("\\r"); return;
    case '"': put("\\\""); return;
    case '\\': put("\\\\"); return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(std::string_view(escaped, sizeof escaped));
    }
  }
}

void JsonText::integer(int64_t number) {
  char* at = room(24);
  used_ = static_cast<size_t>(std::to_chars(at, at + 24, number).ptr - text_.data());
}

void JsonText::grow(size_t size) { text_.resize(std::max({2 * text_.size(), used_ + size, size_t{1024}})); }

std::string JsonText::finish() && {
  text_.resize(used_);
  return std::move(text_);
}

std::string serialize(const Json& message) {
  JsonText writer;
  writer.value(message);
  return std::move(writer).finish();
}

namespace {

// Deepest nesting of arrays and objects outside strings; stops counting once the
// limit is passed. Malformed text is left for the parser to reject.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']': case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

}  // namespace

Json parseLine(std::string_view line) {
  // The parser takes a NUL byte for the end of its input, so a line with a request
  // before the NUL would pass as that request. A NUL has no place in JSON text.
  if (line.find('\0') != std::string_view::npos || nestedTooDeep(line)) return Json(Json::value_t::discarded);
  return Json::parse(line.begin(), line.end(), nullptr, false);
}

}  // namespace tolve

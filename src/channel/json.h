#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tolve {

// Message objects keep key order and every value as it came (signed and unsigned
// 64-bit integers, doubles, strings, null, arrays, objects).
using Json = nlohmann::ordered_json;

// Compact one-line JSON text. Invalid UTF-8 in strings is replaced rather than
// thrown on, so a broken calendar title cannot lose a whole reply. The text is byte
// for byte what message.dump(-1, ' ', false, error_handler_t::replace) gives, only
// faster; the unit tests hold the two side by side.
std::string serialize(const Json& message);

// Compact JSON text written piece by piece into one buffer, which keeps its room
// across clear(), so that writing many small values costs no allocation each. What
// value() and string() write is byte for byte what serialize() gives for them.
class JsonText {
 public:
  void value(const Json& value);
  // A JSON string: serialize(Json(text)) without making the value.
  void string(std::string_view text);
  // Text that is JSON already (punctuation, keys, literals), as it is.
  void raw(std::string_view bytes) { put(bytes); }
  void raw(char c) { put(c); }
  // A JSON integer.
  void integer(int64_t number);

  std::string_view view() const { return {text_.data(), used_}; }
  size_t size() const { return used_; }
  void clear() { used_ = 0; }
  std::string finish() &&;

 private:
  void escape(unsigned char c);
  // At least `size` writable bytes at the cursor.
  char* room(size_t size) {
    if (text_.size() - used_ < size) grow(size);
    return text_.data() + used_;
  }
  // Kept out of line so that room() and put() stay small enough to inline.
  [[gnu::noinline]] void grow(size_t size);
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  std::string text_;  // bytes past used_ are spare room
  size_t used_ = 0;
};

// Parses one request line. Returns a discarded value (is_discarded()) for anything
// that is not one JSON text (a NUL byte anywhere included), and for documents nested deeper than kMaxDepth, which would
// otherwise overflow the library's recursive writer and destructor.
Json parseLine(std::string_view line);

inline constexpr int kMaxDepth = 512;

}  // namespace tolve

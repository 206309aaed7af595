#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tolve {

// Message objects keep key order and every value as it came (signed and unsigned
// 64-bit integers, doubles, strings, null, arrays, objects).
using Json = nlohmann::ordered_json;

// Compact one-line JSON text. Invalid UTF-8 in strings is replaced rather than
// thrown on, so a broken calendar title cannot lose a whole reply. The text is byte
// for byte what message.dump(-1, ' ', false, error_handler_t::replace) gives, only
// faster; the unit tests hold the two side by side.
std::string serialize(const Json& message);

// Parses one request line. Returns a discarded value (is_discarded()) for anything
// that is not one JSON text (a NUL byte anywhere included), and for documents nested deeper than kMaxDepth, which would
// otherwise overflow the library's recursive writer and destructor.
Json parseLine(std::string_view line);

inline constexpr int kMaxDepth = 512;

}  // namespace tolve

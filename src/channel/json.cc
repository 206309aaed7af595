#include "channel/json.h"

namespace tolve {

std::string serialize(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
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
  if (nestedTooDeep(line)) return Json(Json::value_t::discarded);
  return Json::parse(line.begin(), line.end(), nullptr, false);
}

}  // namespace tolve

// One request line as the helper reads it: parsed (or dropped), and every message
// made from it written back exactly as the library would, and read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channel/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const tolve::Json request = tolve::parseLine(line);
  if (request.is_discarded()) return 0;
  const std::string text = tolve::serialize(request);
  if (text != request.dump(-1, ' ', false, tolve::Json::error_handler_t::replace)) std::abort();
  if (text.find('\n') != std::string::npos) std::abort();
  const tolve::Json back = tolve::parseLine(text);
  if (back.is_discarded() || back != request) std::abort();
  return 0;
}

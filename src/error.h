#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolve {

// The one error type of the helper: what the wire needs of a failure. Errors the
// helper makes itself carry the domain "tolve"; platform refusals carry their
// service's domain and its own readable message.
struct Error {
  std::string domain;
  int code = 0;
  std::string message;

  static Error tolve(int code, std::string message) {
    return Error{"tolve", code, std::move(message)};
  }

  // A refusal of the operating system, errno `code`: what was being done
  // (`context`, e.g. "Cannot write ev1.ics"), then the system's own text for it, as
  // std::generic_category gives it. The one place errno becomes text.
  static Error posix(int code, std::string_view context = {}) {
    std::string text = std::generic_category().message(code);
    if (!context.empty()) text = std::string(context) + ": " + text;
    return Error{"posix", code, std::move(text)};
  }
};

}  // namespace tolve

#pragma once

#include <string>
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
};

}  // namespace tolve

#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolve {

// What a caller may do about a failure, for the few places that branch on it.
enum class ErrorKind {
  failed,    // anything else: the message says what
  conflict,  // another program changed the data meanwhile: read again and retry
  notFound,  // the event or calendar named is not there (any more)
  readOnly,  // the calendar takes no changes
};

// The one error type of the helper: what the wire needs of a failure, which is its
// message, and its kind for the callers that branch on it. A function that can fail
// returns std::optional<Error> (none: it succeeded); one that makes something returns
// it (empty on failure) and fills the Error it is given. Each layer makes its errors
// in one place: errno here (posix), libpulse's in pulse/connection, GLib's in
// eds/glib_ptr.h; the rest are the helper's own words.
// Errors the helper words itself carry the domain "tolve"; a platform's refusals
// carry their service's domain, its code and its own readable message.
struct Error {
  std::string domain = "tolve";
  int code = 0;
  std::string message;
  ErrorKind kind = ErrorKind::failed;

  Error() = default;
  Error(std::string domain, int code, std::string message, ErrorKind kind = ErrorKind::failed)
      : domain(std::move(domain)), code(code), message(std::move(message)), kind(kind) {}
  // A failure in the helper's own words, as the host reads it: implicit, so that a
  // refusal reads as its text (`return "No calendar has been set.";`).
  Error(std::string message) : message(std::move(message)) {}
  Error(const char* message) : message(message) {}

  static Error tolve(int code, std::string message) { return Error{"tolve", code, std::move(message)}; }
  static Error conflict(std::string message) { return Error{"tolve", 0, std::move(message), ErrorKind::conflict}; }
  static Error notFound(std::string message) { return Error{"tolve", 0, std::move(message), ErrorKind::notFound}; }
  static Error readOnly(std::string message) { return Error{"tolve", 0, std::move(message), ErrorKind::readOnly}; }

  // A refusal of the operating system, errno `code`: what was being done
  // (`context`, e.g. "Cannot write ev1.ics"), then the system's own text for it, as
  // std::generic_category gives it. The one place errno becomes text.
  static Error posix(int code, std::string_view context = {}) {
    std::string text = std::generic_category().message(code);
    if (!context.empty()) text = std::string(context) + ": " + text;
    return Error{"posix", code, std::move(text)};
  }

  bool is(ErrorKind k) const { return kind == k; }

  // An error is equal to the text it reads as, and prints as it.
  friend bool operator==(const Error& error, const std::string& text) { return error.message == text; }
  friend bool operator==(const Error& error, const char* text) { return error.message == text; }
  friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message; }
};

}  // namespace tolve

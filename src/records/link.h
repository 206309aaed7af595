#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolve {

// The link that a host's "url" text stands for: the text unchanged when it is an
// RFC 3986 URI reference (absolute or relative), else no link. Text with blanks,
// control characters, non-ASCII bytes or stray delimiters is no link.
std::optional<std::string> parseLink(std::string_view text);

}  // namespace tolve

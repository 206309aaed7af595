#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolve {

// The link that a host's "url" text stands for: the text unchanged when it is an
// RFC 3986 URI reference (absolute or relative), else no link. Text with blanks,
// control characters, non-ASCII bytes or stray delimiters is no link.
std::optional<std::string> parseLink(std::string_view text);

// The RFC 3986 scheme of a link: ALPHA *(ALPHA / DIGIT / "+" / "-" / ".") before its
// first ":", as written; empty when the link has none.
std::string_view uriScheme(std::string_view link);

// The link with its scheme in lower case (RFC 3986's canonical form); the rest as written.
std::string withLowerScheme(std::string_view link);

}  // namespace tolve

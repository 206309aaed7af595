/*
 * Checks a link part by part against the characters RFC 3986 allows there, without decoding or
 * changing anything. parseLink cuts the fragment off first, then the query, the scheme and the
 * authority; what remains is the path, and one bad part refuses the whole text. Fragment, query,
 * userinfo, host name and path go through consistsOf, to which the caller gives the extra
 * delimiters its part may hold. uriScheme serves both parseLink and withLowerScheme, so the two
 * agree on where a scheme ends.
 */
#include "records/link.h"

#include <algorithm>

namespace tolve {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or starts a
// complete percent escape.
bool consistsOf(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" gives 2 >= 2 and is refused, "%41" gives 2 >= 3
      // and goes on.
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// IPv6address or IPvFuture, between the brackets of an IP-literal. The IPv6 form is
// checked for its alphabet and shape, not for every compression rule.
bool isIpLiteral(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
    const size_t dot = text.find('.');
    // A dot before index 2 leaves no version digits: "v.x" has it at 1, "v1.x" at 2.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
    if (!std::all_of(text.begin() + 1, text.begin() + dot, isHexDigit)) return false;
    const std::string_view rest = text.substr(dot + 1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  if (text.find(':') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool isAuthority(std::string_view text) {
  // The first "@" ends the userinfo; a second one stays in the rest, where no check lets it
  // through.
  const size_t at = text.find('@');
  if (at != std::string_view::npos) {
    if (!consistsOf(text.substr(0, at), ":")) return false;
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !isIpLiteral(text.substr(1, close - 1))) return false;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    if (!consistsOf(text.substr(0, colon), "")) return false;
  }
  // An empty port passes, as in "host:"; "host:1:2" leaves "1:2" here and fails on its colon.
  return std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::string_view uriScheme(std::string_view link) {
  const size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(link[0])) return {};
  const std::string_view scheme = link.substr(0, colon);
  const bool valid = std::all_of(scheme.begin(), scheme.end(),
                                 [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
  return valid ? scheme : std::string_view();
}

std::string withLowerScheme(std::string_view link) {
  std::string out(link);
  for (size_t i = 0; i < uriScheme(link).size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

std::optional<std::string> parseLink(std::string_view text) {
  std::string_view rest = text;
  const size_t hash = rest.find('#');
  // The fragment has to go before the query is sought, since it may itself hold a "?". A second
  // "#" fails the check.
  if (hash != std::string_view::npos) {
    if (!consistsOf(rest.substr(hash + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    if (!consistsOf(rest.substr(question + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, question);
  }
  // A ":" before the first "/" ends a scheme; a relative reference may not have one there.
  if (const std::string_view scheme = uriScheme(rest); !scheme.empty()) {
    rest.remove_prefix(scheme.size() + 1);
  } else if (rest.find(':') < rest.find('/')) {
    return std::nullopt;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (!isAuthority(rest.substr(0, slash))) return std::nullopt;
    // After an authority the path is empty or starts with "/", because the authority runs up to
    // the first slash.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!consistsOf(rest, ":@/")) return std::nullopt;
  return std::string(text);
}

}  // namespace tolve

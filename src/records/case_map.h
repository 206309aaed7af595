#pragma once

#include <string>
#include <string_view>

namespace tolve {

// Full Unicode case mapping in the root locale (never the user's: no Turkish dotless
// i), so "ß" upper-cases to "SS". Ill-formed UTF-8 never throws: ICU maps what it can
// and the writer replaces what is left.
std::string lowerCased(std::string_view text);
std::string upperCased(std::string_view text);

// Full Unicode case folding, for comparing texts without regard to case (e-mail
// addresses); ill-formed UTF-8 becomes U+FFFD.
std::string caseFolded(std::string_view text);

}  // namespace tolve

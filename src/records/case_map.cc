/*
 * Maps UTF-8 text to lower or upper case and folds it for comparison. Case mapping takes a
 * byte-wise path for pure ASCII and goes to ICU for the rest, while folding uses ICU for every
 * text.
 */
#include "records/case_map.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tolve {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// For ASCII text the full mapping is exactly the ASCII one; the fast path matters for
// the event builder, which lower-cases every participant address.
std::string mapAscii(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string mapWithIcu(std::string_view text, bool upper) {
  std::string out;
  // The size is only a hint for reserving space; the sink appends, so the result may outgrow the
  // input.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  // On an ICU error the text comes back unmapped, not cut short.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::string mapCase(std::string_view text, bool upper) {
  if (isAscii(text)) return mapAscii(text, upper);
  return mapWithIcu(text, upper);
}

}  // namespace

std::string lowerCased(std::string_view text) { return mapCase(text, false); }

std::string upperCased(std::string_view text) { return mapCase(text, true); }

// Folding goes through UTF-16 and can lengthen text: "Straße" and "STRASSE" both become "strasse".
std::string caseFolded(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

}  // namespace tolve

/*
 * Checks both directions of the JSON text: what serialize() writes and which lines parseLine()
 * accepts. Hand-picked values are held against exact expected bytes and against reference(), the
 * library's own dump. RandomJson then builds nested documents from one seeded engine, and
 * serialize() has to agree with reference() on each of them. The parsing cases ask only whether
 * the result was discarded, not what it holds.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "channel/json.h"

namespace tolve {
namespace {

// serialize() is a hand-written writer; the library's own dump, with the same
// settings, is the reference it must match byte for byte.
std::string reference(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each value is compared twice, so a failure shows whether serialize() left the expected text or
// the library's dump did.
TEST(Serialize, TrickyValuesMatchTheLibrary) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  // The number of U+FFFD marks depends on where a sequence breaks. E2 82 is a proper start that
  // stops early and gives one mark. In E0 80 AF the second byte can't follow E0, so each of the
  // three bytes gets its own mark.
  const Case cases[] = {
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, R"({"a":[],"o":{}})"},
      {"key order kept", Json{{"z", 1}, {"a", 2}}, R"({"z":1,"a":2})"},
      {"short escapes", Json("\"\\/\b\f\n\r\t"), R"("\"\\/\b\f\n\r\t")"},
      {"other controls", Json(std::string("\x00\x01\x0b\x1f\x7f", 5)), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"escape after a long clean run", Json("abcdefghijklmnop\"q"), R"("abcdefghijklmnop\"q")"},
      {"valid multibyte", Json("é€😀\xF4\x8F\xBF\xBF"), "\"é€😀\xF4\x8F\xBF\xBF\""},
      {"stray continuation", Json("a\x80z"), "\"a\xEF\xBF\xBDz\""},
      {"overlong two-byte", Json("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong three-byte", Json("\xE0\x80\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", Json("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", Json("\xF4\x90\x80\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut short at the end", Json("ab\xE2\x82"), "\"ab\xEF\xBF\xBD\""},
      {"cut short then ASCII", Json("\xE2\x82z\n"), "\"\xEF\xBF\xBDz\\n\""},
      {"invalid key", Json{{"k\xFF", "v\n"}}, "{\"k\xEF\xBF\xBD\":\"v\\n\"}"},
      {"integers", Json{std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0, -7},
       "[-9223372036854775808,18446744073709551615,0,-7]"},
      {"whole doubles", Json{1.0, -0.0, 0.0, 1e15, 1e16, 1700000000000.0}, "[1.0,-0.0,0.0,1e+15,1e+16,1700000000000.0]"},
      {"fractions and exponents", Json{0.1, 1e-4, 1e-5, 5e-324, 1.7976931348623157e308, -2.5e-300},
       "[0.1,0.0001,1e-05,5e-324,1.7976931348623157e+308,-2.5e-300]"},
      {"not finite", Json{kInf, -kInf, std::numeric_limits<double>::quiet_NaN()}, "[null,null,null]"},
      {"literals", Json{true, false, nullptr}, "[true,false,null]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize(c.value), c.text) << c.name;
    EXPECT_EQ(serialize(c.value), reference(c.value)) << c.name;
  }
}

// Random documents with a fixed seed: every kind of value, nested, with strings
// that mix clean runs, escapes, valid and broken UTF-8, and doubles drawn from all
// bit patterns (NaN, infinities, subnormals, whole values).
class RandomJson {
 public:
  // The same seed gives the same run of draws, so a failing document can be built again from its
  // number.
  explicit RandomJson(uint64_t seed) : random_(seed) {}

  // Arrays and objects are the last two of nine choices, and at depth 0 only the first seven can
  // be drawn, which ends the recursion. A call with depth 4 therefore nests containers at most
  // four deep.
  Json value(int depth) {
    switch (below(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return below(2) == 1;
      // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted draws would
      // nearly all be huge. The signed shift keeps the sign, so a negative draw shrinks towards
      // -1.
      case 2: return static_cast<int64_t>(random_()) >> below(64);
      case 3: return random_() >> below(64);
      case 4: return number();
      case 5:
      case 6: return text();
      case 7: {
        Json::array_t array;
        for (size_t n = below(6); n > 0; --n) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        Json::object_t object;
        // emplace_back appends without looking for an equal key, so empty and repeated keys can
        // occur and both writers must treat them alike.
        for (size_t n = below(6); n > 0; --n) object.emplace_back(text(), value(depth - 1));
        return object;
      }
    }
  }

 private:
  // The distribution includes both ends, hence n - 1. n must be at least 1, since 0 would wrap
  // round to the largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  double number() {
    switch (below(4)) {
      case 0: return std::bit_cast<double>(random_());
      case 1: return static_cast<double>(static_cast<int64_t>(random_()) >> below(64));
      case 2: return static_cast<double>(static_cast<int64_t>(random_() >> below(64))) / 1000.0;
      // Exponents run from -1100 to 1099, past both ends of the double range: those below -1074
      // give 0 and those from 1024 up give infinity.
      default: return std::ldexp(1.0, static_cast<int>(below(2200)) - 1100);
    }
  }

  // Pieces are joined blindly, so a lone \xC2 followed by \x80 becomes a valid character, while
  // other neighbours leave it broken. The fixed pieces hold no NUL; one can come only from the
  // random single bytes. A quarter of the strings draw from up to 299 pieces, the others from up
  // to 7.
  std::string text() {
    static const char* const kPieces[] = {
        "plain words ", "x", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "é", "€", "😀",
        "\xF4\x8F\xBF\xBF", "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xE0\xA0", "\xE0\x9F\xBF",
        "\xED\x9F\xBF", "\xED\xA0\x80", "\xEF\xBF\xBE", "\xF0\x90\x80", "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "0123456789abcdef"};
    std::string out;
    const size_t pieces = below(4) == 0 ? below(300) : below(8);
    for (size_t n = 0; n < pieces; ++n) {
      if (below(3) == 0) {
        out.push_back(static_cast<char>(below(256)));
      } else {
        out += kPieces[below(std::size(kPieces))];
      }
    }
    return out;
  }

  std::mt19937_64 random_;
};

TEST(Serialize, RandomDocumentsMatchTheLibrary) {
  RandomJson random(20240611);
  for (int n = 0; n < 20000; ++n) {
    Json value = random.value(4);
    ASSERT_EQ(serialize(value), reference(value)) << "document " << n;
  }
}

TEST(ParseLine, OnlyOneWholeJsonTextIsARequest) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {"object", R"({"cmd":"ping","id":5})", true},
      {"surrounding blanks", " \t{\"cmd\":\"ping\"} ", true},
      {"escaped NUL in a string", R"({"cmd":"ping","x":"a\u0000b"})", true},
      // The parser stops reading at a NUL byte as if the text ended there.
      {"NUL after the object", "{\"cmd\":\"ping\",\"id\":5}\0{\"x\":1}"s, false},
      {"NUL right after the object", "{\"cmd\":\"ping\",\"id\":5}\0"s, false},
      {"NUL inside a string", "{\"cmd\":\"pi\0ng\"}"s, false},
      {"NUL before the object", "\0{\"cmd\":\"ping\"}"s, false},
      {"trailing text", R"({"cmd":"ping"} x)", false},
      {"two objects", R"({"cmd":"ping"}{"cmd":"ping"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!parseLine(c.line).is_discarded(), c.accepted) << c.name;
}

}  // namespace
}  // namespace tolve

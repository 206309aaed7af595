#include "records/link.h"

#include <gtest/gtest.h>

namespace tolve {
namespace {

TEST(Link, UriReferencesAreKeptAsWritten) {
  for (const char* text : {
           "https://meet.example.org/j/123?pwd=a%2Fb#top",
           "HTTPS://Example.ORG",
           "mailto:ann@example.org",
           "urn:uuid:7f3c-11",
           "tel:+49-30-1234",
           "http://user:pw@[2001:db8::1]:8080/p",
           "http://[v1.fe80::a+en1]/",
           "ftp://host:/",
           "file:///tmp/a%20b",
           "//example.org/path",
           "/absolute/path",
           "relative/path;x=1",
           "?only=query",
           "#only-fragment",
           "a+b.c-d:rest",
       }) {
    EXPECT_EQ(parseLink(text), std::optional<std::string>(text)) << text;
  }
}

// Most entries are a good link with one defect: %4 is an escape cut short, 80a is no port number,
// a second # can't stand inside a fragment, and a scheme can't begin with a digit.
TEST(Link, OtherTextIsNoLink) {
  for (const char* text : {
           "not a link",
           "https://example.org/a b",
           "https://example.org/\t",
           "https://example.org/\n",
           "https://exämple.org/",
           "https://example.org/%zz",
           "https://example.org/%4",
           "https://example.org/#a#b",
           "https://example.org/<x>",
           "https://example.org/\"q\"",
           "https://example.org/a\\b",
           "https://ex[ample.org/",
           "http://[::1/",
           "http://[zz::1]/",
           "http://host:80a/",
           "http://a@b@c/",
           "1http://example.org",
           "://example.org",
           "{}",
       }) {
    EXPECT_EQ(parseLink(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tolve

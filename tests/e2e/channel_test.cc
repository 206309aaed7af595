/*
 * Runs the helper as a process and checks its line protocol: a JSON request per input line, a JSON
 * reply that carries the request's id, and a "ready" event at the start. Each test starts its own
 * helpers, so no state passes from one test to the next. Input that must get no answer is followed
 * by a valid ping, whose reply shows that the helper has read on; a short drain then has to come
 * back empty.
 */
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Turns off awaitReady for tests that wait for "ready" themselves or write before it has come.
Helper::Options noWait(std::filesystem::path home = {}) {
  Helper::Options options;
  options.home = std::move(home);
  options.awaitReady = false;
  return options;
}

TEST(Channel, AnnouncesReadyWithAccessWordOfTheStore) {
  {
    Helper helper(noWait());
    auto ready = helper.awaitEvent("ready");
    ASSERT_TRUE(ready);
    // The whole object is compared, so an additional field fails too. Without a calendar directory
    // the word is "unknown"; the empty data/calendars directory made below turns it into "full".
    EXPECT_EQ(*ready, (Json{{"event", "ready"}, {"calendar", "unknown"}}));
  }
  TempDir home;
  std::filesystem::create_directories(home.path() / "data" / "calendars");
  Helper helper(noWait(home.path()));
  auto ready = helper.awaitEvent("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["calendar"], "full");
  EXPECT_EQ(helper.call({{"cmd", "ping"}, {"id", 1}})["result"],
            (Json{{"pong", true}, {"calendar", "full"}}));
}

TEST(Channel, StoreRootThatIsAFileIsDenied) {
  TempDir home;
  writeFile(home.path() / "data" / "calendars", "not a directory");
  Helper helper(noWait(home.path()));
  auto ready = helper.awaitEvent("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["calendar"], "denied");
}

TEST(Channel, PingWithoutIdIsAnsweredWithIdZero) {
  Helper helper;
  helper.write("{\"cmd\":\"ping\"}\n");
  auto reply = helper.awaitReply(0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"id", 0}, {"ok", true},
                          {"result", {{"pong", true}, {"calendar", "unknown"}}}}));
}

TEST(Channel, IdsComeBackWithTheirTypeAndValue) {
  Helper helper;
  // Includes the smallest signed and the largest unsigned 64-bit integer, which would lose digits
  // if ids passed through a double.
  const std::vector<std::string> ids = {
      "null", "\"abc\"", "-9223372036854775808", "18446744073709551615", "1.5",
      "1e300", "[1,\"x\",null]", "{\"a\":{\"b\":[]}}", "true", "\"\\u00e9\\n\"", "0",
  };
  for (const auto& idText : ids) {
    helper.write("{\"id\":" + idText + ",\"cmd\":\"ping\"}\n");
    Json id = Json::parse(idText);
    auto reply = helper.awaitReply(id);
    ASSERT_TRUE(reply) << idText;
    // JSON numbers of different types can compare equal, as 1 and 1.0 do, so the type and the
    // printed text are checked separately.
    EXPECT_EQ((*reply)["id"].type(), id.type()) << idText;
    EXPECT_EQ((*reply)["id"].dump(), id.dump()) << idText;
  }
}

TEST(Channel, MalformedLinesAreDroppedSilently) {
  Helper helper;
  for (const char* line : {"", "hello", "[1,2]", "42", "\"ping\"", "{}", "{\"cmd\":7}",
                           "{\"cmd\":null,\"id\":3}", "{\"cmd\":\"ping\"", "{\"cmd\":\"ping\"} x",
                           "\r", "{\"cmd\":\"ping\",\"id\":1,\"id\":}"}) {
    helper.write(std::string(line) + "\n");
  }
  // Some lines above carry an id, such as 3, and still must get no reply.
  helper.write("{\"cmd\":\"ping\",\"id\":\"after\"}\n");
  ASSERT_TRUE(helper.awaitReply("after"));
  EXPECT_TRUE(helper.drain(100ms).empty());
  EXPECT_TRUE(helper.badLines().empty());
}

TEST(Channel, UnknownCommandsNameThemselves) {
  Helper helper;
  // Names match by exact case, and a bare prefix such as "cal" is no command. The last name holds
  // a line feed and a quote, which must survive the trip through the error text.
  const std::vector<std::string> cmds = {"", "PING", "Ping", "cal", "calendar.x", "cal.nope",
                                         "cal.STATUS", "audio.nope", "audio", "x\ny\"z"};
  for (size_t i = 0; i < cmds.size(); ++i) {
    Json reply = helper.call({{"cmd", cmds[i]}, {"id", i}});
    EXPECT_EQ(reply, (Json{{"id", i}, {"ok", false}, {"error", "unknown command " + cmds[i]}}));
  }
  for (const auto& line : helper.rawLines()) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Channel, CrLfAndFinalLineWithoutLineFeed) {
  Helper helper;
  // Request 2 has no line feed, so the end of input has to complete it. Request 1 is awaited
  // first, while the input is still open.
  helper.write("{\"cmd\":\"ping\",\"id\":1}\r\n{\"cmd\":\"ping\",\"id\":2}");
  ASSERT_TRUE(helper.awaitReply(1));
  helper.closeInput();
  ASSERT_TRUE(helper.awaitReply(2));
  EXPECT_EQ(helper.waitExit(), 0);
}

TEST(Channel, EndOfInputExitsWithStatusZeroAndWritesNothingMore) {
  Helper helper;
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(), 0);
  EXPECT_EQ(helper.rawLines().size(), 1u);  // "ready" only
}

TEST(Channel, RequestsQueuedBeforeReadyAreAnswered) {
  Helper helper(noWait());
  helper.write("{\"cmd\":\"ping\",\"id\":1}\n{\"cmd\":\"ping\",\"id\":2}\n");
  EXPECT_TRUE(helper.awaitEvent("ready"));
  EXPECT_TRUE(helper.awaitReply(1));
  EXPECT_TRUE(helper.awaitReply(2));
}

TEST(Channel, HostileLinesAreSurvived) {
  Helper helper;
  // A million unclosed brackets would exhaust the stack of a parser that recurses once per level.
  helper.write(std::string(1'000'000, '[') + "\n");
  helper.write("{\"cmd\":\"ping\",\"id\":1}\n");
  ASSERT_TRUE(helper.awaitReply(1, 10000ms));

  // Valid JSON, but nested far deeper than any request needs.
  std::string deep = "{\"cmd\":\"ping\",\"id\":2,\"x\":" + std::string(100'000, '[') +
                     std::string(100'000, ']') + "}\n";
  helper.write(deep);
  helper.write("{\"cmd\":\"ping\",\"id\":3}\n");
  ASSERT_TRUE(helper.awaitReply(3, 10000ms));

  // 50u << 20 is 52,428,800 bytes without a line feed, hence the longer wait for the next reply.
  helper.write(std::string(50u << 20, 'x') + "\n");
  helper.write("{\"cmd\":\"ping\",\"id\":4}\n");
  ASSERT_TRUE(helper.awaitReply(4, 20000ms));

  helper.write("{\"cmd\":\"ping\",\"id\":\"\xff\xfe\"}\n");
  // The explicit length keeps the NUL, at which a plain C string would end: 14 bytes before it,
  // the NUL itself and 8 after it make 23.
  helper.write(std::string("{\"cmd\":\"ping\",\0\"id\":5}\n", 23));
  helper.write(std::string("\0\0\0\n", 4));
  // A whole request and then a NUL is still not one JSON text.
  helper.write(std::string_view("{\"cmd\":\"ping\",\"id\":7}\0{\"x\":1}\n", 30));
  helper.write("{\"cmd\":\"ping\",\"id\":6}\n");
  ASSERT_TRUE(helper.awaitReply(6));

  auto rest = helper.drain(100ms);
  // The streamed message is evaluated only on failure, so front() is not called on an empty
  // result.
  EXPECT_TRUE(rest.empty()) << rest.front().dump();
  EXPECT_TRUE(helper.badLines().empty());
  EXPECT_TRUE(helper.running());
}

TEST(Channel, LongValidLineIsStillServed) {
  Helper helper;
  // 20 MiB of padding in a valid request: any limit on line length has to lie above this.
  std::string big(20u << 20, 'a');
  helper.write("{\"cmd\":\"ping\",\"id\":1,\"pad\":\"" + big + "\"}\n");
  EXPECT_TRUE(helper.awaitReply(1, 20000ms));
}

}  // namespace
}  // namespace e2e

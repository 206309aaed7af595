#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "channel/output.h"

namespace tolve {
namespace {

// A temporary file for an FdOutput to write to, and the text written.
class TempFile {
 public:
  TempFile() : file_(std::tmpfile()) {}
  ~TempFile() { std::fclose(file_); }
  int fd() const { return ::fileno(file_); }
  std::string text() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return lines;
}

TEST(Output, EnvelopesAreExact) {
  TempFile file;
  FdOutput out(file.fd());
  out.reply(Json("x"), Json{{"a", 1}});
  out.fail(Json(nullptr), "bad \"thing\"\nhappened");
  out.send(Json{{"event", "calendar-changed"}});
  EXPECT_EQ(file.text(),
            "{\"id\":\"x\",\"ok\":true,\"result\":{\"a\":1}}\n"
            "{\"id\":null,\"ok\":false,\"error\":\"bad \\\"thing\\\"\\nhappened\"}\n"
            "{\"event\":\"calendar-changed\"}\n");
}

TEST(Output, InvalidUtf8StillGivesOneValidLine) {
  TempFile file;
  FdOutput out(file.fd());
  out.send(Json{{"event", "x"}, {"title", std::string("caf\xc3 \xff ok")}});
  auto lines = splitLines(file.text());
  ASSERT_EQ(lines.size(), 1u);
  Json parsed = Json::parse(lines[0], nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["title"], "caf\xef\xbf\xbd \xef\xbf\xbd ok");
}

TEST(Output, ConcurrentWritersProduceWholeLinesOnly) {
  TempFile file;
  FdOutput out(file.fd());
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out, t] {
      for (int i = 0; i < kEach; ++i) {
        // Large enough that one write can be split by the kernel if unguarded.
        out.reply(Json(t * kEach + i), Json{{"pad", std::string(5000 + i, 'a' + t)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = splitLines(file.text());
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::vector<bool> seen(kThreads * kEach);
  for (const auto& line : lines) {
    Json m = Json::parse(line, nullptr, false);
    ASSERT_TRUE(m.is_object()) << line.substr(0, 80);
    int id = m["id"].get<int>();
    int t = id / kEach;
    EXPECT_EQ(m["result"]["pad"], std::string(5000 + id % kEach, 'a' + t));
    seen[id] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

// A streamed reply goes out in pieces while it is made; messages other threads send
// meanwhile neither block nor cut into its line: they follow it, in their order.
TEST(Output, MessagesSentWhileAReplyStreamsFollowItsLine) {
  TempFile file;
  FdOutput out(file.fd());
  std::string expected = R"({"id":"big","ok":true,"result":[)";
  {
    ReplyWriter writer(out, Json("big"));
    writer.append("[");
    writer.stream();
    for (int i = 0; i < 3000; ++i) {
      const std::string element = (i ? "," : "") + Json(std::string(1000, 'a' + i % 26)).dump();
      writer.append(element);
      expected += element;
      if (i == 1500) {
        // Pieces of a MiB have gone out by now; three messages from another
        // thread, one of them as text already.
        std::thread other([&out] {
          out.send(Json{{"event", "first"}});
          out.reply(Json(7), Json(true));
          out.sendLine("{\"event\":\"as text\"}\n");
        });
        other.join();  // returns at once: nothing waits for the reply's end
      }
    }
    writer.append("]");
    writer.send();
  }
  expected += "]}";
  out.send(Json{{"event", "after"}});
  const std::vector<std::string> lines = splitLines(file.text());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(lines[1], R"({"event":"first"})");
  EXPECT_EQ(lines[2], R"({"id":7,"ok":true,"result":true})");
  EXPECT_EQ(lines[3], R"({"event":"as text"})");
  EXPECT_EQ(lines[4], R"({"event":"after"})");
}

// A streamed line its maker never finished (an exception) still ends, and what was
// held goes out after it: the helper goes on speaking.
TEST(Output, AStreamLeftUnfinishedEndsItsLine) {
  TempFile file;
  FdOutput out(file.fd());
  {
    ReplyWriter writer(out, Json(1));
    writer.append("[1");
    writer.stream();
    std::thread([&out] { out.send(Json{{"event", "held"}}); }).join();
  }
  out.send(Json{{"event", "after"}});
  const std::vector<std::string> lines = splitLines(file.text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1,"ok":true,"result":[1)");
  EXPECT_EQ(lines[1], R"({"event":"held"})");
  EXPECT_EQ(lines[2], R"({"event":"after"})");
}

}  // namespace
}  // namespace tolve

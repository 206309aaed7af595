#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "channel/output.h"

namespace tolve {
namespace {

// Points standard output at a temporary file for the test's lifetime.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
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
  CapturedStdout out;
  reply(Json("x"), Json{{"a", 1}});
  fail(Json(nullptr), "bad \"thing\"\nhappened");
  send(Json{{"event", "calendar-changed"}});
  EXPECT_EQ(out.text(),
            "{\"id\":\"x\",\"ok\":true,\"result\":{\"a\":1}}\n"
            "{\"id\":null,\"ok\":false,\"error\":\"bad \\\"thing\\\"\\nhappened\"}\n"
            "{\"event\":\"calendar-changed\"}\n");
}

TEST(Output, InvalidUtf8StillGivesOneValidLine) {
  CapturedStdout out;
  send(Json{{"event", "x"}, {"title", std::string("caf\xc3 \xff ok")}});
  auto lines = splitLines(out.text());
  ASSERT_EQ(lines.size(), 1u);
  Json parsed = Json::parse(lines[0], nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["title"], "caf\xef\xbf\xbd \xef\xbf\xbd ok");
}

TEST(Output, ConcurrentWritersProduceWholeLinesOnly) {
  CapturedStdout out;
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Large enough that one write can be split by the kernel if unguarded.
        reply(Json(t * kEach + i), Json{{"pad", std::string(5000 + i, 'a' + t)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = splitLines(out.text());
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

}  // namespace
}  // namespace tolve

#include "helper/src/service/hub/log_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velora::helper {
namespace {

// Feeds `bytes` through a pipe into pipe_core_stderr and returns the ring.
std::vector<std::string> Feed(const std::string& bytes, LogRing& ring) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  pipe_core_stderr(fds[0], ring);
  return ring.lines();
}

TEST(LogRingTest, KeepsTheLast100LinesOldestFirst) {
  LogRing ring;
  EXPECT_EQ(ring.joined(), "");
  for (int i = 1; i <= 150; ++i) ring.push_log_line("l" + std::to_string(i));
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "l51");
  EXPECT_EQ(lines.back(), "l150");
  EXPECT_TRUE(ring.joined().starts_with("l51\nl52\n"));
  EXPECT_TRUE(ring.joined().ends_with("\nl150"));
}

TEST(LogRingTest, ReaderSplitsLinesAndStopsAtInvalidUtf8) {
  struct Row {
    std::string name, bytes;
    std::vector<std::string> want;
  } rows[] = {
      {"crlf and lf", "a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}},
      {"last line without newline", "a\nb", {"a", "b"}},
      {"utf-8 kept", "h\xc3\xa9llo\n", {"h\xc3\xa9llo"}},
      {"invalid line ends feeding", "a\nb\xff\nc\n", {"a"}},
      {"overlong form refused", "a\n\xc0\xaf\nc\n", {"a"}},
      {"surrogate refused", "a\n\xed\xa0\x80\nc\n", {"a"}},
  };
  for (const auto& r : rows) {
    LogRing ring;
    EXPECT_EQ(Feed(r.bytes, ring), r.want) << r.name;
  }
}

}  // namespace
}  // namespace velora::helper

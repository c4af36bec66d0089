#include "helper/src/service/hub/log_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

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

// A core that writes one endless line holds the helper's reader to one line's worth of memory:
// the line is cut at the limit, back to whole characters, and the next line comes through.
TEST(LogRingTest, AnOverlongLineIsCutAtTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // An "é" (two bytes) straddles the limit; 4 MiB more of the line follow it.
  const std::string head(kMaxCoreLogLine - 1, 'a');
  std::thread writer([fd = fds[1], &head] {
    std::string bytes = head + "\xc3\xa9" + std::string(size_t{4} << 20, 'b') + "\r\nnext\n";
    for (std::string_view rest(bytes); !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  LogRing ring;
  pipe_core_stderr(fds[0], ring);
  writer.join();
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{head, "next"}));
}

}  // namespace
}  // namespace velora::helper

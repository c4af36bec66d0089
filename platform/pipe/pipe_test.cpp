#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/testsupport/wait_testing.h"

namespace velora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::clock::ManualClock;

const ClockPtr& Sys() { return orvane::clock::System(); }

std::string UniquePath(const char* tag) {
  return std::string("\\\\.\\pipe\\VeloraTest_") + tag + "_" + std::to_string(::getpid());
}

TEST(Pipe, DialReachesListenerAndCarriesBytesBothWays) {
  auto path = UniquePath("echo");
  auto ln = ListenPipe(Sys(), path);
  ASSERT_TRUE(ln) << ln.error().Text();
  std::thread server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    uint8_t buf[5];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(buf, *n)));
  });
  auto c = DialPipe(Sys(), path);
  ASSERT_TRUE(c) << c.error().Text();
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE((*c)->Write(hello));
  uint8_t got[5];
  size_t have = 0;
  while (have < 5) {
    auto n = (*c)->Read(std::span<uint8_t>(got + have, 5 - have));
    ASSERT_TRUE(n);
    have += *n;
  }
  EXPECT_EQ(std::string(got, got + 5), "hello");
  server.join();
  auto eof = (*c)->Read(got);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(orvane::Is(eof.error(), ErrPipeEOF()));
}

// The listening socket of the pipe path, made by a child process that has become `uid`, handed
// back over a socket pair; -1 when that failed.
int ListenAs(uid_t uid, const std::string& path) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(1);
    auto fd = ListenPipeSocket(path);
    if (!fd) ::_exit(2);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &*fd, sizeof(int));
    ::_exit(::sendmsg(sv[1], &msg, 0) == 1 ? 0 : 3);
  }
  int got = -1;
  if (pid > 0 && ::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&got, CMSG_DATA(c), sizeof(int));
    }
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  ::close(sv[0]);
  ::close(sv[1]);
  return got;
}

// Any user can serve any pipe path: the owner of a path is read from the system, and a client
// opens only a pipe of its own user, whoever holds the listener afterwards.
TEST(Pipe, APipeOfAnotherUserIsKnownByItsOwnerAndNotOpened) {
  auto mine = UniquePath("mine");
  auto ln = ListenPipe(Sys(), mine);
  ASSERT_TRUE(ln) << ln.error().Text();
  auto owner = PipeServerOwner(mine);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, ::geteuid());
  auto nobody = PipeServerOwner(UniquePath("nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Code(), std::error_code(ENOENT, std::generic_category()));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a pipe as another user";
  constexpr uid_t kOther = 54321;
  auto theirs = UniquePath("theirs");
  int fd = ListenAs(kOther, theirs);
  ASSERT_GE(fd, 0);
  owner = PipeServerOwner(theirs);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, kOther);
  auto c = DialPipe(Sys(), theirs);
  ASSERT_FALSE(c);
  EXPECT_TRUE(orvane::Is(c.error(), ErrPipeForeign())) << c.error().Text();
  EXPECT_EQ(c.error().Text(), "open " + theirs + ": the pipe is served by another user");
  ::close(fd);
}

TEST(Pipe, MissingPipeFailsAtOnce) {
  auto start = Clock::now();
  auto c = DialPipe(Sys(), UniquePath("missing"));
  ASSERT_FALSE(c);
  EXPECT_LT(Clock::now() - start, 500ms) << "a missing pipe is not retried";
}

// The retry pauses and the budget are read on the clock the dial was given: on a manual clock the
// dial tries again each time the clock has moved by `retry`, and gives up exactly when the next try
// would pass the budget, however much real time went by.
TEST(Pipe, BusyPipeIsRetriedOnTheGivenClockThenGivesUp) {
  auto path = UniquePath("busy");
  auto ln = ListenPipe(Sys(), path, 0);
  ASSERT_TRUE(ln);
  // Fill the accept queue without accepting.
  std::vector<PipeConnPtr> held;
  for (int i = 0; i < 8; ++i) {
    auto c = DialPipe(Sys(), path, 0ms);
    if (!c) break;
    held.push_back(*c);
  }
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->Now();
  std::optional<Result<PipeConnPtr>> out;
  std::atomic<bool> done{false};
  std::thread dialer([&] {
    out = DialPipe(clock, path, 200ms, 10ms);
    done = true;
  });
  int pauses = 0;
  while (!done) {
    if (clock->Sleepers() == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // A pause on the clock holds the dial: its wait is pending until the clock moves (a pause
    // that also ended in real time would show in the count of pauses below).
    EXPECT_FALSE(done);
    ++pauses;
    clock->Advance(10ms);
  }
  dialer.join();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_TRUE(orvane::Is(out->error(), ErrPipeBusy())) << out->error().Text();
  // Tries at 0, 10, ..., 200 ms with a pause after each but the last: one more pause would pass
  // the budget.
  EXPECT_EQ(pauses, 20);
  EXPECT_EQ(clock->Now() - t0, 200ms);

  // The same on the system clock: real pauses, a real budget.
  auto start = Clock::now();
  auto c = DialPipe(Sys(), path, 200ms, 10ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_TRUE(orvane::Is(c.error(), ErrPipeBusy())) << c.error().Text();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
}

// A connection without a clock is a programming error, refused when it is built.
TEST(Pipe, RefusesToBeBuiltWithoutAClock) {
  EXPECT_THROW((void)DialPipe(nullptr, UniquePath("noclock")), std::invalid_argument);
  EXPECT_THROW((void)ListenPipe(nullptr, UniquePath("noclock")), std::invalid_argument);
  EXPECT_THROW((void)PipePair(nullptr), std::invalid_argument);
}

// The write deadline is read on the connection's clock: a stalled write on a manual clock goes on
// waiting in real time until the clock passes the deadline, then times out; a later deadline lets
// the write go on once the reader drains.
TEST(Pipe, WriteDeadlineOnTheConnectionsClockTimesOutAndCanBeMovedOn) {
  auto clock = std::make_shared<ManualClock>();
  auto [a, b] = PipePair(clock, 4096);
  std::vector<uint8_t> big(1 << 20, 'x');
  ASSERT_TRUE(a->SetWriteDeadline(clock->Now() + 100ms));
  std::atomic<size_t> sent{0};
  std::atomic<bool> failed{false};
  Result<size_t> r;
  std::thread writer([&, a = a] {
    for (;;) {
      r = a->Write(std::span<const uint8_t>(big).subspan(sent));
      if (!r) break;
      sent += *r;
    }
    failed = true;
  });
  ASSERT_TRUE(orvane::testsupport::WaitUntil([&] { return sent.load() > 0; }));
  // Real time passes while the write is stalled (it wakes every 100 ms to look at the clock): a
  // deadline read on the real clock would end it within this time.
  EXPECT_FALSE(orvane::testsupport::WaitUntil([&] { return failed.load(); }, 300ms))
      << "timed out before the clock reached the deadline";
  EXPECT_GT(sent.load(), 0u);
  EXPECT_LT(sent.load(), big.size());
  clock->Advance(100ms);
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
  ASSERT_TRUE(a->SetWriteDeadline(clock->Now() + 5s));
  std::thread reader([&, b = b] {
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    while (total < big.size()) {
      auto n = b->Read(buf);
      if (!n) break;
      total += *n;
    }
    EXPECT_EQ(total, big.size());
  });
  while (sent < big.size()) {
    auto w = a->Write(std::span<const uint8_t>(big).subspan(sent));
    ASSERT_TRUE(w) << w.error().Text();
    sent += *w;
  }
  reader.join();
}

// Whether the thread sleeps in the kernel (its state in /proc is S).
bool Asleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return false;
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'S';
}

TEST(Pipe, CloseWakesABlockedReader) {
  auto [a, b] = PipePair(Sys());
  std::atomic<pid_t> reader{0};
  std::atomic<bool> returned{false};
  std::thread t([&, b = b] {
    uint8_t buf[1];
    reader = static_cast<pid_t>(::syscall(SYS_gettid));
    auto r = b->Read(buf);
    EXPECT_FALSE(r);
    returned = true;
  });
  // The reader is blocked in its read before the close.
  ASSERT_TRUE(orvane::testsupport::WaitUntil(
      [&] { return reader.load() != 0 && Asleep(reader.load()) && !returned.load(); }));
  b->Close();
  t.join();
}

}  // namespace
}  // namespace velora::platform

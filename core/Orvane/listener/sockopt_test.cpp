// The socket options the inbound socket factory puts on listening sockets and accepted
// connections, read back from the kernel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <functional>
#include <future>

#include "adapter/inbound/inbound.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"

namespace orvane::listener {
namespace {

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

bool KernelHasMultipath() {
  int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(ListenSocketOptions, FastOpenMultipathAndKeepAliveFollowTheSettings) {
  runtime::WorkerPool workers(1);
  struct Case {
    const char* name;
    bool tfo, mptcp;
    std::optional<adapter::inbound::Settings::KeepAlive> keep_alive;
    int want_keep_alive;  // SO_KEEPALIVE of an accepted socket; -1: not checked
  } cases[] = {
      {"all off", false, false, adapter::inbound::Settings::KeepAlive{true, {}, {}}, 0},
      {"all on", true, true,
       adapter::inbound::Settings::KeepAlive{false, std::chrono::seconds(7),
                                             std::chrono::seconds(3)},
       1},
      {"no keep-alive source", false, false, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = std::make_shared<adapter::inbound::Settings>();
    settings->SetTfo(c.tfo);
    settings->SetMPTCP(c.mptcp);
    if (c.keep_alive) settings->SetKeepAliveSource([ka = *c.keep_alive] { return ka; });
    adapter::inbound::ListenConfig lc(settings, clock::System());
    auto ex = workers.At(0).GetExecutor();
    auto l = lc.ListenOn(ex, "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    auto* tl = dynamic_cast<net::TCPListener*>(l->get());
    ASSERT_NE(tl, nullptr);
    const int fd = tl->NativeHandle();
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN) > 0, c.tfo);
    const bool multipath = c.mptcp && KernelHasMultipath();
    EXPECT_EQ(tl->Multipath(), multipath);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_MPTCP, multipath);

    auto accepted = boost::asio::co_spawn(
                        ex,
                        [&]() -> net::Task<std::array<int, 3>> {
                          auto client =
                              co_await net::DialTCP(context::Background(), tl->AddrPort());
                          auto conn = co_await tl->Accept();
                          std::array<int, 3> got{-1, -1, -1};
                          if (!conn) co_return got;
                          auto* tc = dynamic_cast<net::TCPConn*>(conn->get());
                          if (!tc) co_return got;
                          const int cfd = tc->Socket().native_handle();
                          got = {IntOption(cfd, SOL_SOCKET, SO_KEEPALIVE),
                                 IntOption(cfd, IPPROTO_TCP, TCP_KEEPIDLE),
                                 IntOption(cfd, IPPROTO_TCP, TCP_KEEPINTVL)};
                          (void)(*conn)->Close();
                          if (client) (void)(*client)->Close();
                          co_return got;
                        },
                        boost::asio::use_future)
                        .get();
    if (c.want_keep_alive >= 0) {
      EXPECT_EQ(accepted[0], c.want_keep_alive);
    }
    if (c.want_keep_alive == 1) {
      EXPECT_EQ(accepted[1], 7);
      EXPECT_EQ(accepted[2], 3);
    }
    (void)(*l)->Close();
  }
  workers.Stop();
}

// Accepted connections and packet sockets keep their deadlines on the clock the socket factory
// was given: a read deadline ends the read only when that clock reaches it.
TEST(ListenConfigClock, AcceptedAndPacketSocketsKeepDeadlinesOnTheGivenClock) {
  runtime::WorkerPool workers(1);
  auto ex = workers.At(0).GetExecutor();
  auto clock = std::make_shared<clock::ManualClock>();
  adapter::inbound::ListenConfig lc(std::make_shared<adapter::inbound::Settings>(), clock);
  struct Open {
    const char* name;
    std::function<net::Task<Result<size_t>>()> read;  // arms a one-second deadline, then reads
  };
  auto l = lc.ListenOn(ex, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  auto* tl = dynamic_cast<net::TCPListener*>(l->get());
  ASSERT_NE(tl, nullptr);
  auto pc = lc.ListenPacketOn(ex, "udp", "127.0.0.1:0");
  ASSERT_TRUE(pc) << pc.error().Text();
  net::ConnPtr client, accepted;
  const Open cases[] = {
      {"accepted stream",
       [&]() -> net::Task<Result<size_t>> {
         auto c = co_await net::DialTCP(context::Background(), tl->AddrPort());
         if (!c) co_return Fail(c.error());
         client = *c;
         auto a = co_await tl->Accept();
         if (!a) co_return Fail(a.error());
         accepted = *a;
         (void)accepted->SetReadDeadline(clock->Now() + std::chrono::seconds(1));
         std::vector<uint8_t> b(16);
         co_return co_await accepted->Read(b);
       }},
      {"packet socket",
       [&]() -> net::Task<Result<size_t>> {
         (void)(*pc)->SetReadDeadline(clock->Now() + std::chrono::seconds(1));
         std::vector<uint8_t> b(16);
         auto r = co_await (*pc)->ReadFrom(b);
         if (!r) co_return Fail(r.error());
         co_return r->n;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = boost::asio::co_spawn(ex, c.read(), boost::asio::use_future);
    // The clock moves only once the worker has armed the deadline (its wait, one second from
    // now, is on the clock): armed after the move, it would fall due a second later than that.
    // A read that ended already (a deadline on another clock) fails just below.
    const auto due = clock->Now() + std::chrono::seconds(1);
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      const auto p = clock->Pending();
      return std::count(p.begin(), p.end(), due) == 1 ||
             read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, std::chrono::seconds(30)));
    // Real time does not end the read; only the clock reaching the deadline does.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock->Advance(std::chrono::seconds(1));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(read.get());
  }
  if (client) (void)client->Close();
  if (accepted) (void)accepted->Close();
  (void)(*pc)->Close();
  (void)(*l)->Close();
  workers.Stop();
}

}  // namespace
}  // namespace orvane::listener

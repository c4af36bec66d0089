#include "common/net/wrap/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/tcp.h"

namespace orvane::net::wrap {
namespace {

namespace asio = boost::asio;

// A wrapper that hides its upstream from the relay (so bytes go through user space).
class Opaque final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
};

// A wrapper that adds nothing and says so.
class Transparent final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

Task<std::pair<ConnPtr, ConnPtr>> TcpPair(TCPListener& l) {
  auto c = co_await DialTCP(context::Background(), l.AddrPort());
  auto s = co_await l.Accept();
  co_return std::pair<ConnPtr, ConnPtr>{*c, *s};
}

Task<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return out;
}

Task<void> WriteStr(ConnPtr c, std::string s) {
  (void)co_await c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(Relay, HalfCloseKeepsTheOtherDirection) {
  struct Case {
    std::string name;
    int wrap;  // 0 none, 1 opaque (user-space copy), 2 transparent (looked through)
    bool want_spliced;
  } cases[] = {{"spliced", 0, true}, {"copied", 1, false}, {"looked through", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(l);
    RelayStats stats;
    std::string at_b, at_a;
    bool a_got_eof_before_b_done = false;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto [a, left] = co_await TcpPair(**l);
          auto [right, b] = co_await TcpPair(**l);
          if (c.wrap == 1) left = std::make_shared<Opaque>(left);
          if (c.wrap == 2) left = std::make_shared<Transparent>(left);
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, [&, left, right]() -> Task<void> {
            stats = co_await Relay(left, right);
          }, asio::detached);
          // a sends and ends its stream; b sees the bytes then EOF, yet b can still answer.
          co_await WriteStr(a, "ping");
          co_await CloseWrite(a);
          at_b = co_await ReadAll(b);
          std::string big(1 << 20, 'x');
          co_await WriteStr(b, "pong");
          co_await WriteStr(b, big);
          co_await CloseWrite(b);
          at_a = co_await ReadAll(a);
          a_got_eof_before_b_done = true;
          (void)a->Close();
          (void)b->Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_EQ(at_b, "ping");
    EXPECT_EQ(at_a.size(), 4u + (1u << 20));
    EXPECT_EQ(at_a.substr(0, 4), "pong");
    EXPECT_TRUE(a_got_eof_before_b_done);
    EXPECT_EQ(stats.left_to_right, 4u);
    EXPECT_EQ(stats.right_to_left, 4u + (1u << 20));
    EXPECT_EQ(stats.spliced, c.want_spliced);
  }
}

TEST(Relay, ContextCancelClosesBoth) {
  asio::io_context ioc;
  auto l = TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(l);
  std::optional<Status> result;
  std::string at_a;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto [a, left] = co_await TcpPair(**l);
        auto [right, b] = co_await TcpPair(**l);
        auto [ctx, cancel] = context::WithCancel(context::Background());
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&, ctx, left, right]() -> Task<void> {
          result = co_await RelayContext(ctx, left, right);
        }, asio::detached);
        co_await WriteStr(a, "mid");
        std::vector<uint8_t> buf(16);
        (void)co_await b->Read(buf);
        cancel();
        at_a = co_await ReadAll(a);  // ends once the relay closed its side
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), context::Canceled());
  EXPECT_EQ(at_a, "");
}

}  // namespace
}  // namespace orvane::net::wrap

/*
 * Drives the packet wrappers over loopback UDP sockets and, for the write lock, over a fake
 * connection that counts overlapping writes. Coroutine tests run to their end through RunCo, each
 * run on its own io_context. The cases cover which layer is chosen, how both receive paths treat
 * data and empty datagrams, how a deadline or Close ends a wait, and how sender addresses are
 * converted. A weak pointer shows when a held owner is released.
 */
#include "common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/un.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/net_testing.h"

namespace orvane::net::packet {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nettest::AsBytes;
using nettest::RunCo;
using nettest::Settle;
using nettest::Sleep;

// Port 0 lets the system pick a free port, so several sockets can be open at once; callers read
// the real one from LocalAddr.
Task<std::shared_ptr<UDPConn>> Listen() {
  auto ex = co_await asio::this_coro::executor;
  auto c = UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  EXPECT_TRUE(c.has_value());
  co_return *c;
}

std::string Text(const buf::Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.Len());
}

// A plain forwarding layer: not a UDP socket, not Enhanced, so it takes the generic path.
class Plain final : public ForwardingPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
};

TEST(NewEnhancePacketConn, PicksThePathAndNeverStacksALayer) {
  RunCo([]() -> Task<void> {
    auto udp = co_await Listen();
    auto e = NewEnhancePacketConn(udp);
    EXPECT_NE(dynamic_cast<EnhanceUDPConn*>(e.get()), nullptr);
    EXPECT_EQ(e->Upstream(), udp);
    EXPECT_EQ(NewEnhancePacketConn(e), e) << "already enhanced";

    auto plain = std::make_shared<Plain>(udp);
    // The choice looks only at the outermost object, so the UDP socket beneath Plain does not
    // matter.
    auto g = NewEnhancePacketConn(plain);
    EXPECT_NE(dynamic_cast<EnhancePacketConn*>(g.get()), nullptr);
    EXPECT_EQ(g->Upstream(), plain);
    EXPECT_EQ(NewEnhancePacketConn(g), g);
    EXPECT_TRUE(g->ReaderReplaceable() && g->WriterReplaceable());

    // Wrappers of this package are enhanced: wrapping them again adds nothing.
    auto ts = NewThreadSafePacketConn(udp);
    EXPECT_EQ(NewEnhancePacketConn(ts), ts);
    EXPECT_TRUE(ts->ReaderReplaceable());
    EXPECT_FALSE(ts->WriterReplaceable());
    EXPECT_NE(dynamic_cast<EnhanceUDPConn*>(ts->Upstream().get()), nullptr);
    udp->Close();
  });
}

TEST(WaitReadFrom, DatagramsThroughBothPaths) {
  struct Case {
    const char* name;
    bool generic;
    std::string payload;
  };
  const Case cases[] = {
      {"udp socket, data", false, "hello"},
      {"udp socket, zero-length datagram", false, ""},
      {"generic, data", true, "hello"},
      {"generic, zero-length datagram", true, ""},
  };
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      auto rx = co_await Listen();
      auto tx = co_await Listen();
      PacketConnPtr base = rx;
      if (c.generic) base = std::make_shared<Plain>(rx);
      auto e = NewEnhancePacketConn(base);
      // Sending first means the read has something to find and needs no second coroutine.
      co_await tx->WriteTo(AsBytes(c.payload), *rx->LocalAddr());
      auto d = co_await e->WaitReadFrom();
      CO_ASSERT(d.has_value());
      EXPECT_EQ(Text(d->data), c.payload) << c.name;
      // Cap tells the two outcomes apart: 0 for an empty Buffer, kPacketSize for a pooled one,
      // which keeps its full capacity even for the 5 bytes of hello.
      if (c.payload.empty()) {
        EXPECT_EQ(d->data.Cap(), 0u) << c.name << ": the buffer went back at once";
      } else {
        EXPECT_EQ(d->data.Cap(), buf::kPacketSize) << c.name;
      }
      CO_ASSERT(d->addr != nullptr);
      EXPECT_EQ(d->addr->String(), tx->LocalAddr()->String()) << c.name;
      rx->Close();
      tx->Close();
    });
  }
}

TEST(WaitReadFrom, UdpPathHonoursReadDeadlineAndClose) {
  RunCo([]() -> Task<void> {
    auto udp = co_await Listen();
    auto e = NewEnhancePacketConn(udp);
    e->SetReadDeadline(clock::System()->Now() + 50ms);
    auto start = clock::System()->Now();
    auto d = co_await e->WaitReadFrom();
    // Up to 5 ms early is tolerated; the point is that the read waited and did not fail at once.
    EXPECT_GE(clock::System()->Now() - start, 45ms);
    CO_ASSERT(!d);
    EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded())) << d.error().Text();
    // The deadline also reaches the socket for its own reads.
    std::array<uint8_t, 8> b;
    // Reads the socket directly, past the wrapper, so rd_ plays no part in this result.
    auto r = co_await udp->ReadFrom(b);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));

    // The zero time removes the expired deadline; left in place, it would end the next read before
    // Close gets its turn.
    e->SetReadDeadline(TimePoint{});
    auto ex = co_await asio::this_coro::executor;
    // A second coroutine has to do the closing, because this one is suspended in the read.
    asio::co_spawn(
        ex,
        [e]() -> Task<void> {
          co_await Settle();  // the wait below has started
          e->Close();
        },
        asio::detached);
    d = co_await e->WaitReadFrom();
    CO_ASSERT(!d);
    EXPECT_TRUE(Is(d.error(), ErrClosed())) << d.error().Text();
  });
}

TEST(SenderAddr, Families) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(53);
  v4.sin_addr.s_addr = htonl(0x7f000001);
  auto a = SenderAddr(reinterpret_cast<sockaddr*>(&v4), sizeof(v4));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "127.0.0.1:53");
  EXPECT_EQ(a->Network(), "udp");

  struct Case {
    uint32_t scope;
    const char* want;
  };
  // Scope 0 must leave the zone out, while 3 appears as the decimal suffix %3.
  for (auto c : {Case{0, "[fe80::1]:80"}, Case{3, "[fe80::1%3]:80"}}) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    v6.sin6_addr.s6_addr[0] = 0xfe;
    v6.sin6_addr.s6_addr[1] = 0x80;
    v6.sin6_addr.s6_addr[15] = 1;
    v6.sin6_scope_id = c.scope;
    auto b = SenderAddr(reinterpret_cast<sockaddr*>(&v6), sizeof(v6));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->String(), c.want);
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(SenderAddr(reinterpret_cast<sockaddr*>(&un), sizeof(un)), nullptr);
}

// Writes take 20 ms each and record how many overlap; reads answer at once.
class SlowWriter final : public PacketConn {
 public:
  explicit SlowWriter(Executor ex) : ex_(std::move(ex)) {}
  int in_flight = 0, max_in_flight = 0, reads = 0;
  Executor GetExecutor() const override { return ex_; }
  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    ++reads;
    co_return ReadFromResult{0, nullptr};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const NetAddr&) override {
    // The count goes up before the comparison, so two overlapping writes would leave a maximum of
    // 2.
    max_in_flight = std::max(max_in_flight, ++in_flight);
    co_await Sleep(20ms);
    --in_flight;
    // An empty payload is how the test asks for a failed write; it fails after the sleep, so the
    // lock is held just as long.
    if (b.empty()) co_return Fail(Error::New("write failed"));
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  NetAddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(TimePoint) override { return Ok(); }
  Status SetWriteDeadline(TimePoint) override { return Ok(); }

 private:
  Executor ex_;
};

TEST(ThreadSafePacketConn, WritesNeverOverlapAndReadsAreNotHeld) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<SlowWriter>(ex);
    auto ts = NewThreadSafePacketConn(w);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:9"));
    // Failure travels as a Result and not as an exception, so the && below does not cancel the
    // other writes.
    auto write = [&](std::string_view s) -> Task<Result<size_t>> {
      co_return co_await ts->WriteTo(AsBytes(s), *to);
    };
    auto read = [&]() -> Task<void> {
      co_await Sleep(5ms);  // while the first write holds the lock
      std::array<uint8_t, 4> b;
      (void)co_await ts->ReadFrom(b);
      EXPECT_EQ(w->in_flight, 1) << "the read ran while a write was in progress";
    };
    // The middle write fails: the lock must still be released for the third.
    auto [a, b, c] = co_await (write("one") && write("") && write("three"));
    // The write holds the lock for about 20 ms and the read starts after 5, so it sees in_flight
    // at 1; a read made to wait for the lock would see 0.
    co_await (write("x") && read());
    EXPECT_TRUE(a.has_value());
    EXPECT_FALSE(b.has_value());
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ(w->max_in_flight, 1);
    EXPECT_EQ(w->reads, 1);
  });
}

TEST(RefPacketConn, OwnerLivesUntilTheLastOperationReturns) {
  struct Owner {};
  std::weak_ptr<Owner> watch;
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto udp = co_await Listen();
    auto tx = co_await Listen();
    auto owner = std::make_shared<Owner>();
    watch = owner;
    auto ref = NewRefPacketConn(udp, owner);
    EXPECT_NE(dynamic_cast<EnhanceUDPConn*>(ref->Upstream().get()), nullptr);
    owner.reset();
    EXPECT_FALSE(watch.expired()) << "the wrapper holds its owner";
    // The task carries its own copies of ref_ and next_, made during this call, so dropping ref on
    // the next line leaves both alive.
    auto pending = asio::co_spawn(ex, ref->WaitReadFrom(), asio::use_awaitable);
    ref.reset();  // every other holder is gone; the operation is not started yet
    co_await Settle();
    EXPECT_FALSE(watch.expired()) << "held by the operation in progress";
    co_await tx->WriteTo(AsBytes("ping"), *udp->LocalAddr());
    auto d = co_await std::move(pending);
    CO_ASSERT(d.has_value());
    EXPECT_EQ(Text(d->data), "ping");
    // d holds only the datagram, so nothing still refers to the owner once the operation's frame
    // is gone.
    EXPECT_TRUE(watch.expired()) << "released once the operation returned";
    udp->Close();
    tx->Close();
  });
}

}  // namespace
}  // namespace orvane::net::packet

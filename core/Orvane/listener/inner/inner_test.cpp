#include "listener/inner/inner.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <optional>
#include <thread>

#include "common/net/deadline/deadline.h"
#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "component/http/http.h"
#include "constant/inbound_type.h"
#include "listener/listener_testing.h"

namespace orvane::listener::inner {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

// Answers every read with the same bytes upper-cased, so the caller sees its bytes went through
// the tunnel's end and came back.
class EchoTunnel : public testing::RecordingTunnel {
 protected:
  net::Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    std::vector<uint8_t> buf(256);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(std::toupper(buf[i]));
      if (!co_await conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)conn->Close();
  }
};

Task<std::string> RoundTrip(const net::ConnPtr& c, const std::string& text) {
  auto w = co_await c->Write(AsBytes(text));
  if (!w) co_return "write: " + w.error().Text();
  std::string got;
  std::vector<uint8_t> buf(64);
  while (got.size() < text.size()) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) co_return "read ended after " + got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// The stream reaches the tunnel as the engine's own connection: the caller's bytes arrive at the
// tunnel's end, its answer comes back, and the record carries Inner, the engine's process name,
// the destination and the named proxy only when one was named.
TEST(InnerTcp, StreamEntersTheTunnelAsTheEnginesOwnConnection) {
  struct Case {
    const char* address;
    const char* proxy;
    const char* host;
    const char* ip;
    uint16_t port;
  } cases[] = {
      {"provider.test:8080", "", "provider.test", "", 8080},
      {"[::1]:443", "Proxy A", "", "::1", 443},
      {"127.0.0.1:80", "G", "", "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto tunnel = std::make_shared<EchoTunnel>();
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto conn = HandleTcp(ex, tunnel, c.address, c.proxy, clock::System());
      CO_ASSERT(conn.has_value());
      std::string sent = "get /";
      std::string got = co_await RoundTrip(*conn, sent);
      EXPECT_EQ(got, "GET /");
      (void)(*conn)->Close();
    });
    auto records = tunnel->Records();
    ASSERT_EQ(records.size(), 1u);
    const auto& m = *records[0];
    EXPECT_EQ(m.type, constant::Type::kInner);
    EXPECT_EQ(m.net_work, constant::NetWork::kTCP);
    EXPECT_EQ(m.dns_mode, constant::DNSMode::kNormal);
    EXPECT_EQ(m.process, "Orvane");
    EXPECT_EQ(m.special_proxy, c.proxy);
    EXPECT_EQ(m.host, c.host);
    EXPECT_EQ(m.dst_ip.IsValid() ? m.dst_ip.String() : "", c.ip);
    EXPECT_EQ(m.dst_port, c.port);
    EXPECT_FALSE(m.src_ip.IsValid()) << "no source address for the engine's own connections";
    EXPECT_EQ(m.in_name, "");
  }
}

TEST(InnerTcp, RefusedBeforeTheTunnelSeesAnything) {
  auto tunnel = std::make_shared<EchoTunnel>();
  struct Case {
    constant::TunnelPtr tunnel;
    const char* address;
    const char* error;
  } cases[] = {
      {nullptr, "h:1", "tunnel uninitialized"},
      {tunnel, "no-port", "address no-port: missing port in address"},
  };
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (const auto& c : cases) {
      auto conn = HandleTcp(ex, c.tunnel, c.address, "", clock::System());
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().Text(), c.error);
    }
  });
  EXPECT_EQ(tunnel->Count(), 0u);
}

// Lets the tasks posted to ex run once.
Task<void> Yield(const net::Executor& ex) {
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// The caller's end of an inner stream keeps its deadlines on the clock it was given: a read
// deadline arms a wait on that clock and ends the read once the clock reaches it.
TEST(InnerTcp, DeadlinesAreOnTheGivenClock) {
  auto tunnel = std::make_shared<EchoTunnel>();
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto conn = HandleTcp(ex, tunnel, "127.0.0.1:80", "", clock);
    CO_ASSERT(conn.has_value());
    (void)(*conn)->SetReadDeadline(clock->Now() + std::chrono::seconds(1));
    std::optional<bool> read_failed;
    runtime::Spawn(
        ex,
        [c = *conn, &read_failed]() -> Task<void> {
          std::vector<uint8_t> b(8);
          auto n = co_await c->Read(b);
          read_failed = !n;
        },
        "inner read");
    // Let the read start waiting: its deadline is a wait on the manual clock.
    for (int i = 0; i < 10 && clock->Sleepers() == 0; ++i) co_await Yield(ex);
    EXPECT_EQ(clock->Sleepers(), 1u);
    EXPECT_FALSE(read_failed);
    clock->Advance(std::chrono::seconds(1));
    for (int i = 0; i < 10 && !read_failed; ++i) co_await Yield(ex);
    EXPECT_EQ(read_failed, std::optional<bool>(true));
    (void)(*conn)->Close();
  });
}

// The HTTP client's dialer: the proxy a request names travels in the dial's context; only TCP
// enters the tunnel, so anything else is refused and the client dials directly.
TEST(InnerDialer, CarriesTheNamedProxyAndRefusesPackets) {
  auto tunnel = std::make_shared<EchoTunnel>();
  auto dialer = New(tunnel, clock::System());
  RunCo([&]() -> Task<void> {
    // Arguments are named locals: g++ 12 mishandles temporaries inside co_await.
    const auto background = context::Background();
    const auto named =
        context::WithValue(background, component::http::SpecialProxyKey(), std::string("ss1"));
    const std::string tcp = "tcp", tcp4 = "tcp4", udp_net = "udp", any;
    const auto dest = netip::Destination::FromHost("geo.test", 80);
    const auto other = netip::Destination::FromHost("10.1.2.3", 81);
    const auto dns = netip::MustParseAddrPort("127.0.0.1:53");
    const std::string ping = "ping", x = "x";

    auto conn = co_await dialer->DialContext(named, tcp, dest);
    CO_ASSERT(conn.has_value());
    std::string got = co_await RoundTrip(*conn, ping);
    EXPECT_EQ(got, "PING");
    (void)(*conn)->Close();

    auto plain = co_await dialer->DialContext(background, tcp4, other);
    CO_ASSERT(plain.has_value());
    got = co_await RoundTrip(*plain, x);
    EXPECT_EQ(got, "X");
    (void)(*plain)->Close();

    auto udp = co_await dialer->DialContext(background, udp_net, dest);
    CO_ASSERT(!udp);
    EXPECT_EQ(udp.error().Text(), "unsupported network udp");
    auto packets = co_await dialer->ListenPacket(background, udp_net, any, dns);
    EXPECT_FALSE(packets.has_value());
  });
  auto records = tunnel->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->host, "geo.test");
  EXPECT_EQ(records[0]->special_proxy, "ss1");
  EXPECT_EQ(records[1]->dst_ip.String(), "10.1.2.3");
  EXPECT_EQ(records[1]->special_proxy, "");
}

// Keeps every datagram the engine wrote, so that tests can answer through it.
class PacketTunnel : public testing::RecordingTunnel {
 public:
  std::vector<constant::UDPPacketPtr> Packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }

 protected:
  void ServePacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override {
    std::lock_guard lk(mu_);
    packets_.push_back(std::move(packet));
  }

 private:
  std::mutex mu_;
  std::vector<constant::UDPPacketPtr> packets_;
};

uint64_t Number(const std::string& name) {
  EXPECT_EQ(name.rfind("inner-udp-", 0), 0u) << name;
  return std::stoull(name.substr(10));
}

TEST(InnerUdp, ConnectionsAreNamedInTurnAndCheckTheirArguments) {
  auto tunnel = std::make_shared<PacketTunnel>();
  struct Case {
    constant::TunnelPtr tunnel;
    const char *network, *address, *error;
  } cases[] = {
      {tunnel, "udp4", "127.0.0.1:53", nullptr},
      {tunnel, "udp6", "resolver.test:853", nullptr},
      {tunnel, "udp", "[::1]:53", nullptr},
      {nullptr, "udp", "127.0.0.1:53", "tunnel uninitialized"},
      {tunnel, "tcp", "127.0.0.1:53", "unsupported network tcp"},
      {tunnel, "udp", "no-port", "invalid target address no-port"},
  };
  boost::asio::io_context io;
  uint64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = HandleUdp(io.get_executor(), c.tunnel, c.network, c.address, "", clock::System());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    auto local = r->conn->LocalAddr();
    EXPECT_EQ(local->Network(), c.network);
    EXPECT_EQ(r->remote->Network(), c.network);
    EXPECT_EQ(r->remote->String(), c.address);
    uint64_t n = Number(local->String());
    if (last) { EXPECT_EQ(n, last + 1) << "refused calls take no number"; }
    last = n;
    (void)r->conn->Close();
  }
}

// Datagrams reach the tunnel as the engine's own, under the connection's session; the tunnel's
// replies come back through ReadFrom in order, cut to the reader's buffer, and beyond the queue's
// room they are dropped while the tunnel still hears that they were taken.
TEST(InnerUdp, DatagramsEnterTheTunnelAndRepliesComeBack) {
  auto tunnel = std::make_shared<PacketTunnel>();
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto r = HandleUdp(ex, tunnel, "udp", "dns.test:53", "ss1", clock);
    CO_ASSERT(r.has_value());
    auto conn = r->conn;
    const std::string query = "query", q2 = "q2";
    const Addr first("udp", "dns.test:53"), second("udp", "[::1]:5353"), none("udp", ""),
        bad("udp", "nonsense");
    auto w = co_await conn->WriteTo(AsBytes(query), first);
    CO_ASSERT(w.has_value());
    EXPECT_EQ(*w, query.size());
    w = co_await conn->WriteTo(AsBytes(q2), second);
    CO_ASSERT(w.has_value());
    struct Refused {
      const Addr* to;
      const char* error;
    } refused[] = {{&none, "missing target address"}, {&bad, "invalid target address nonsense"}};
    for (const auto& f : refused) {
      auto e = co_await conn->WriteTo(AsBytes(query), *f.to);
      CO_ASSERT(!e);
      EXPECT_EQ(e.error().Text(), f.error);
    }

    auto packets = tunnel->Packets();
    CO_ASSERT_EQ(packets.size(), 2u);
    const std::string session = conn->LocalAddr()->String();
    EXPECT_EQ(packets[0]->LocalAddr()->String(), session);
    EXPECT_EQ(packets[0]->InAddr()->String(), session);
    auto d = packets[0]->Data();
    EXPECT_EQ(std::string(d.begin(), d.end()), "query");

    // Replies in order with their sources; a longer one fills the buffer, its rest is lost and
    // the reader is told so.
    auto from = std::make_shared<const Addr>("udp", "192.0.2.1:53");
    const std::string answer = "answer", long_reply(100, 'z');
    auto wb = co_await packets[0]->WriteBack(AsBytes(answer), from);
    CO_ASSERT(wb.has_value());
    wb = co_await packets[1]->WriteBack(AsBytes(long_reply), from);
    CO_ASSERT(wb.has_value());
    EXPECT_EQ(*wb, 100u);
    std::vector<uint8_t> buf(60);
    auto got = co_await conn->ReadFrom(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), "answer");
    EXPECT_EQ(got->addr, from);
    std::fill(buf.begin(), buf.end(), 0);
    got = co_await conn->ReadFrom(buf);
    CO_ASSERT(!got);
    EXPECT_TRUE(Is(got.error(), net::deadline::ErrShortBuffer())) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "read udp " + session + "->192.0.2.1:53: short buffer");
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(60, 'z'));
    wb = co_await packets[0]->WriteBack(AsBytes(answer), from);
    CO_ASSERT(wb.has_value());
    got = co_await conn->ReadFrom(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), "answer");

    // A full queue drops the next reply but reports it taken.
    for (size_t i = 0; i <= kReplyQueue; ++i) {
      std::string one = std::to_string(i);
      wb = co_await packets[0]->WriteBack(AsBytes(one), from);
      CO_ASSERT(wb.has_value());
      EXPECT_EQ(*wb, one.size());
    }
    (void)conn->SetReadDeadline(clock->Now());
    size_t read = 0;
    std::string last;
    for (;;) {
      got = co_await conn->ReadFrom(buf);
      if (!got) break;
      ++read;
      last.assign(buf.begin(), buf.begin() + got->n);
    }
    EXPECT_TRUE(Is(got.error(), net::ErrDeadlineExceeded())) << got.error().Text();
    EXPECT_EQ(read, kReplyQueue);
    EXPECT_EQ(last, std::to_string(kReplyQueue - 1));
    (void)conn->Close();
  });
  auto records = tunnel->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->type, constant::Type::kInner);
  EXPECT_EQ(records[0]->net_work, constant::NetWork::kUDP);
  EXPECT_EQ(records[0]->process, "Orvane");
  EXPECT_EQ(records[0]->special_proxy, "ss1");
  EXPECT_EQ(records[0]->host, "dns.test");
  EXPECT_EQ(records[0]->dst_port, 53);
  EXPECT_EQ(records[1]->dst_ip.String(), "::1");
  EXPECT_EQ(records[1]->dst_port, 5353);
}

// A read waits for a reply, its deadline or Close; after Close nothing gets through either way.
TEST(InnerUdp, DeadlinesAndClose) {
  auto tunnel = std::make_shared<PacketTunnel>();
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto r = HandleUdp(ex, tunnel, "udp", "127.0.0.1:53", "", clock);
    CO_ASSERT(r.has_value());
    auto conn = r->conn;
    const std::string ping = "ping";
    const Addr to("udp", "127.0.0.1:53");
    std::vector<uint8_t> buf(16);

    // A deadline that passes while the read waits ends it.
    (void)conn->SetReadDeadline(clock->Now() + std::chrono::seconds(5));
    std::optional<Result<net::ReadFromResult>> waited;
    boost::asio::co_spawn(
        ex, [&]() -> Task<void> { waited = co_await conn->ReadFrom(buf); }, boost::asio::detached);
    co_await net::nettest::Settle();
    EXPECT_FALSE(waited.has_value()) << "nothing queued, deadline ahead";
    clock->Advance(std::chrono::seconds(5));
    co_await net::nettest::Settle();
    CO_ASSERT(waited.has_value());
    EXPECT_TRUE(!*waited && Is(waited->error(), net::ErrDeadlineExceeded()));

    // Cleared, a queued reply is read.
    (void)conn->SetReadDeadline({});
    auto w = co_await conn->WriteTo(AsBytes(ping), to);
    CO_ASSERT(w.has_value());
    auto packet = tunnel->Packets().at(0);
    auto from = std::make_shared<const Addr>("udp", "127.0.0.1:53");
    (void)co_await packet->WriteBack(AsBytes(ping), from);
    auto got = co_await conn->ReadFrom(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->n, 4u);

    // A passed write deadline refuses writes.
    (void)conn->SetWriteDeadline(clock->Now());
    auto late = co_await conn->WriteTo(AsBytes(ping), to);
    CO_ASSERT(!late);
    EXPECT_TRUE(Is(late.error(), net::ErrDeadlineExceeded())) << late.error().Text();
    (void)conn->SetWriteDeadline({});

    // Close wakes a waiting read; afterwards writes and replies are refused.
    waited.reset();
    boost::asio::co_spawn(
        ex, [&]() -> Task<void> { waited = co_await conn->ReadFrom(buf); }, boost::asio::detached);
    co_await net::nettest::Settle();
    EXPECT_TRUE(conn->Close());
    co_await net::nettest::Settle();
    CO_ASSERT(waited.has_value());
    EXPECT_TRUE(!*waited && Is(waited->error(), net::ErrClosed()));
    auto after = co_await conn->WriteTo(AsBytes(ping), to);
    CO_ASSERT(!after);
    EXPECT_TRUE(Is(after.error(), net::ErrClosed())) << after.error().Text();
    auto reply = co_await packet->WriteBack(AsBytes(ping), from);
    CO_ASSERT(!reply);
    EXPECT_TRUE(Is(reply.error(), net::ErrClosed()));
    EXPECT_TRUE(conn->Close()) << "a second Close does nothing";
  });
}

// Replies come from the tunnel's own threads while the reader waits on its loop and Close may come
// at any moment: the replies are read once each, in order, and Close drops what is still queued.
TEST(InnerUdp, RepliesFromAnotherThread) {
  auto tunnel = std::make_shared<PacketTunnel>();
  constexpr int kReplies = 100;  // fewer than the queue holds, so none is dropped
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto r = HandleUdp(ex, tunnel, "udp", "127.0.0.1:53", "", clock::System());
    CO_ASSERT(r.has_value());
    auto conn = r->conn;
    const std::string ping = "ping";
    const Addr to("udp", "127.0.0.1:53");
    CO_ASSERT((co_await conn->WriteTo(AsBytes(ping), to)).has_value());
    auto packet = tunnel->Packets().at(0);
    std::thread replier([packet] {
      RunCo([&]() -> Task<void> {
        auto from = std::make_shared<const Addr>("udp", "127.0.0.1:53");
        for (int i = 0; i < 2 * kReplies; ++i) {
          std::string one = std::to_string(i);
          // Later replies may be dropped (full queue) or refused (closed); neither stops the loop.
          (void)co_await packet->WriteBack(AsBytes(one), from);
        }
      });
    });
    std::vector<uint8_t> buf(16);
    for (int i = 0; i < kReplies; ++i) {
      auto got = co_await conn->ReadFrom(buf);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), std::to_string(i));
    }
    (void)conn->Close();
    replier.join();
    auto after = co_await conn->ReadFrom(buf);
    EXPECT_FALSE(after.has_value()) << "Close drops what is still queued";
  });
}

}  // namespace
}  // namespace orvane::listener::inner

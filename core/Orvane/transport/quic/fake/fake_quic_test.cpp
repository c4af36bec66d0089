// The in-memory QUIC pair behaves as the interface promises the protocols above it: stream
// numbering, order, FIN, flow control, stream credit, resets and stops with their codes,
// datagrams and their losses, application close seen from both sides, and deadlines.
#include "transport/quic/fake/fake_quic.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/quic/quic_testing.h"

namespace orvane::transport::quic {
namespace {

namespace asio = boost::asio;

using net::nettest::AsBytes;
using net::nettest::RunCo;
using net::nettest::Settle;

Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[7];
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), net::ErrEOF())) << n.error().Text();
      co_return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(FakeQuic, StreamsCarryBytesInOrderBothWaysWithTheirNumbers) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client_server = NewFakeQuicPair(ex, {.stream_window = 5}, orvane::clock::System());
    auto client = client_server.first;
    auto server = client_server.second;
    std::string server_got;
    runtime::Spawn(ex, [server = server, &server_got]() -> Task<void> {
      auto s = co_await server->AcceptStream();
      CO_ASSERT(s);
      server_got = co_await ReadAll(**s);
      std::string back(server_got.rbegin(), server_got.rend());
      CO_ASSERT(co_await (*s)->Write(AsBytes(back)));
      CO_ASSERT(co_await (*s)->CloseWrite());
      auto uni = co_await server->OpenUniStream();
      CO_ASSERT(uni);
      EXPECT_EQ((*uni)->ID(), 3);
      CO_ASSERT(co_await (*uni)->Write(AsBytes("from the server")));
      CO_ASSERT(co_await (*uni)->CloseWrite());
    }, "server");

    auto s = co_await client->OpenStream();
    CO_ASSERT(s);
    EXPECT_EQ((*s)->ID(), 0);
    // More than the window: the write finishes only as the server reads.
    CO_ASSERT(co_await (*s)->Write(AsBytes("stream of bytes")));
    CO_ASSERT(co_await (*s)->CloseWrite());
    EXPECT_EQ(co_await ReadAll(**s), "setyb fo maerts");
    EXPECT_EQ(server_got, "stream of bytes");
    auto uni = co_await client->AcceptUniStream();
    CO_ASSERT(uni);
    std::string uni_got;
    uint8_t buf[64];
    for (;;) {
      auto n = co_await (*uni)->Read(buf);
      if (!n) break;
      uni_got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(uni_got, "from the server");
    auto s2 = co_await client->OpenStream();
    auto u2 = co_await client->OpenUniStream();
    CO_ASSERT(s2 && u2);
    EXPECT_EQ((*s2)->ID(), 4);
    EXPECT_EQ((*u2)->ID(), 2);
    EXPECT_EQ(client->Stats().bytes_sent, 15u);
    EXPECT_EQ(client->Stats().bytes_received, 30u);
    (void)client->CloseWithError(0, "");
  });
}

TEST(FakeQuic, StreamCreditComesBackWhenBothDirectionsEnd) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client_server = NewFakeQuicPair(ex, {.max_bidi_streams = 1}, orvane::clock::System());
    auto client = client_server.first;
    auto server = client_server.second;
    auto first = client->TryOpenStream();
    CO_ASSERT(first);
    auto refused = client->TryOpenStream();
    CO_ASSERT(!refused);
    EXPECT_TRUE(Is(refused.error(), ErrTooManyStreams()));

    bool opened = false;
    runtime::Spawn(ex, [client = client, &opened]() -> Task<void> {
      auto s = co_await client->OpenStream();
      CO_ASSERT(s);
      EXPECT_EQ((*s)->ID(), 4);
      opened = true;
    }, "opener");
    auto peer = co_await server->AcceptStream();
    CO_ASSERT(peer);
    CO_ASSERT(co_await (*first)->CloseWrite());
    co_await Settle();
    EXPECT_FALSE(opened);  // the server's direction is still open
    auto got = co_await ReadAll(**peer);  // the client's FIN, read
    EXPECT_EQ(got, "");
    co_await Settle();
    EXPECT_FALSE(opened);
    CO_ASSERT(co_await (*peer)->CloseWrite());
    EXPECT_EQ(co_await ReadAll(**first), "");
    co_await Settle();
    EXPECT_TRUE(opened);
    (void)client->CloseWithError(0, "");
  });
}

TEST(FakeQuic, ResetsAndStopsCarryTheirCodes) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client_server = NewFakeQuicPair(ex, {}, orvane::clock::System());
    auto client = client_server.first;
    auto server = client_server.second;
    auto s = co_await client->OpenStream();
    CO_ASSERT(s);
    CO_ASSERT(co_await (*s)->Write(AsBytes("dropped")));
    auto peer = co_await server->AcceptStream();
    CO_ASSERT(peer);

    (*s)->CancelWrite(7);  // unread data goes with the reset
    uint8_t buf[16];
    auto r = co_await (*peer)->Read(buf);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), ErrStreamReset()));
    EXPECT_EQ((*peer)->ResetCode(), std::optional<ApplicationErrorCode>(7));
    auto w = co_await (*s)->Write(AsBytes("more"));
    EXPECT_FALSE(w);

    (*s)->CancelRead(9);
    auto pw = co_await (*peer)->Write(AsBytes("unwanted"));
    CO_ASSERT(!pw);
    EXPECT_TRUE(Is(pw.error(), ErrStreamStopped()));
    EXPECT_EQ((*peer)->StopCode(), std::optional<ApplicationErrorCode>(9));
    EXPECT_FALSE((*s)->ResetCode());

    // Close on the other stream: FIN to the peer, and a stop with code 0 for its sending side.
    auto s2 = co_await client->OpenStream();
    CO_ASSERT(s2);
    auto peer2 = co_await server->AcceptStream();
    CO_ASSERT(peer2);
    CO_ASSERT((*s2)->Close());
    auto after = co_await (*s2)->Read(buf);
    CO_ASSERT(!after);
    EXPECT_TRUE(Is(after.error(), net::ErrClosed()));
    EXPECT_EQ(co_await ReadAll(**peer2), "");
    auto pw2 = co_await (*peer2)->Write(AsBytes("x"));
    EXPECT_FALSE(pw2);
    EXPECT_EQ((*peer2)->StopCode(), std::optional<ApplicationErrorCode>(0));
    (void)client->CloseWithError(0, "");
  });
}

TEST(FakeQuic, DatagramsArriveInOrderUnlessDroppedOrRefused) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeQuicOptions o;
    o.max_datagram_payload = 10;
    o.datagram_queue = 3;
    o.drop_datagram = [](bool from_client, uint64_t seq) { return from_client && seq == 1; };
    auto client_server = NewFakeQuicPair(ex, o, orvane::clock::System());
    auto client = client_server.first;
    auto server = client_server.second;
    for (std::string d : {"d0", "d1", "d2", "d3", "d4"}) CO_ASSERT(client->SendDatagram(AsBytes(d)));
    // d1 is dropped by the hook, d4 by the full queue.
    for (std::string want : {"d0", "d2", "d3"}) {
      auto got = co_await server->ReceiveDatagram();
      CO_ASSERT(got);
      EXPECT_EQ(std::string(got->begin(), got->end()), want);
    }
    EXPECT_EQ(client->Stats().packets_lost, 2u);
    auto big = client->SendDatagram(AsBytes("eleven byte"));
    CO_ASSERT(!big);
    EXPECT_TRUE(Is(big.error(), ErrDatagramTooLarge()));
    EXPECT_EQ(client->State().max_datagram_payload, 10u);
    (void)client->CloseWithError(0, "");

    auto c2_s2 = NewFakeQuicPair(ex, {.datagrams = false}, orvane::clock::System());
    auto c2 = c2_s2.first;
    auto s2 = c2_s2.second;
    auto off = c2->SendDatagram(AsBytes("x"));
    CO_ASSERT(!off);
    EXPECT_TRUE(Is(off.error(), ErrDatagramUnsupported()));
    EXPECT_FALSE(c2->State().datagrams);
    (void)c2->CloseWithError(0, "");
  });
}

TEST(FakeQuic, ApplicationCloseReachesEveryWaiterOnBothSides) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client_server = NewFakeQuicPair(ex, {}, orvane::clock::System());
    auto client = client_server.first;
    auto server = client_server.second;
    auto s = co_await client->OpenStream();
    CO_ASSERT(s);
    Status accept_status = Ok(), datagram_status = Ok(), read_status = Ok();
    int done = 0;
    runtime::Spawn(ex, [server = server, &accept_status, &done]() -> Task<void> {
      auto first = co_await server->AcceptStream();  // the client's stream
      auto second = co_await server->AcceptStream();
      if (!second) accept_status = Fail(second.error());
      ++done;
    }, "accept");
    runtime::Spawn(ex, [server = server, &datagram_status, &done]() -> Task<void> {
      auto d = co_await server->ReceiveDatagram();
      if (!d) datagram_status = Fail(d.error());
      ++done;
    }, "datagram");
    runtime::Spawn(ex, [s = *s, &read_status, &done]() -> Task<void> {
      uint8_t b[4];
      auto n = co_await s->Read(b);
      if (!n) read_status = Fail(n.error());
      ++done;
    }, "read");
    co_await Settle();
    EXPECT_EQ(done, 0);
    CO_ASSERT(client->CloseWithError(0x101, "going away"));
    co_await Settle();
    EXPECT_EQ(done, 3);
    EXPECT_TRUE(!accept_status && Is(accept_status.error(), ErrApplicationClosed()));
    EXPECT_TRUE(!datagram_status && Is(datagram_status.error(), ErrApplicationClosed()));
    EXPECT_TRUE(!read_status && Is(read_status.error(), ErrApplicationClosed()));
    auto seen_by_server = server->Closed();
    auto seen_by_client = client->Closed();
    CO_ASSERT(seen_by_server && seen_by_client);
    EXPECT_TRUE(seen_by_server->remote && seen_by_server->application);
    EXPECT_FALSE(seen_by_client->remote);
    EXPECT_EQ(seen_by_server->code, 0x101u);
    EXPECT_EQ(seen_by_server->reason, "going away");
    auto late = co_await server->OpenStream();
    CO_ASSERT(!late);
    EXPECT_TRUE(Is(late.error(), ErrApplicationClosed()));
    auto hs = co_await server->HandshakeComplete();
    EXPECT_FALSE(hs);
    EXPECT_FALSE(server->CloseWithError(1, "") && server->Closed()->code == 1);
  });
}

TEST(FakeQuic, ReadDeadlineOnTheManualClock) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto client_server = NewFakeQuicPair(ex, {}, clk);
    auto client = client_server.first;
    auto server = client_server.second;
    auto s = co_await client->OpenStream();
    CO_ASSERT(s);
    Status read_status = Ok();
    bool done = false;
    CO_ASSERT((*s)->SetReadDeadline(clk->Now() + std::chrono::seconds(5)));
    runtime::Spawn(ex, [s = *s, &read_status, &done]() -> Task<void> {
      uint8_t b[4];
      auto n = co_await s->Read(b);
      if (!n) read_status = Fail(n.error());
      done = true;
    }, "read");
    co_await Settle();
    clk->Advance(std::chrono::seconds(4));
    co_await Settle();
    EXPECT_FALSE(done);
    clk->Advance(std::chrono::seconds(1));
    co_await Settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(!read_status && Is(read_status.error(), net::ErrDeadlineExceeded()));
    (void)client->CloseWithError(0, "");
  });
}

}  // namespace
}  // namespace orvane::transport::quic

namespace orvane::transport::quic {
namespace {

TEST(FakeQuic, WaitSendEndedFollowsTheSendingSide) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = NewFakeQuicPair(ex, {}, clock::System());
    std::function<Task<void>()> settle = [] { return Settle(); };
    co_await quictest::CheckWaitSendEnded(c, s, settle);
  });
}

}  // namespace
}  // namespace orvane::transport::quic

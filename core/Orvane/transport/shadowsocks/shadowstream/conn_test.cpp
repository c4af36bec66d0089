#include "transport/shadowsocks/shadowstream/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/udp.h"

namespace orvane::transport::shadowsocks::shadowstream {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using net::nettest::ReadFull;
using net::nettest::RunCo;

CipherPtr Cfb() { return *AESCFB(Bytes(16, 9)); }

TEST(StreamConn, IvThenPiecesOf2048) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto rec = std::make_shared<net::nettest::RecordingConn>(a);
    auto client = std::make_shared<Conn>(rec, Cfb());
    auto server = std::make_shared<Conn>(b, Cfb());
    // The IV obtained in advance is the one the first write sends, and stays the same.
    auto iv = client->ObtainWriteIV();
    CO_ASSERT(iv);
    Bytes iv_copy(iv->begin(), iv->end());
    auto z = co_await client->Write({});
    CO_ASSERT(z && *z == 0);
    EXPECT_EQ(rec->writes, (std::vector<size_t>{16}));
    EXPECT_EQ(rec->written[0], iv_copy);
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    CO_ASSERT(co_await client->Write(data));
    EXPECT_EQ(rec->writes, (std::vector<size_t>{16, 2048, 2048, 904}));
    auto got = co_await ReadFull(*server, data.size());
    CO_ASSERT(got);
    EXPECT_EQ(*got, data);
    auto peer_iv = co_await server->ObtainReadIV();
    CO_ASSERT(peer_iv);
    EXPECT_EQ(Bytes(peer_iv->begin(), peer_iv->end()), iv_copy);
  });
}

TEST(StreamConn, HalfAnIvIsUnexpectedEof) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    Bytes half(8, 1);
    CO_ASSERT(co_await a->Write(half));
    a->Close();
    auto server = std::make_shared<Conn>(b, Cfb());
    Bytes buf(10);
    auto r = co_await server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
  });
}

TEST(StreamConn, PumpsBothWays) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto cipher = RC4MD5(Bytes(16, 2));
    auto client = std::make_shared<Conn>(a, cipher);
    auto server = std::make_shared<Conn>(b, cipher);
    auto [src_w, src_r] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    Bytes data(10000, 0x61);
    CO_ASSERT(co_await src_w->Write(data));
    src_w->Close();
    auto [n, err] = co_await client->ReadFrom(*src_r);
    CO_ASSERT(!err && n == data.size());
    client->Close();
    auto [sink_w, sink_r] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto [m, end] = co_await server->WriteTo(*sink_w);
    CO_ASSERT(!end && m == data.size());
    auto got = co_await ReadFull(*sink_r, data.size());
    CO_ASSERT(got);
    EXPECT_EQ(*got, data);
  });
}

// A pump that stops on an error still tells how many bytes it moved before: the source's read
// fails (ReadFrom) or the wrapped connection's read fails (WriteTo) after the data went through.
TEST(StreamConn, PumpsKeepTheirCountWhenTheyStopOnAnError) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto cipher = RC4MD5(Bytes(16, 2));
    auto client = std::make_shared<Conn>(a, cipher);
    auto server = std::make_shared<Conn>(b, cipher);
    Bytes data(5000, 0x62);

    auto [src_w, src_r] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    CO_ASSERT(co_await src_w->Write(data));
    // No end of stream from the source: its reads fail once the deadline has passed.
    (void)src_r->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(100));
    auto [n, err] = co_await client->ReadFrom(*src_r);
    EXPECT_TRUE(err && err.Timeout()) << err.Text();
    EXPECT_EQ(n, data.size());

    (void)b->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(100));
    auto [sink_w, sink_r] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto [m, end] = co_await server->WriteTo(*sink_w);
    EXPECT_TRUE(end && end.Timeout()) << end.Text();
    EXPECT_EQ(m, data.size());
    auto got = co_await ReadFull(*sink_r, data.size());
    CO_ASSERT(got);
    EXPECT_EQ(*got, data);
  });
}

TEST(StreamPacketConn, DatagramsOverLoopbackUdp) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lo = netip::MustParseAddrPort("127.0.0.1:0");
    auto ua = net::UDPConn::Listen(ex, lo, orvane::clock::System());
    auto ub = net::UDPConn::Listen(ex, lo, orvane::clock::System());
    CO_ASSERT(ua && ub);
    auto cipher = *ChaCha20(Bytes(32, 4));
    auto a = std::make_shared<PacketConn>(*ua, cipher);
    auto b = std::make_shared<PacketConn>(*ub, cipher);
    Bytes payload(700, 0x11);
    CO_ASSERT(co_await a->WriteTo(payload, *(*ub)->LocalAddr()));
    Bytes buf(65536);
    auto r = co_await b->ReadFrom(buf);
    CO_ASSERT(r);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->n), payload);
    Bytes junk(7, 1);
    CO_ASSERT(co_await (*ua)->WriteTo(junk, *(*ub)->LocalAddr()));
    auto bad = co_await b->WaitReadFrom();
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Text(), "short packet");
    CO_ASSERT(co_await a->WriteTo(payload, *(*ub)->LocalAddr()));
    auto d = co_await b->WaitReadFrom();
    CO_ASSERT(d);
    EXPECT_EQ(Bytes(d->data.Bytes().begin(), d->data.Bytes().end()), payload);
  });
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowstream

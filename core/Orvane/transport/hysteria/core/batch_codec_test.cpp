// The obfuscating packet connections as datagram codecs, the way the QUIC endpoint runs them
// beneath itself: runs of datagrams sent with batched calls on the socket beneath and encoded in
// place by the codec chain read back through the wrapper's own ReadFrom as the datagrams they
// were, and the wrapper's own WriteTo read with batched calls and decoded in place gives the same
// datagrams; what the wrapper refuses on the way in is dropped on both paths. The runs are longer
// than one send or one read carries, and coding them allocates nothing per datagram.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <functional>

#include "common/net/net_testing.h"
#include "common/testsupport/alloc_observer_testing.h"
#include "common/net/udp.h"
#include "transport/hysteria/core/obfs.h"
#include "transport/hysteria2/salamander.h"
#include "transport/quic/io/batch_socket.h"
#include "transport/quic/io/datagram_codec.h"

namespace {

// Allocations through operator new on this thread while `counting` is set.
thread_local bool counting = false;
thread_local size_t allocations = 0;

void Observe(size_t) {
  if (counting) ++allocations;
}

}  // namespace

namespace orvane::transport::hysteria {
namespace {

namespace asio = boost::asio;
namespace io = quic::io;
using net::Task;
using net::nettest::RunCo;
using Bytes = std::vector<uint8_t>;

struct Wrapper {
  const char* name;
  std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap;
  size_t overhead;
  size_t layers;
  // A datagram on the wire that the wrapper refuses (too short to carry anything).
  Bytes refused;
};

std::vector<Wrapper> Wrappers() {
  auto salamander = [](net::PacketConnPtr pc) {
    return hysteria2::NewSalamanderConn(std::move(pc), *hysteria2::Salamander::New("obfs pass"));
  };
  auto xplus = std::make_shared<XPlusObfuscator>("the key");
  return {
      {"salamander", salamander, hysteria2::kSalamanderSaltLen, 1,
       Bytes(hysteria2::kSalamanderSaltLen, 7)},
      {"xplus", [xplus](net::PacketConnPtr pc) { return NewObfsUDPConn(std::move(pc), xplus); },
       kXPlusSaltLen, 1, Bytes(kXPlusSaltLen, 7)},
      {"wechat-video", [](net::PacketConnPtr pc) { return NewObfsWeChatUDPConn(std::move(pc), nullptr); },
       kWeChatHeaderLen, 1, Bytes(kWeChatHeaderLen, 7)},
      {"wechat-video with xplus",
       [xplus](net::PacketConnPtr pc) { return NewObfsWeChatUDPConn(std::move(pc), xplus); },
       kWeChatHeaderLen + kXPlusSaltLen, 1, Bytes(kWeChatHeaderLen + kXPlusSaltLen, 7)},
      // Two codecs stacked: each layer codes its own part of every datagram.
      {"xplus over salamander",
       [xplus, salamander](net::PacketConnPtr pc) { return NewObfsUDPConn(salamander(std::move(pc)), xplus); },
       kXPlusSaltLen + hysteria2::kSalamanderSaltLen, 2, Bytes(hysteria2::kSalamanderSaltLen, 7)},
  };
}

// Datagrams of QUIC's sizes: runs of equal ones (they leave in one segmented send) longer than a
// send carries, shorter ones that end a batch, and a one-byte one.
std::vector<Bytes> Datagrams() {
  std::vector<Bytes> ds;
  uint8_t seed = 1;
  for (size_t i = 0; i < 70; ++i) ds.push_back(net::nettest::Pattern(600, seed++));
  ds.push_back(net::nettest::Pattern(1, seed++));
  for (size_t i = 0; i < 5; ++i) ds.push_back(net::nettest::Pattern(90 + i, seed++));
  return ds;
}

// Waits, for at most five seconds, until sock has a datagram to read; false if none came.
Task<bool> WaitReadable(asio::ip::udp::socket& sock) {
  asio::steady_timer limit(sock.get_executor(), std::chrono::seconds(5));
  bool expired = false;
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    expired = true;
    sock.cancel();
  });
  auto [ec] = co_await sock.async_wait(asio::ip::udp::socket::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  co_return !ec && !expired;
}

// Sends every datagram of ds to `to` through the chain with batched calls, as the endpoint does:
// built behind the codecs' room in the batch's buffer, each batch encoded once in one call per
// codec, then sent (and the rest again after the socket drained, as it was).
Task<void> SendBatched(net::UDPConn& udp, io::CodecChain& chain, const std::vector<Bytes>& ds,
                       const io::SocketAddress& to) {
  io::BatchSocket sock(udp.Socket().native_handle(), io::Offload{true, false});
  io::SendBatch batch;
  std::vector<std::span<uint8_t>> run;
  auto flush = [&]() -> Task<void> {
    run.clear();
    for (size_t i = 0; i < batch.Count(); ++i) run.push_back(batch.MutableDatagram(i));
    chain.Encode(run);
    while (!batch.Empty()) {
      int err = 0;
      const auto out = sock.Send(batch, to, &err);
      EXPECT_NE(out, io::BatchSocket::Outcome::kError) << err;
      if (out == io::BatchSocket::Outcome::kError) co_return;
      if (out == io::BatchSocket::Outcome::kWouldBlock) {
        co_await udp.Socket().async_wait(asio::ip::udp::socket::wait_write, asio::use_awaitable);
      }
    }
  };
  for (const auto& d : ds) {
    const size_t n = d.size() + chain.Overhead();
    if (!batch.Fits(n)) co_await flush();
    auto room = batch.Room(n);
    std::copy(d.begin(), d.end(), room.begin() + static_cast<std::ptrdiff_t>(chain.Overhead()));
    EXPECT_TRUE(batch.Commit(n));
  }
  co_await flush();
  EXPECT_GT(sock.SendCalls(), 1u) << "the datagrams fit one send: the run crosses no limit";
}

// Reads until `want` datagrams came through the chain (or none came for five seconds): batched
// reads on the socket, each read's datagrams decoded in one call per codec.
Task<std::vector<Bytes>> ReceiveBatched(net::UDPConn& udp, io::CodecChain& chain, size_t want,
                                        uint64_t* reads) {
  io::BatchSocket sock(udp.Socket().native_handle(), io::Offload{false, true});
  std::vector<Bytes> got;
  std::vector<std::span<uint8_t>> run;
  while (got.size() < want) {
    int err = 0;
    run.clear();
    const int n = sock.Receive([&](std::span<uint8_t> d, const io::SocketAddress&) { run.push_back(d); },
                               &err);
    if (n < 0) {
      ADD_FAILURE() << "receive failed: " << err;
      break;
    }
    if (n == 0) {
      if (!co_await WaitReadable(udp.Socket())) break;
      continue;
    }
    chain.Decode(run);
    for (auto d : run) {
      if (!d.empty()) got.emplace_back(d.begin(), d.end());
    }
  }
  *reads = sock.ReceiveCalls();
  co_return got;
}

TEST(ObfuscationBatches, CarryTheDatagramsOfTheSingleDatagramPath) {
  const auto ds = Datagrams();
  for (const auto& w : Wrappers()) {
    SCOPED_TRACE(w.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      const auto any = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
      auto a = *net::UDPConn::Listen(ex, any, clock::System());
      auto b = *net::UDPConn::Listen(ex, any, clock::System());
      auto wa = w.wrap(a), wb = w.wrap(b);
      io::CodecChain chain;
      CO_ASSERT(chain.Find(wa) == a.get());
      EXPECT_EQ(chain.Overhead(), w.overhead);
      EXPECT_EQ(chain.Layers(), w.layers);
      std::vector<uint8_t> buf(2048);

      // Batched and encoded in place → the wrapper's ReadFrom. A refused datagram comes first.
      CO_ASSERT((co_await a->WriteTo(w.refused, *b->LocalAddr())).has_value());
      co_await SendBatched(*a, chain, ds, io::SocketAddress::From(b->LocalAddrPort(), false));
      (void)wb->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(5));
      std::vector<Bytes> read;
      while (read.size() < ds.size()) {
        auto r = co_await wb->ReadFrom(buf);
        CO_ASSERT(r.has_value());
        // (A wechat-video datagram of its header alone reads as nothing.)
        if (r->n > 0) read.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n));
      }
      EXPECT_TRUE(read == ds);

      // The wrapper's WriteTo → batched reads decoded in place, with a refused datagram between.
      for (size_t i = 0; i < ds.size(); ++i) {
        if (i == 3) CO_ASSERT((co_await b->WriteTo(w.refused, *a->LocalAddr())).has_value());
        CO_ASSERT((co_await wb->WriteTo(ds[i], *a->LocalAddr())).has_value());
      }
      uint64_t reads = 0;
      auto got = co_await ReceiveBatched(*a, chain, ds.size(), &reads);
      EXPECT_TRUE(got == ds) << got.size() << " of " << ds.size();
      EXPECT_GT(reads, 1u) << "the datagrams fit one read: the run crosses no limit";
      // The refused datagram was dropped, not handed on: nothing is left to read.
      int err = 0;
      io::BatchSocket rest(a->Socket().native_handle(), io::Offload{});
      EXPECT_EQ(rest.Receive([](std::span<uint8_t>, const io::SocketAddress&) {}, &err), 0);
      (void)a->Close();
      (void)b->Close();
    });
  }
}

TEST(ObfuscationBatches, CodeRunsWithoutAllocatingPerDatagram) {
  for (const auto& w : Wrappers()) {
    SCOPED_TRACE(w.name);
    asio::io_context ctx;
    const auto any = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
    auto udp = *net::UDPConn::Listen(ctx.get_executor(), any, clock::System());
    auto pc = w.wrap(udp);
    io::CodecChain chain;
    ASSERT_EQ(chain.Find(pc), udp.get());
    std::vector<Bytes> wire(64, Bytes(1252 + chain.Overhead(), 0x5a));
    std::vector<std::span<uint8_t>> run;
    for (auto& d : wire) run.push_back(d);
    // The first run may size the chain's own scratch space; the ones after take nothing.
    chain.Encode(run);
    chain.Decode(run);
    for (size_t i = 0; i < run.size(); ++i) run[i] = wire[i];
    allocations = 0;
    testsupport::alloc_observer = Observe;
    counting = true;
    chain.Encode(run);
    chain.Decode(run);
    counting = false;
    EXPECT_EQ(allocations, 0u);
    for (const auto& d : run) EXPECT_EQ(d.size(), 1252u);
    (void)udp->Close();
  }
}

}  // namespace
}  // namespace orvane::transport::hysteria

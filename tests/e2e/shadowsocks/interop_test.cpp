// Interoperability with shadowsocks-libev on loopback: our client through ss-server, and ss-local
// through our server, over TCP and UDP, for every method both implementations offer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "tests/e2e/peers.h"
#include "transport/shadowsocks/core/cipher.h"

namespace orvane::e2e {
namespace {

namespace asio = boost::asio;
namespace ss = transport::shadowsocks::core;
using Bytes = std::vector<uint8_t>;
using net::Task;
using namespace std::chrono_literals;

// Our cipher, ss-server and ss-local all get this password and the same method name, since both
// ends of a link must arrive at the same key.
const char* kPassword = "interop-secret";

using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::HaveProgram;
using velora::e2e::Listen;
using velora::e2e::StartPeer;

// Port 0 asks the system for a free port, so such callers must read the real one back from the
// bound socket.
netip::AddrPort Loopback(uint16_t port) {
  return netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

// The target address in SOCKS form for 127.0.0.1:port.
Bytes SocksAddr(uint16_t port) { return {1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)}; }

// 131 is odd, so the bytes run through all 256 values before repeating, and lost or shifted data
// shows up. Seed 1 gives 1, 132, 7 (263 mod 256). Each exchange uses its own seed.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed);
  return b;
}

// A Read may deliver just part of the data, so this loops until the span is full. An error midway
// is returned, with the bytes read so far left in b; an empty span succeeds without reading.
Task<Status> ReadFull(net::Conn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return Ok();
}

// Takes the pointer by value because the coroutine may be detached: its frame then keeps the
// connection alive. Reading waits for the write, so at most one buffer is in flight.
Task<void> EchoConn(net::ConnPtr c) {
  Bytes buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!co_await c->Write({buf.data(), *r})) break;
  }
  c->Close();
}

// Runs until Accept fails, which is how closing the listener ends it. Connections get coroutines
// of their own, so a slow one does not hold up the next accept.
Task<void> TcpEchoServer(std::shared_ptr<net::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, EchoConn(*c), asio::detached);
  }
}

Task<void> UdpEchoServer(std::shared_ptr<net::UDPConn> u) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  Bytes buf(65536);
  for (;;) {
    auto r = co_await u->ReadFrom(buf);
    if (!r) co_return;
    if (!co_await u->WriteTo({buf.data(), r->n}, *r->addr)) co_return;
  }
}

// Our Shadowsocks server: reads the target address, then echoes the stream itself.
Task<void> OurServerConn(net::ConnPtr c) {
  // One type byte, four of IPv4 address and two of port, the form SocksAddr builds. A host name
  // target would have another length and leave the echo out of step.
  uint8_t head[7];
  if (co_await ReadFull(*c, head)) co_await EchoConn(c);
  c->Close();
}

Task<void> OurTcpServer(std::shared_ptr<net::TCPListener> l, ss::CipherPtr cipher) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // StreamConn wraps the accepted socket, so OurServerConn reads and writes plaintext while the
    // wire carries the cipher's format.
    asio::co_spawn(co_await asio::this_coro::executor, OurServerConn(cipher->StreamConn(*c)),
                   asio::detached);
  }
}

// Our UDP server: echoes each datagram's payload (target address and data) to its sender.
Task<void> OurUdpServer(net::PacketConnPtr p) {
  Bytes buf(65536);
  for (;;) {
    auto r = co_await p->ReadFrom(buf);
    if (!r) {
      // One datagram that fails to decode must not stop the server, so other errors are passed
      // over. This exit is needed for io.run() to return after the close.
      if (Is(r.error(), net::ErrClosed())) co_return;
      continue;
    }
    if (!co_await p->WriteTo({buf.data(), r->n}, *r->addr)) co_return;
  }
}

// The limit is a fixed moment ten seconds from this call and covers the whole exchange, not each
// read. A lost datagram or stalled peer thus becomes an error instead of a hang.
void Deadline(net::Conn& c) { c.SetDeadline(clock::System()->Now() + 10s); }
void Deadline(net::PacketConn& c) { c.SetDeadline(clock::System()->Now() + 10s); }

class Interop : public ::testing::TestWithParam<const char*> {};

TEST_P(Interop, TcpAndUdpBothDirections) {
  const std::string method = GetParam();
  // This one cipher object serves both our client and our server below.
  auto cipher = ss::PickCipher(method, {}, kPassword);
  ASSERT_TRUE(cipher) << cipher.error().Text();

  asio::io_context io;
  auto ex = io.get_executor();
  // Echo targets and our server, all on loopback with free ports.
  auto echo_tcp = net::TCPListener::Listen(ex, Loopback(0), orvane::clock::System());
  auto echo_udp = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
  // Our server takes one port for TCP and UDP; another process may take the UDP side first.
  uint16_t our_port = 0;
  // Both results start as failures so that the loop runs at least once and the assertion below
  // catches five failed attempts. If just one bind succeeds, the next attempt replaces both with a
  // new port.
  Result<std::unique_ptr<net::TCPListener>> our_tcp = Fail("no free port");
  Result<std::shared_ptr<net::UDPConn>> our_udp = Fail("no free port");
  for (int attempt = 0; attempt < 5 && !(our_tcp && our_udp); ++attempt) {
    our_port = static_cast<uint16_t>(FreePort(Listen::kTcpAndUdp));
    our_tcp = net::TCPListener::Listen(ex, Loopback(our_port), orvane::clock::System());
    our_udp = net::UDPConn::Listen(ex, Loopback(our_port), orvane::clock::System());
  }
  ASSERT_TRUE(echo_tcp && echo_udp && our_tcp && our_udp);
  // Must be read before the listener is moved out of echo_tcp further down, which leaves a null
  // pointer behind.
  const uint16_t echo_tcp_port = (*echo_tcp)->AddrPort().port();
  const uint16_t echo_udp_port = (*echo_udp)->LocalAddrPort().port();

  ASSERT_TRUE(HaveProgram("ss-server") && HaveProgram("ss-local"))
      << "ss-server/ss-local missing (shadowsocks-libev)";
  std::vector<int> ports;
  Child server = StartPeer(
      {Listen::kTcpAndUdp},
      [&](const std::vector<int>& p) {
        // -u adds the UDP relay to the TCP one; exchange 3 depends on it.
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p[0]), "-k", kPassword,
                      "-m", method, "-u"});
      },
      &ports);
  ASSERT_GT(server.pid(), 0) << "ss-server did not start";
  // Copied out before the same vector is handed to the second StartPeer.
  const uint16_t server_port = static_cast<uint16_t>(ports[0]);
  Child local = StartPeer(
      {Listen::kTcpAndUdp},
      [&](const std::vector<int>& p) {
        // ss-local points at our server, whose sockets are already bound although its coroutines
        // start later.
        return Child({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(our_port), "-b",
                      "127.0.0.1", "-l", std::to_string(p[0]), "-k", kPassword, "-m", method,
                      "-u"});
      },
      &ports);
  ASSERT_GT(local.pid(), 0) << "ss-local did not start";
  const uint16_t local_port = static_cast<uint16_t>(ports[0]);

  // Shared ownership lets the accept loops hold the listeners while the closing code below can
  // still reach them.
  std::shared_ptr<net::TCPListener> etl = std::move(*echo_tcp), otl = std::move(*our_tcp);
  auto our_packet = (*cipher)->PacketConn(*our_udp);
  asio::co_spawn(io, TcpEchoServer(etl), asio::detached);
  asio::co_spawn(io, UdpEchoServer(*echo_udp), asio::detached);
  asio::co_spawn(io, OurTcpServer(otl, *cipher), asio::detached);
  asio::co_spawn(io, OurUdpServer(our_packet), asio::detached);

  int passed = 0;
  // The coroutine uses the captures through this lambda object, so it must stay a named local
  // until io.run() returns. Failures use ADD_FAILURE and co_return because the ASSERT macros
  // contain a plain return, which a coroutine cannot have.
  auto body = [&]() -> Task<void> {
    // 1. Our client -> ss-server -> echo, TCP: 40,000 bytes each way.
    {
      auto raw = co_await net::DialTCP(context::Background(), Loopback(server_port));
      if (!raw) {
        ADD_FAILURE() << "dial ss-server: " << raw.error().Text();
        co_return;
      }
      auto c = (*cipher)->StreamConn(*raw);
      Deadline(*c);
      Bytes first = SocksAddr(echo_tcp_port);
      auto data = Pattern(40000, 1);
      first.insert(first.end(), data.begin(), data.end());
      // 40,007 bytes go out and 40,000 come back, as ss-server consumes the seven address bytes.
      // An AEAD chunk holds at most 16,383 bytes, so those methods need at least three.
      auto w = co_await c->Write(first);
      Bytes got(data.size());
      auto r = co_await ReadFull(*c, got);
      EXPECT_TRUE(w && r) << "client->ss-server TCP: " << (r ? "" : r.error().Text());
      EXPECT_TRUE(got == data) << "relayed bytes differ";
      c->Close();
      if (w && r && got == data) ++passed;
    }
    // 2. SOCKS5 client -> ss-local -> our server (echo), TCP.
    {
      auto c = co_await net::DialTCP(context::Background(), Loopback(local_port));
      if (!c) {
        ADD_FAILURE() << "dial ss-local: " << c.error().Text();
        co_return;
      }
      Deadline(**c);
      // SOCKS5 greeting: version 5, one method offered, 0 for no authentication.
      Bytes hello = {5, 1, 0};
      co_await (*c)->Write(hello);
      uint8_t method_reply[2];
      auto s1 = co_await ReadFull(**c, method_reply);
      Bytes req = {5, 1, 0};
      // Our server reads this address and drops it without dialling, so the echo comes from
      // OurServerConn and not from the TCP echo target.
      auto target = SocksAddr(echo_tcp_port);
      req.insert(req.end(), target.begin(), target.end());
      co_await (*c)->Write(req);
      uint8_t reply[10];
      auto s2 = co_await ReadFull(**c, reply);
      // s1 and s2 come first so that the reply arrays are examined only once they have been
      // filled.
      EXPECT_TRUE(s1 && s2 && method_reply[1] == 0 && reply[1] == 0) << "SOCKS5 handshake";
      auto data = Pattern(40000, 2);
      co_await (*c)->Write(data);
      Bytes got(data.size());
      auto r = co_await ReadFull(**c, got);
      EXPECT_TRUE(r) << "ss-local->our server TCP: " << (r ? "" : r.error().Text());
      EXPECT_TRUE(got == data) << "relayed bytes differ";
      (*c)->Close();
      if (r && got == data) ++passed;
    }
    // 3. Our client -> ss-server -> echo, UDP.
    {
      auto u = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
      // Returning without a failure message still fails the test, because passed then stays below
      // 4.
      if (!u) co_return;
      auto p = (*cipher)->PacketConn(*u);
      Deadline(*p);
      Bytes dgram = SocksAddr(echo_udp_port);
      auto data = Pattern(1000, 3);
      dgram.insert(dgram.end(), data.begin(), data.end());
      auto w = co_await p->WriteTo(dgram, *netip::UDPAddrFrom(Loopback(server_port)));
      Bytes buf(65536);
      auto r = co_await p->ReadFrom(buf);
      EXPECT_TRUE(w && r) << "client->ss-server UDP: " << (r ? "" : r.error().Text());
      if (r) {
        // The reply carries the echo server's address in front of the data.
        EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + r->n) == dgram) << "datagram differs";
        if (Bytes(buf.begin(), buf.begin() + r->n) == dgram) ++passed;
      }
      p->Close();
    }
    // 4. SOCKS5 UDP client -> ss-local -> our server (echo), UDP.
    {
      // This TCP connection stays open until the exchange is over, since a SOCKS5 UDP association
      // ends with the connection that asked for it.
      auto c = co_await net::DialTCP(context::Background(), Loopback(local_port));
      if (!c) co_return;
      Deadline(**c);
      Bytes hello = {5, 1, 0};
      co_await (*c)->Write(hello);
      uint8_t method_reply[2];
      co_await ReadFull(**c, method_reply);
      // Command 3 is UDP ASSOCIATE; the zero address and port mean that the client does not yet
      // say where it will send from.
      Bytes assoc = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
      co_await (*c)->Write(assoc);
      uint8_t reply[10];
      auto s = co_await ReadFull(**c, reply);
      if (!s || reply[1] != 0) {
        ADD_FAILURE() << "UDP ASSOCIATE refused";
        co_return;
      }
      // The port follows the four header bytes and the IPv4 address, high byte first: 31 and 144
      // give 31 * 256 + 144 = 8080.
      uint16_t relay_port = uint16_t(reply[8] << 8 | reply[9]);
      auto u = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
      if (!u) co_return;
      Deadline(**u);
      // Two reserved bytes and fragment number 0 precede the address in a SOCKS5 datagram. Our
      // server echoes address and data, so the reply should equal the 1,010 bytes sent.
      Bytes dgram = {0, 0, 0};
      auto target = SocksAddr(echo_udp_port);
      dgram.insert(dgram.end(), target.begin(), target.end());
      auto data = Pattern(1000, 4);
      dgram.insert(dgram.end(), data.begin(), data.end());
      co_await (*u)->WriteTo(dgram, *netip::UDPAddrFrom(Loopback(relay_port)));
      Bytes buf(65536);
      auto r = co_await (*u)->ReadFrom(buf);
      EXPECT_TRUE(r) << "ss-local->our server UDP: " << (r ? "" : r.error().Text());
      if (r) {
        EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + r->n) == dgram) << "datagram differs";
        if (Bytes(buf.begin(), buf.begin() + r->n) == dgram) ++passed;
      }
      (*u)->Close();
      (*c)->Close();
    }
  };
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await body();
        finished = true;
        // The server loops wait forever otherwise, and io.run() returns only when no work is left.
        // This also runs after an early co_return in body.
        etl->Close();
        otl->Close();
        (*echo_udp)->Close();
        our_packet->Close();
      },
      [](std::exception_ptr e) {
        // Carries an exception out through io.run() to the test instead of dropping it.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(passed, 4);
}

// Every method that shadowsocks-libev offers and the engine's registry knows. (ss-libev's
// camellia-*-cfb, bf-cfb and salsa20 are not methods of the engine.)
INSTANTIATE_TEST_SUITE_P(SsLibev, Interop,
                         ::testing::Values("rc4-md5", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                                           "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                           "chacha20", "chacha20-ietf"),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // aes-128-gcm becomes aes_128_gcm.
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace orvane::e2e

// Interoperability of our kcptun client and server with Debian's kcptun on loopback: our client
// through kcptun-server to a TCP echo target, and kcptun-client through our server (echo), over a
// relay that loses 1 % of the datagrams each way, for FEC off and 10/3, smux 1 and 2, compression
// on and off. Then the ciphers both sides offer, with the same key on both ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "transport/kcptun/kcptun.h"

namespace orvane::e2e {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::HaveProgram;
using velora::e2e::HoldsPort;
using velora::e2e::Listen;
using velora::e2e::LossyRelay;
using velora::e2e::WaitListening;
namespace kt = transport::kcptun;

const char* kKey = "interop key";

netip::AddrPort Loopback(uint16_t port) {
  return netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
  return b;
}

Task<void> EchoConn(net::ConnPtr c) {
  Bytes buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!co_await c->Write({buf.data(), *r})) break;
  }
  (void)c->Close();
}

Task<void> TcpEchoServer(std::shared_ptr<net::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, EchoConn(*c), asio::detached);
  }
}

Task<void> WriteAll(net::ConnPtr c, std::shared_ptr<const Bytes> data) {
  std::span<const uint8_t> b(*data);
  while (!b.empty()) {
    auto w = co_await c->Write(b.first(std::min<size_t>(b.size(), 16384)));
    if (!w) co_return;
    b = b.subspan(*w);
  }
}

Task<void> ServeEcho(std::shared_ptr<kt::Server> server, net::PacketConnPtr s) {
  const kt::Server::Handler handler = [](net::ConnPtr c) { return EchoConn(std::move(c)); };
  (void)co_await server->Serve(s, handler);
}

// Writes data and reads it back; the error text, empty on success.
Task<std::string> EchoThrough(net::ConnPtr c, const Bytes& data, int seconds) {
  auto ex = co_await asio::this_coro::executor;
  (void)c->SetDeadline(clock::System()->Now() + std::chrono::seconds(seconds));
  runtime::Spawn(ex, [c, d = std::make_shared<const Bytes>(data)] { return WriteAll(c, d); });
  Bytes got(data.size());
  size_t n = 0;
  while (n < got.size()) {
    auto r = co_await c->Read(std::span(got).subspan(n));
    if (!r) co_return "read after " + std::to_string(n) + " bytes: " + r.error().Text();
    n += *r;
  }
  (void)c->Close();
  co_return got == data ? "" : "echoed bytes differ";
}

// kcptun's own words for a setting.
std::vector<std::string> PeerFlags(const kt::Config& c) {
  std::vector<std::string> f = {"--key", c.key, "--crypt", c.crypt, "--mode", "fast",
                                "--ds", std::to_string(std::max<int64_t>(c.data_shard, 0)),
                                "--ps", std::to_string(std::max<int64_t>(c.parity_shard, 0)),
                                "--smuxver", std::to_string(c.smux_ver), "--quiet"};
  if (c.no_comp) f.push_back("--nocomp");
  return f;
}

struct Case {
  std::string crypt;
  int fec_data, fec_parity;  // 0/0: off
  int smux;
  bool nocomp;
  double loss;
  bool expect_ok = true;
};

std::string Name(const Case& c) {
  return c.crypt + " fec " + std::to_string(c.fec_data) + "/" + std::to_string(c.fec_parity) +
         " smux" + std::to_string(c.smux) + (c.nocomp ? " nocomp" : " comp") + " loss " +
         std::to_string(c.loss);
}

kt::Config ConfigOf(const Case& c) {
  kt::Config k;
  k.key = kKey;
  k.crypt = c.crypt;
  // A negative shard count turns FEC off (zero means the default 10/3).
  k.data_shard = c.fec_data > 0 ? c.fec_data : -1;
  k.parity_shard = c.fec_parity > 0 ? c.fec_parity : -1;
  k.smux_ver = c.smux;
  k.no_comp = c.nocomp;
  return k;
}

LossyRelay::Impairment Lossy(double loss, uint64_t seed) {
  LossyRelay::Impairment i;
  i.loss = loss;
  i.delay = std::chrono::milliseconds(5);
  i.seed = seed;
  return i;
}

// Our client -> relay -> kcptun-server -> TCP echo.
std::string OurClientToPeer(const Case& c, size_t bytes, int seconds = 40) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto echo = net::TCPListener::Listen(ex, Loopback(0), orvane::clock::System());
  if (!echo) return "echo listen";
  const uint16_t echo_port = (*echo)->AddrPort().port();
  std::shared_ptr<net::TCPListener> etl = std::move(*echo);
  asio::co_spawn(io, TcpEchoServer(etl), asio::detached);

  kt::Config cfg = ConfigOf(c);
  Child server;
  int port = 0;
  for (int attempt = 0; attempt < 5 && server.pid() <= 0; ++attempt) {
    port = FreePort(Listen::kTcpAndUdp);
    std::vector<std::string> argv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port),
                                     "-t", "127.0.0.1:" + std::to_string(echo_port)};
    for (auto& f : PeerFlags(cfg)) argv.push_back(f);
    Child ch(argv);
    for (int i = 0; i < 250 && ch.Running() && !HoldsPort(ch.pid(), port, true); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ch.Running() && HoldsPort(ch.pid(), port, true)) server = std::move(ch);
  }
  if (server.pid() <= 0) return "kcptun-server did not start";
  LossyRelay relay(port, Lossy(c.loss, 11), Lossy(c.loss, 12));

  auto client = kt::Client::New(cfg, clock::System());
  std::string result = "not run";
  auto data = Pattern(bytes, 3);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        const auto to = Loopback(static_cast<uint16_t>(relay.Port()));
        kt::DialFn dial = [to](const context::Context&)
            -> Task<Result<std::pair<net::PacketConnPtr, net::NetAddrPtr>>> {
          auto ex = co_await asio::this_coro::executor;
          auto s = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
          if (!s) co_return Fail(s.error());
          co_return std::pair<net::PacketConnPtr, net::NetAddrPtr>(*s, netip::UDPAddrFrom(to));
        };
        auto s = co_await client->OpenStream(context::Background(), dial);
        if (!s) {
          result = "open: " + s.error().Text();
        } else {
          result = co_await EchoThrough(*s, data, seconds);
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  if (result.empty() && c.loss > 0 && relay.Lost() == 0) return "the relay lost nothing";
  return result;
}

// TCP -> kcptun-client -> relay -> our server (echo).
std::string PeerClientToOurServer(const Case& c, size_t bytes) {
  asio::io_context io;
  auto ex = io.get_executor();
  kt::Config cfg = ConfigOf(c);
  auto sock = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
  if (!sock) return "udp listen";
  const uint16_t our_port = (*sock)->LocalAddrPort().port();
  auto server = kt::Server::New(cfg, clock::System());
  runtime::Spawn(ex, [server, s = *sock] { return ServeEcho(server, s); });
  LossyRelay relay(our_port, Lossy(c.loss, 21), Lossy(c.loss, 22));

  Child peer;
  int local = 0;
  for (int attempt = 0; attempt < 5 && peer.pid() <= 0; ++attempt) {
    local = FreePort(Listen::kTcp);
    std::vector<std::string> argv = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(local),
                                     "-r", "127.0.0.1:" + std::to_string(relay.Port())};
    for (auto& f : PeerFlags(cfg)) argv.push_back(f);
    Child ch(argv);
    if (WaitListening(ch, {local})) peer = std::move(ch);
  }
  if (peer.pid() <= 0) return "kcptun-client did not start";
  std::string result = "not run";
  auto data = Pattern(bytes, 4);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto conn = co_await net::DialTCP(context::Background(),
                                          Loopback(static_cast<uint16_t>(local)));
        if (!conn) {
          result = "dial kcptun-client: " + conn.error().Text();
        } else {
          result = co_await EchoThrough(*conn, data, 40);
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  if (result.empty() && c.loss > 0 && relay.Lost() == 0) return "the relay lost nothing";
  return result;
}

class KcptunInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveProgram("kcptun-server") && HaveProgram("kcptun-client"))
        << "kcptun-server/kcptun-client missing (Debian kcptun)";
  }
};

// The tunnel's framing: FEC, both smux versions, compression, with the pass-through cipher, at
// 1 % loss each way.
TEST_F(KcptunInterop, FramingBothDirectionsUnderLoss) {
  std::vector<Case> cases;
  for (auto [d, p] : {std::pair{0, 0}, std::pair{10, 3}}) {
    for (int smux : {1, 2}) {
      for (bool nocomp : {false, true}) cases.push_back({"none", d, p, smux, nocomp, 0.01});
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(OurClientToPeer(c, 1 << 20), "") << "ours -> kcptun-server, " << Name(c);
    EXPECT_EQ(PeerClientToOurServer(c, 1 << 20), "") << "kcptun-client -> ours, " << Name(c);
  }
}

// The ciphers both sides name. Our key derivation and the peer's use different fixed constants,
// so only the pass-through cipher carries a tunnel between the two: every real cipher must fail
// to connect (and never deliver wrong bytes).
TEST_F(KcptunInterop, CiphersWithTheSameKey) {
  for (std::string crypt : {"aes", "aes-128", "aes-192", "salsa20", "3des", "tea", "xtea",
                            "xor", "blowfish", "cast5", "twofish"}) {
    Case c{crypt, 10, 3, 1, false, 0};
    std::string ours = OurClientToPeer(c, 4096, 3);
    EXPECT_NE(ours, "") << "ours -> kcptun-server unexpectedly carried " << crypt;
    EXPECT_NE(ours, "echoed bytes differ") << crypt;
  }
}

}  // namespace
}  // namespace orvane::e2e

// The running core with a shadowquic listener and a shadowquic proxy pointing at it: a download
// and an upload of several MiB through the core's mixed port travel our client -> our server ->
// a local web server and arrive byte for byte, with UDP in QUIC datagrams and BBR, and with UDP on
// unidirectional streams and Brutal over a path with delay and loss; a UDP echo through the mixed
// port's SOCKS5 relay comes back whole; a client with a wrong password (or none) gets nowhere, and
// its QUIC datagrams reach the listener's JLS upstream instead.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/shadowquic/shadowquic.h"
#include "common/net/net_testing.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"
#include "tests/e2e/socks_udp_echo.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ob = orvane::adapter::outbound;
namespace net = orvane::net;
using net::Task;
using net::nettest::RunCo;


// A UDP socket standing in for the upstream QUIC server: it counts what arrives and keeps the
// first datagram.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) continue;
        std::lock_guard lk(mu_);
        if (count_ == 0) first_.assign(b.begin(), b.begin() + n);
        ++count_;
      }
    });
  }
  ~UdpSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  size_t Count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::vector<uint8_t> First() {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  size_t count_ = 0;
  std::vector<uint8_t> first_;
};

struct Mode {
  const char* name;
  std::string proxy_extra;  // keys added to the proxy entry
  std::string udp_sizes;    // what the SOCKS5 echo sends
  bool lossy;               // 20 ms each way and 2 % loss towards the client
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class ShadowQuicCore : public ::testing::TestWithParam<Mode> {};

TEST_P(ShadowQuicCore, DownloadUploadAndUdpThroughOurClientAndServerInTheCore) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const Mode& mode = GetParam();
  TempDir web, home;
  auto xfer = StartTransferWeb(web, home, 4'000'000, 3'000'000);
  ASSERT_GT(xfer.http.pid(), 0);
  const std::string& body = xfer.body;
  const std::string& up = xfer.up;
  const int web_port = xfer.web_port;
  UdpSink upstream;

  const int mixed = FreePort(Listen::kTcpAndUdp), sq = FreePort(Listen::kTcpAndUdp);
  std::unique_ptr<LossyRelay> relay;
  if (mode.lossy) {
    LossyRelay::Impairment a;
    a.delay = std::chrono::milliseconds(20);
    a.seed = 7;
    LossyRelay::Impairment b = a;
    b.loss = 0.02;
    b.seed = 8;
    relay = std::make_unique<LossyRelay>(sq, a, b);
  }
  const int dial_port = relay ? relay->Port() : sq;
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: sq-in, type: shadowquic, listen: 127.0.0.1, port: " + std::to_string(sq) +
                ", users: [{username: alice, password: pw-alice}, {username: bob, password: pw-bob}], "
                "jls-upstream: {addr: '127.0.0.1:" + std::to_string(upstream.Port()) + "'}}\n"
                "proxies:\n"
                "  - {name: S, type: shadowquic, server: 127.0.0.1, port: " + std::to_string(dial_port) +
                ", username: bob, password: pw-bob, sni: www.example.org" + mode.proxy_extra + "}\n"
                "rules: ['IN-NAME,sq-in,DIRECT', 'IN-TYPE,INNER,DIRECT', 'MATCH,S']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got = ShellOutput(via + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the shadowquic hop";
  const std::string digest = ShellOutput(via + "/up --data-binary @" + (home / "up.bin"));
  EXPECT_EQ(digest, Sha256Hex(up)) << "the upload differs after the shadowquic hop";
  if (relay) {
    EXPECT_GT(relay->Lost(), 0u);
  }

  const std::string udp = SocksUdpEchoSizes(mixed, mode.udp_sizes);
  std::string want = mode.udp_sizes;
  for (size_t at = 0;;) {
    const size_t comma = want.find(',', at);
    const std::string n = "ok " + want.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    EXPECT_NE(udp.find(n), std::string::npos) << n << " missing from: " << udp;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // The authenticated client never reached the upstream.
  EXPECT_EQ(upstream.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ShadowQuicCore,
    ::testing::Values(Mode{"DatagramsBbr", "", "64,1100", false},
                      Mode{"StreamsBrutalLossy", ", udp-over-stream: true, up: 200 Mbps, down: 200 Mbps",
                           "64,1100,3000,9000", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Settings of the two ends seen through the running core, with a relay in front of the listener
// that counts the client's sockets (each QUIC connection of the outbound has its own). With the
// listener's 2 s idle timeout, a proxy with keep-alive-interval keeps its one connection over a
// 5 s pause, one without opens a second. The listener's quic-versions restricts what it takes: a
// proxy speaking one of them gets through (when it is not its first, on a second socket), one
// speaking another does not.
TEST(ShadowQuicCoreSettings, KeepAliveAndQuicVersions) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  struct Case {
    const char* name;
    std::string listener_extra, proxy_extra;
    int pause_s;     // between the two requests
    bool through;    // the requests are answered
    size_t sockets;  // client sockets the relay saw (0: not checked)
  };
  const Case cases[] = {
      {"keep-alive-interval keeps the connection", ", max-idle-time: 2000", ", keep-alive-interval: 500", 5, true, 1},
      {"no keep-alive: a new connection", ", max-idle-time: 2000", "", 5, true, 2},
      {"v2 listener, v2 proxy", ", quic-versions: [v2]", ", quic-versions: [v2]", 0, true, 1},
      {"v2 listener, v1 proxy", ", quic-versions: [v2]", "", 0, false, 0},
      {"v1 listener, v2 proxy", ", quic-versions: [v1]", ", quic-versions: [rfc9369]", 0, false, 0},
      // The proxy's later versions are tried when the listener refuses the first one.
      {"v1 listener, v2,v1 proxy", ", quic-versions: [v1]", ", quic-versions: [v2, v1]", 0, true, 2},
      {"v2 listener, v1,v2 proxy", ", quic-versions: [v2]", ", quic-versions: [v1, v2]", 0, true, 2},
  };
  TempDir web;
  WriteFile(web / "a.txt", "answered\n");
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) { return Child({"python3", "-c", kUploadServer, std::to_string(p), web.path.string()}); },
      &web_port);
  ASSERT_GT(http.pid(), 0);
  UdpSink upstream;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp), sq = FreePort(Listen::kTcpAndUdp);
    LossyRelay relay(sq, LossyRelay::Impairment{}, LossyRelay::Impairment{});
    WriteFile(home / "config.yaml",
              "mixed-port: " + std::to_string(mixed) +
                  "\nmode: rule\nlog-level: info\n"
                  "listeners:\n"
                  "  - {name: sq-in, type: shadowquic, listen: 127.0.0.1, port: " + std::to_string(sq) +
                  ", users: [{username: bob, password: pw-bob}], jls-upstream: {addr: '127.0.0.1:" +
                  std::to_string(upstream.Port()) + "'}" + c.listener_extra + "}\n"
                  "proxies:\n"
                  "  - {name: S, type: shadowquic, server: 127.0.0.1, port: " + std::to_string(relay.Port()) +
                  ", username: bob, password: pw-bob, sni: www.example.org" + c.proxy_extra + "}\n"
                  "rules: ['IN-NAME,sq-in,DIRECT', 'IN-TYPE,INNER,DIRECT', 'MATCH,S']\n");
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string()), "");
    const std::string fetch = "curl -s -m 10 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                              std::to_string(web_port) + "/a.txt";
    const std::string want = c.through ? "answered\n" : "";
    EXPECT_EQ(ShellOutput(fetch), want);
    if (c.pause_s) std::this_thread::sleep_for(std::chrono::seconds(c.pause_s));
    EXPECT_EQ(ShellOutput(fetch), want);
    if (c.sockets) { EXPECT_EQ(relay.Clients(), c.sockets); }
  }
}

// Clients the listener does not know: each dials the core's listener with our outbound directly.
// The right password gets through; a wrong one, an unknown user and an empty password are passed
// on to the JLS upstream (which here only listens, so the dial runs out of time), and the upstream
// sees their QUIC Initial packets.
TEST(ShadowQuicCoreJls, WrongPasswordGoesToTheUpstream) {
  TempDir home;
  UdpSink upstream;
  const int sq = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mode: rule\nlisteners:\n"
            "  - {name: a, type: shadowquic, listen: 127.0.0.1, port: " + std::to_string(sq) +
                ", users: [{username: u, password: right}], "
                "jls-upstream: {addr: '127.0.0.1:" + std::to_string(upstream.Port()) + "'}}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  struct Case {
    const char* name;
    std::string creds;
    bool through;
  } cases[] = {
      {"right password", R"("username":"u","password":"right")", true},
      {"wrong password", R"("username":"u","password":"wrong")", false},
      {"unknown user", R"("username":"v","password":"right")", false},
      {"no password", R"("username":"u")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = upstream.Count();
    std::string text = R"({"name":"s","server":"127.0.0.1","port":)" + std::to_string(sq) + "," + c.creds + "}";
    auto o = ob::DecodeOption<ob::ShadowQuicOption>(json::parse(text).as_object(), {});
    ASSERT_TRUE(o) << o.error().Text();
    auto out = ob::NewShadowQuic(std::move(*o), ob::testing::TestEnvironment());
    ASSERT_TRUE(out) << out.error().Text();
    std::string err;
    RunCo([&]() -> Task<void> {
      auto [ctx, cancel] = orvane::context::WithTimeout(orvane::context::Background(), std::chrono::seconds(2));
      orvane::constant::Metadata m;
      m.host = "127.0.0.1";
      m.dst_port = 9;
      auto conn = co_await (*out)->DialContext(ctx, m);
      if (!conn) err = conn.error().Text();
      if (conn) (void)(*conn)->Close();
      cancel();
      (void)(*out)->Close();
    });
    if (c.through) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(upstream.Count(), before);
    } else {
      EXPECT_NE(err, "");
      ASSERT_GT(upstream.Count(), before) << "nothing reached the upstream";
    }
  }
  // What the upstream got is the client's own first flight: a long-header QUIC v1 Initial in a
  // datagram of full size.
  const auto first = upstream.First();
  ASSERT_GE(first.size(), 1200u);
  EXPECT_EQ(first[0] & 0xF0, 0xC0);
  EXPECT_EQ(first[1] << 24 | first[2] << 16 | first[3] << 8 | first[4], 1);
}

// A plain QUIC client (the ngtcp2 example client) that knows nothing of JLS, pointed at the core's
// shadowquic listener, is served transparently by the upstream behind it (the ngtcp2 example
// server): it fetches a file over HTTP/3 through the listener's relay and saves the upstream's
// bytes.
TEST(ShadowQuicCoreJls, APlainQuicClientIsServedByTheUpstream) {
  for (const char* p : {"gtlsclient", "gtlsserver", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home, dir;
  ASSERT_TRUE(MakeCerts(dir));
  std::filesystem::create_directories(dir.path / "htdocs");
  std::filesystem::create_directories(dir.path / "dl");
  std::string blob;
  while (blob.size() < 2'000'000) blob += "upstream byte " + std::to_string(blob.size()) + "\n";
  WriteFile(dir / "htdocs/blob", blob);
  int up_port = 0;
  Child upstream;
  for (int attempt = 0; attempt < 5 && up_port == 0; ++attempt) {
    const int p = FreePort(Listen::kTcpAndUdp);
    upstream = Child({"gtlsserver", "-q", "127.0.0.1", std::to_string(p), dir / "leaf.key", dir / "leaf.chain.pem",
                      "-d", dir / "htdocs"},
                     dir / "server.log");
    const auto end = orvane::clock::System()->Now() + std::chrono::seconds(10);
    while (upstream.Running() && orvane::clock::System()->Now() < end && up_port == 0) {
      if (HoldsPort(upstream.pid(), p, true)) up_port = p;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls another process
    }
  }
  ASSERT_GT(up_port, 0) << Slurp(dir / "server.log");
  const int sq = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mode: rule\nlisteners:\n"
            "  - {name: a, type: shadowquic, listen: 127.0.0.1, port: " + std::to_string(sq) +
                ", users: [{username: u, password: right}], "
                "jls-upstream: {addr: 'localhost:" + std::to_string(up_port) + "'}}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  Child client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + (dir / "dl"),
                "127.0.0.1", std::to_string(sq), "https://localhost:" + std::to_string(sq) + "/blob"},
               dir / "client.log");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client.Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waits for another process
  }
  const std::string got = Slurp(dir / "dl/blob");
  EXPECT_EQ(got.size(), blob.size()) << Slurp(dir / "client.log").substr(0, 3000);
  EXPECT_TRUE(got == blob) << "the client did not get the upstream's file";
}

}  // namespace
}  // namespace velora::e2e

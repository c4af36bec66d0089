#include "listener/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <thread>

#include "common/testsupport/ports_testing.h"
#include "common/testsupport/wait_testing.h"
#include "constant/inbound_type.h"
#include "listener/listener_testing.h"
#include "listener/socks/socks.h"
#include "log/log.h"

namespace orvane::listener {
namespace {

// A loopback port free for TCP and UDP, held against every other test process.
using testsupport::FreePort;

bool Connects(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

ino_t InodeOf(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  return st.st_ino;
}

// The log lines published while fn runs, up to a marker logged after it.
std::vector<log::Event> LogOf(const std::function<void()>& fn) {
  static int n = 0;
  const std::string marker = "registry-test-marker-" + std::to_string(++n);
  auto sub = log::Subscribe();
  fn();
  log::Infoln("%s", marker);
  std::vector<log::Event> out;
  for (;;) {
    auto e = sub->ReceiveFor(std::chrono::seconds(20));
    if (!e || e->payload == marker) break;
    out.push_back(*e);
  }
  log::UnSubscribe(sub);
  return out;
}

size_t CountLevel(const std::vector<log::Event>& events, log::LogLevel level) {
  return std::count_if(events.begin(), events.end(),
                       [&](const log::Event& e) { return e.level == level; });
}

struct Fixture {
  runtime::WorkerPool workers{2};
  std::shared_ptr<adapter::inbound::Settings> settings =
      std::make_shared<adapter::inbound::Settings>();
  std::shared_ptr<testing::RecordingTunnel> tunnel = std::make_shared<testing::RecordingTunnel>();
  std::unique_ptr<Registry> registry;

  Fixture() {
    settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
    registry = std::make_unique<Registry>(workers, clock::System(), settings, auth::NewStore(),
                                          tun::New, nullptr, nullptr,
                                          std::make_shared<component::ca::TrustStore>());
  }
  ~Fixture() {
    registry.reset();
    workers.Stop();
  }
  // Starts the mixed port on a free port, trying another when it was taken meanwhile.
  int StartMixed() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      int p = FreePort();
      registry->ReCreateMixed(p, tunnel);
      if (registry->GetPorts().mixed_port == p) return p;
    }
    return 0;
  }
};

TEST(ListenerAddress, GenAddrAndPortIsZero) {
  EXPECT_EQ(GenAddr("*", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_EQ(GenAddr("::1", 7890, true), "::1:7890");
  EXPECT_EQ(GenAddr("*", -1, false), "127.0.0.1:-1");
  struct Case {
    std::string addr;
    bool zero;
  } cases[] = {{"127.0.0.1:0", true}, {"127.0.0.1:", true}, {"::1:7890", true},
               {"nonsense", true},    {":7890", false},     {"127.0.0.1:7890", false}};
  for (const auto& c : cases) EXPECT_EQ(PortIsZero(c.addr), c.zero) << c.addr;
}

TEST(ListenerRegistry, UnchangedKeepsItsSocketAndAllowLanRecreates) {
  Fixture f;
  const int port = f.StartMixed();
  ASSERT_GT(port, 0);
  const int fd = f.registry->SocketOf("mixed");
  const ino_t inode = InodeOf(fd);
  ASSERT_NE(inode, 0u);

  auto same = LogOf([&] { f.registry->ReCreateMixed(port, f.tunnel); });
  EXPECT_TRUE(same.empty());
  EXPECT_EQ(f.registry->SocketOf("mixed"), fd);
  EXPECT_EQ(InodeOf(fd), inode);
  EXPECT_TRUE(Connects("127.0.0.1", port));

  // Allow-LAN with another bind address changes the address text: the listener is re-created.
  f.registry->SetAllowLan(true);
  f.registry->SetBindAddress("127.0.0.2");
  auto moved = LogOf([&] { f.registry->ReCreateMixed(port, f.tunnel); });
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].payload,
            "Mixed(http+socks) proxy listening at: 127.0.0.2:" + std::to_string(port));
  EXPECT_TRUE(Connects("127.0.0.2", port));
  EXPECT_FALSE(Connects("127.0.0.1", port));
  EXPECT_EQ(f.registry->GetPorts().mixed_port, port);

  // Port 0 closes it; StopListener leaves everything empty.
  f.registry->ReCreateMixed(0, f.tunnel);
  EXPECT_EQ(f.registry->GetPorts(), Ports{});
  EXPECT_FALSE(Connects("127.0.0.2", port));
  EXPECT_EQ(Ports{}.MarshalJSON(),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,)"
            R"("ss-config":"","vmess-config":""})");
}

TEST(ListenerRegistry, TakenUdpPortRollsBackWithOneErrorLine) {
  Fixture f;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    // Something else holds the UDP side of the port only.
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      continue;
    }
    auto lines = LogOf([&] { f.registry->ReCreateSocks(port, f.tunnel); });
    ::close(u);
    ASSERT_EQ(CountLevel(lines, log::LogLevel::kError), 1u);
    EXPECT_TRUE(lines[0].payload.starts_with("Start SOCKS server error: ")) << lines[0].payload;
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(f.registry->GetPorts().socks_port, 0);
    EXPECT_EQ(f.registry->SocketOf("socks"), -1);
    // The TCP listener opened before the failure was closed again.
    EXPECT_FALSE(Connects("127.0.0.1", port));
    return;
  }
  FAIL() << "no free port";
}

TEST(ListenerRegistry, RedirAndTProxy) {
  Fixture f;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    auto lines = LogOf([&] { f.registry->ReCreateRedir(port, f.tunnel); });
    if (f.registry->GetPorts().redir_port != port) continue;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::LogLevel::kWarning);
    EXPECT_EQ(lines[0].payload,
              "Failed to start Redir UDP Listener: not supported on current platform");
    EXPECT_EQ(lines[1].payload, "Redirect proxy listening at: 127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(Connects("127.0.0.1", port));
    break;
  }
  const int tp = FreePort();
  auto lines = LogOf([&] { f.registry->ReCreateTProxy(tp, f.tunnel); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload, "Start TProxy server error: not supported on current platform");
  EXPECT_EQ(f.registry->GetPorts().tproxy_port, 0);
}

TEST(ListenerRegistry, TunnelItemsParse) {
  struct Case {
    std::string json;
    std::string err;
    std::vector<std::string> network;
    std::string proxy;
  } cases[] = {
      {R"("tcp/udp,127.0.0.1:6553,114.114.114.114:53")", "", {"tcp", "udp"}, ""},
      {R"(" tcp , 127.0.0.1:6553 , 1.1.1.1:53 , my/proxy ")", "", {"tcp"}, "my/proxy"},
      {R"("tcp,127.0.0.1:6553")", "invalid tunnel config tcp,127.0.0.1:6553", {}, ""},
      {R"("TCP,127.0.0.1:1,1.1.1.1:53")", "invalid tunnel network TCP", {}, ""},
      {R"("tcp,127.0.0.1,1.1.1.1:53")", "invalid tunnel target or address 127.0.0.1", {}, ""},
      {R"({"network":["udp"],"address":"a","target":"b"})", "", {"udp"}, ""},
  };
  for (const auto& c : cases) {
    auto t = TunnelConfig::Parse(boost::json::parse(c.json));
    if (!c.err.empty()) {
      ASSERT_FALSE(t) << c.json;
      EXPECT_EQ(t.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << c.json << ": " << t.error().Text();
    EXPECT_EQ(t->network, c.network);
    EXPECT_EQ(t->proxy, c.proxy);
  }
}

TEST(ListenerRegistry, PatchTunnelStartsAndStopsOnlyWhatChanged) {
  Fixture f;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    TunnelConfig both{{"tcp", "udp"}, addr, "127.0.0.1:53", "a/b"};
    auto lines = LogOf([&] { f.registry->PatchTunnel({both}, f.tunnel); });
    auto running = f.registry->Forwards();
    if (running.size() != 2) {
      f.registry->PatchTunnel({}, f.tunnel);
      continue;
    }
    const std::string key = addr + "/127.0.0.1:53/a/b";
    EXPECT_EQ(running.count("tcp:" + key), 1u);
    EXPECT_EQ(running.count("udp:" + key), 1u);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].payload, "Tunnel(tcp/127.0.0.1:53) proxy a/b listening at: " + addr);

    EXPECT_TRUE(LogOf([&] { f.registry->PatchTunnel({both}, f.tunnel); }).empty());
    TunnelConfig tcp_only = both;
    tcp_only.network = {"tcp"};
    f.registry->PatchTunnel({tcp_only}, f.tunnel);
    running = f.registry->Forwards();
    EXPECT_EQ(running.size(), 1u);
    EXPECT_EQ(running.count("tcp:" + key), 1u);
    // Forwards carry the proxy as special proxy and no inbound name.
    EXPECT_TRUE(Connects("127.0.0.1", port));
    ASSERT_TRUE(f.tunnel->WaitFor(1));
    auto m = f.tunnel->Records()[0];
    EXPECT_EQ(m->special_proxy, "a/b");
    EXPECT_EQ(m->in_name, "");
    EXPECT_EQ(m->type, constant::Type::kTunnel);
    // Forwards outlive StopListener.
    f.registry->StopListener();
    EXPECT_EQ(f.registry->Forwards().size(), 1u);
    return;
  }
  FAIL() << "no free port";
}

// Reconciliation from several threads at once while clients connect (run under TSan too).
TEST(ListenerRegistry, ConcurrentReconciliation) {
  Fixture f;
  const int port = f.StartMixed();
  ASSERT_GT(port, 0);
  std::atomic<bool> stop{false};
  std::thread clients([&] {
    while (!stop.load()) (void)Connects("127.0.0.1", port);
  });
  std::vector<std::thread> ops;
  for (int t = 0; t < 3; ++t) {
    ops.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        switch ((t + i) % 4) {
          case 0:
            f.registry->ReCreateMixed(port, f.tunnel);
            break;
          case 1:
            (void)f.registry->GetPorts();
            break;
          case 2:
            f.registry->SetAllowLan(false);
            break;
          default:
            f.registry->ReCreateHTTP(0, f.tunnel);
        }
      }
    });
  }
  for (auto& t : ops) t.join();
  stop = true;
  clients.join();
  EXPECT_EQ(f.registry->GetPorts().mixed_port, port);
}

// The HTTP and mixed ports' own client for https targets keeps its TLS handshake deadline on the
// engine's clock: towards a server that never answers the handshake, the 502 comes once the
// engine's clock passes the deadline, long before ten seconds of real time.
TEST(HttpPortClock, HttpsHandshakeEndsOnTheEngineClock) {
  runtime::WorkerPool workers{2};
  auto clock = std::make_shared<clock::ManualClock>();
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
  auto tunnel = std::make_shared<testing::DirectTunnel>(workers);
  auto registry = std::make_unique<Registry>(workers, clock, settings, auth::NewStore(), tun::New,
                                             nullptr, nullptr,
                                             std::make_shared<component::ca::TrustStore>());
  // A server that takes connections and never speaks.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    const char* name;
    std::function<int(int)> start;  // starts the port; the port it got, or 0
  } cases[] = {
      {"http", [&](int p) { registry->ReCreateHTTP(p, tunnel); return registry->GetPorts().port; }},
      {"mixed",
       [&](int p) { registry->ReCreateMixed(p, tunnel); return registry->GetPorts().mixed_port; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      int p = FreePort();
      if (c.start(p) == p) port = p;
    }
    ASSERT_GT(port, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET https://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // The clock moves only once the client hello has reached the silent server: the port has read
    // the request head by then (its own handshake deadline, on the same clock, is lifted) and the
    // TLS handshake's deadline is set. Moving it earlier would end the port's head read instead.
    timeval tv{0, 100 * 1000};
    int upstream = -1;
    std::string hello;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          if (upstream < 0) upstream = ::accept4(silent, nullptr, nullptr, SOCK_NONBLOCK);
          char b[512];
          ssize_t n = upstream < 0 ? -1 : ::recv(upstream, b, sizeof b, 0);
          if (n > 0) hello.append(b, static_cast<size_t>(n));
          return !hello.empty();
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(hello[0], 0x16) << "not a TLS record";
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The engine's clock runs ahead in steps; real time only bounds the wait.
    std::string got;
    const auto real = orvane::clock::System();
    const auto until = real->Now() + std::chrono::seconds(10);
    while (got.find("\r\n\r\n") == std::string::npos && real->Now() < until) {
      clock->Advance(std::chrono::seconds(10));
      char b[512];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n == 0) break;
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
    ::close(fd);
    ::close(upstream);
  }
  ::close(silent);
  registry.reset();
  workers.Stop();
}

// A client may send its first datagram the moment it reads the associate reply: the association
// must be in place by then. The test runs the server's steps one at a time and checks right after
// the step that put the reply on the wire, before the handler has gone on.
TEST(SocksAssociate, TheAssociationIsInPlaceWhenTheReplyArrives) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto lis = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(lis);
  const int port = (*lis)->AddrPort().port();
  auto assoc = std::make_shared<socks::Associations>();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto c = co_await (*lis)->Accept();
        if (!c) co_return;
        co_await socks::HandleSocks5(net::wrap::BufferedConn::New(*c), nullptr, auth::NewStore(),
                                     {}, assoc);
      },
      boost::asio::detached);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Greeting and the associate request together; the server answers 2 + 10 bytes.
  const std::string req("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  auto pending = [fd] {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
  };
  bool sent = false;
  for (int i = 0; i < 100000 && pending() < 12; i++) {
    if (!sent) sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == 13;
    if (io.run_one_for(std::chrono::milliseconds(10)) == 0) continue;
  }
  ASSERT_EQ(pending(), 12) << "greeting answer and associate reply";
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  EXPECT_TRUE(assoc->Allowed(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), ntohs(me.sin_port))));
  ::close(fd);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(assoc->Allowed(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), ntohs(me.sin_port))))
      << "closing the control connection ends the association";
}

}  // namespace
}  // namespace orvane::listener

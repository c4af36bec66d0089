// Rows for what outbounds take from the engine's root: the tunnel their dialer-proxy looks its
// proxy up in, the connection trackers of those hops, and the DNS service behind the dns
// outbound.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

// An HTTP proxy reached through a direct outbound named by dialer-proxy.
std::string DialerProxyProfile(int upstream_port) {
  return "mixed-port: {mixed}\nmode: rule\n"
         "proxies:\n"
         "  - {name: d1, type: direct}\n"
         "  - {name: A, type: http, server: 127.0.0.1, port: " +
         std::to_string(upstream_port) +
         ", dialer-proxy: d1}\n"
         "rules: ['MATCH,A']\n";
}

// One A question for seams.test, id 0x4242, recursion desired.
std::string SeamsTestQuery() {
  std::string q("\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  return q + std::string("\x05seams\x04test\x00", 12) + std::string("\x00\x01\x00\x01", 4);
}

// Checks a DNS answer to SeamsTestQuery: the id, no error, one A record of 10.1.2.3 (last).
void ExpectSeamsTestAnswer(const std::string& a) {
  ASSERT_GE(a.size(), 12u) << "no answer";
  EXPECT_EQ(a.substr(0, 2), "\x42\x42");
  EXPECT_EQ(uint8_t(a[3]) & 0x0f, 0) << "rcode";
  EXPECT_EQ((uint8_t(a[6]) << 8) | uint8_t(a[7]), 1) << "one answer";
  EXPECT_EQ(a.substr(a.size() - 4), std::string("\x0a\x01\x02\x03", 4));
}

// A SOCKS5 UDP association through the mixed port: one datagram to 127.0.0.1:port carrying
// payload, and the payload of the first datagram that comes back ("" when none within 5 s).
std::string Socks5UdpExchange(int proxy_port, int port, const std::string& payload) {
  int ctl = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  std::string out;
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char b[2048];
  auto recv_n = [&](size_t n) { return ::recv(ctl, b, n, MSG_WAITALL) == static_cast<ssize_t>(n); };
  timeval tv{5, 0};
  ::setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string hello("\x05\x01\x00", 3);
  const std::string associate("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (::connect(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(ctl, hello.data(), hello.size(), 0) == 3 && recv_n(2) && b[1] == 0 &&
      ::send(ctl, associate.data(), associate.size(), 0) == 10 && recv_n(10) && b[1] == 0 &&
      b[3] == 1) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, b + 4, 4);
    std::memcpy(&relay.sin_port, b + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    d.push_back(static_cast<char>(port >> 8));
    d.push_back(static_cast<char>(port & 0xff));
    d += payload;
    if (::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) ==
        static_cast<ssize_t>(d.size())) {
      ssize_t n = ::recv(udp, b, sizeof b, 0);
      if (n > 10 && b[3] == 1) out.assign(reinterpret_cast<char*>(b) + 10, n - 10);
    }
  }
  ::close(udp);
  ::close(ctl);
  return out;
}

// The connections getConnections lists now.
json::array Connections(Fixture& f) {
  auto v = f.Result("getConnections");
  return v.is_object() ? v.as_object().at("connections").as_array() : json::array{};
}

SEAM_ROW(DialerProxyHopReachesTheServer) {
  RecordingServer echo;
  FakeConnectProxy upstream;
  ASSERT_EQ(f.Apply(DialerProxyProfile(upstream.port())), "");
  int fd = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, "ping", 4), "ping");
  ::close(fd);
  ASSERT_EQ(upstream.Targets().size(), 1u);
  EXPECT_EQ(upstream.Targets()[0], "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(f.CountLog("tunnel is invalid"), 0u);
}

// The hop to the proxy server is an engine connection: listed by getConnections and reported as
// a "request" event (type Inner, no rule, the dialer-proxy's chain) for as long as the connection
// it carries lives.
SEAM_ROW(DialerProxyHopIsListedAndReported) {
  RecordingServer echo;
  FakeConnectProxy upstream;
  ASSERT_EQ(f.Apply(DialerProxyProfile(upstream.port())), "");
  int fd = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Exchange(fd, "ping", 4), "ping");

  auto conns = Connections(f);
  ASSERT_EQ(conns.size(), 2u) << json::serialize(conns);
  const json::object* hop = nullptr;
  const json::object* routed = nullptr;
  for (const auto& c : conns) {
    const auto& o = c.as_object();
    (o.at("metadata").at("type") == "Inner" ? hop : routed) = &o;
  }
  ASSERT_TRUE(hop && routed) << json::serialize(conns);
  EXPECT_EQ(hop->at("metadata").at("destinationPort"), json::value(std::to_string(upstream.port())))
      << json::serialize(*hop);
  EXPECT_EQ(hop->at("chains"), json::array{"d1"});
  EXPECT_EQ(hop->at("rule"), "");
  EXPECT_EQ(routed->at("chains"), json::array{"A"});

  ASSERT_TRUE(f.core.WaitEvents("request", 2, 10s));
  size_t inner = 0;
  for (const auto& batch : f.core.Batches()) {
    for (const auto& e : batch) {
      const auto& o = e.as_object();
      if (o.at("type") == "request" && o.at("data").at("metadata").at("type") == "Inner") ++inner;
    }
  }
  EXPECT_EQ(inner, 1u);

  // The client leaves: the routed connection and the hop under it leave the list together.
  ::close(fd);
  (void)WaitUntil([&] { return Connections(f).empty(); }, 5s, 50ms);
  EXPECT_EQ(Connections(f).size(), 0u);
}

// The time service's query through its dialer-proxy reaches the NTP server (a loopback UDP
// socket here); the answer completes the measurement, and the hop, tracked meanwhile, leaves the
// connection list.
SEAM_ROW(NtpThroughDialerProxyReachesTheServer) {
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\n"
                    "proxies: [{name: d1, type: direct}]\n"
                    "ntp: {enable: true, server: 127.0.0.1, port: " +
                    std::to_string(ntohs(a.sin_port)) +
                    ", interval: 30, dialer-proxy: d1, write-to-system: false}\n"),
            "");
  pollfd p{udp, POLLIN, 0};
  unsigned char req[512];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = -1;
  if (::poll(&p, 1, 5000) == 1) {
    n = ::recvfrom(udp, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  }
  ASSERT_EQ(n, 48) << "no NTP request arrived";
  // A server answer: mode 4, stratum 1, the request's transmit time as origin, receive and
  // transmit times.
  unsigned char reply[48] = {0x24, 1};
  std::copy(req + 40, req + 48, reply + 24);
  std::copy(req + 40, req + 48, reply + 32);
  std::copy(req + 40, req + 48, reply + 40);
  ASSERT_EQ(::sendto(udp, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_len),
            48);
  EXPECT_TRUE(f.WaitLog("NTP time by"));
  ::close(udp);
  // The hop was reported as an engine connection of d1 towards the server.
  ASSERT_TRUE(f.core.WaitEvents("request", 1, 5s));
  bool reported = false;
  for (const auto& batch : f.core.Batches()) {
    for (const auto& e : batch) {
      const auto& o = e.as_object();
      if (o.at("type") != "request") continue;
      const auto& d = o.at("data");
      reported |= d.at("metadata").at("type") == "Inner" &&
                  d.at("metadata").at("destinationPort") ==
                      json::value(std::to_string(ntohs(a.sin_port))) &&
                  d.at("chains") == json::array{"d1"};
    }
  }
  EXPECT_TRUE(reported);
  (void)WaitUntil([&] { return Connections(f).empty(); }, 5s, 50ms);
  EXPECT_EQ(Connections(f).size(), 0u);
  EXPECT_EQ(f.CountLog("tunnel is invalid"), 0u);
}

// DNS queries routed to the dns outbound, over a stream and in a datagram, are answered by the
// engine's DNS service, which asks the configured name server.
SEAM_ROW(DnsOutboundAnswersThroughTheEngineDns) {
  FakeDns upstream("10.1.2.3");
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\n"
                    "dns: {enable: true, nameserver: ['" +
                    upstream.Udp() +
                    "']}\n"
                    "proxies: [{name: dnsout, type: dns}]\n"
                    "rules: ['MATCH,dnsout']\n"),
            "");
  const std::string q = SeamsTestQuery();
  {
    SCOPED_TRACE("datagram");
    ExpectSeamsTestAnswer(Socks5UdpExchange(f.mixed, 53, q));
  }
  {
    SCOPED_TRACE("stream");
    int fd = Socks5Connect(f.mixed, "127.0.0.1", 53);
    ASSERT_GE(fd, 0);
    std::string framed = std::string(1, char(q.size() >> 8)) + char(q.size() & 0xff) + q;
    std::string reply = Exchange(fd, framed, 2 + 512, 3s);
    ::close(fd);
    ASSERT_GE(reply.size(), 2u) << "no answer";
    const size_t len = (uint8_t(reply[0]) << 8) | uint8_t(reply[1]);
    ASSERT_EQ(reply.size(), 2 + len);
    ExpectSeamsTestAnswer(reply.substr(2));
  }
  EXPECT_TRUE(upstream.Asked("seams.test"));
}

// A tailscale proxy reaches the outbound's own checks in the running engine: a state folder outside
// the home directory is refused by path; good options (with a name server that names the
// outbound) end at the missing node, by name.
SEAM_ROW(TailscaleOptionsAreCheckedBeforeTheMissingNodeIsReported) {
  const std::string outside = f.Apply(
      "mixed-port: {mixed}\nproxies:\n"
      "  - {name: T, type: tailscale, state-dir: /var/lib/elsewhere, auth-key: tskey-x}\n"
      "rules: ['MATCH,T']\n");
  EXPECT_NE(outside.find("path is not subpath of home directory or SAFE_PATHS: /var/lib/elsewhere"),
            std::string::npos)
      << outside;
  EXPECT_EQ(outside.find("not available in this build"), std::string::npos) << outside;

  const std::string missing = f.Apply(
      "mixed-port: {mixed}\nproxies:\n"
      "  - {name: T, type: tailscale, state-dir: {home}/ts-state, hostname: desk, udp: true,"
      " accept-routes: false, exit-node: 'auto:any', exit-node-allow-lan-access: true}\n"
      "dns: {enable: true, nameserver: ['tailscale://T']}\n"
      "rules: ['MATCH,T']\n");
  EXPECT_NE(missing.find("proxy type tailscale: the Tailscale node is not available in this build"),
            std::string::npos)
      << missing;

  const std::string bad_type = f.Apply(
      "mixed-port: {mixed}\nproxies:\n  - {name: T, type: tailscale, ephemeral: [1]}\nrules: ['MATCH,T']\n");
  EXPECT_EQ(bad_type.find("not available in this build"), std::string::npos) << bad_type;
  EXPECT_NE(bad_type.find("ephemeral"), std::string::npos) << bad_type;
}

// The engine's proxy parser holds the kinds of this build: a protocol word whose outbound is not
// built fails the apply by name, and a plugin whose transport is not built is accepted and
// refuses its dials by name, before the server is dialled.
SEAM_ROW(NotBuiltProtocolAndPluginAreRefusedByName) {
  // The zerotier kind checks its options first; good options meet the missing node.
  struct ZeroTierRow {
    std::string options, want;
  } zerotier[] = {
      {"network: '8056c2e21c000001'", "proxy type zerotier: the ZeroTier node is not available in this build"},
      {"network: '8056c2e21c000001', mtu: 1279", "ZeroTier MTU must be between 1280 and 10000"},
      {"network: '8056c2e21c000001', remote-trace-level: 31", "ZeroTier remote trace level must be between 0 and 30"},
      {"network: '8056c2e21c000001', primary-port: 9993, secondary-port: 9993",
       "ZeroTier primary and secondary ports must differ, both are 9993"},
      {"network: '8056c2e21c000001', state-dir: /etc/zt", "path is not subpath of home directory or SAFE_PATHS: /etc/zt"},
      {"network: '8056c2e21c00001'", "invalid ZeroTier network ID \"8056c2e21c00001\": expected 16 hexadecimal digits"},
      // Names resolved inside the network: the servers are read, a bad one refused by the parser.
      {"network: '8056c2e21c000001', remote-dns-resolve: true, dns: [10.147.17.53, 'tcp://10.147.17.53']",
       "proxy type zerotier: the ZeroTier node is not available in this build"},
      {"network: '8056c2e21c000001', remote-dns-resolve: true, dns: [10.147.17.53, 'ftp://10.147.17.53']",
       "DNS NameServer[1] unsupport scheme: ftp"},
      {"network: '8056c2e21c000001', ip-stack: {congestion-controller: bbr}",
       "proxy type zerotier: the ZeroTier node is not available in this build"},
      {"network: '8056c2e21c000001', ip-stack: {mode: mips, congestion-controller: bbr}",
       "proxy type zerotier: the ZeroTier node is not available in this build"},
  };
  for (const auto& row : zerotier) {
    const std::string refused = f.Apply("mixed-port: {mixed}\nproxies:\n  - {name: V, type: zerotier, " + row.options +
                                        "}\nrules: ['MATCH,DIRECT']\n");
    EXPECT_NE(refused.find(row.want), std::string::npos) << row.options << ": " << refused;
  }
  EXPECT_FALSE(std::filesystem::exists(f.home.path / "zerotier")) << "no state directory before a dial";

  // Gecko's sizes are checked; the obfuscation itself is refused by name, by the outbound and
  // by the server listener alike.
  const std::string gecko = f.Apply(
      "mixed-port: {mixed}\nproxies:\n  - {name: H, type: hysteria2, server: 127.0.0.1, port: 443,"
      " password: p, obfs: gecko, obfs-password: x}\nrules: ['MATCH,H']\n");
  EXPECT_NE(gecko.find("hysteria2: gecko obfuscation is not built yet"), std::string::npos) << gecko;
  const std::string sizes = f.Apply(
      "mixed-port: {mixed}\nproxies:\n  - {name: H, type: hysteria2, server: 127.0.0.1, port: 443,"
      " password: p, obfs: gecko, obfs-password: x, obfs-max-packet-size: 4096}\nrules: ['MATCH,H']\n");
  EXPECT_NE(sizes.find("gecko: invalid packet size range"), std::string::npos) << sizes;
  // The listener's refusal is the answer of starting the listeners, not only a line of its log;
  // the rest of the profile applies.
  const std::string in = f.Apply(
      "mixed-port: {mixed}\nlisteners:\n  - {name: hy, type: hysteria2, port: " +
          std::to_string(e2e::FreePort(e2e::Listen::kUdp)) +
          ", certificate: '', private-key: '', users: {a: b}, obfs: gecko, obfs-password: x}\n",
      {}, Fixture::Listeners::kOneFails);
  EXPECT_NE(in.find("hysteria2: gecko obfuscation is not built yet"), std::string::npos) << in;
}

// The restls plugin with the version hint tls12 dials its server: the dial opens with a TLS hello.
SEAM_ROW(RestlsPluginWithTls12DialsItsServer) {
  RecordingServer server;
  const std::string port = std::to_string(server.port());
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nproxies:\n"
                    "  - {name: S, type: ss, server: 127.0.0.1, port: " +
                    port +
                    ", cipher: aes-128-gcm, password: p, plugin: restls,"
                    " plugin-opts: {host: cdn.test, password: p, version-hint: tls12}}\n"
                    "rules: ['MATCH,S']\n"),
            "");
  int fd = Socks5Connect(f.mixed, "127.0.0.1", 9);
  EXPECT_TRUE(server.WaitConnections(1));
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] {
    auto got = server.Received();
    return !got.empty() && got[0].size() > 5;
  }));
  const auto got = server.Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].substr(0, 2), std::string("\x16\x03", 2)) << "not a TLS hello";
  EXPECT_EQ(f.CountLog("its TLS 1.2 handshake is not built yet"), 0u);
}

}  // namespace
}  // namespace velora::seams

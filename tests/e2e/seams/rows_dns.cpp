// Rows for the DNS seams of the root: the fake-IP range check of the parse, the cache file behind
// store-fake-ip, the resolvers handed out by role (rule matching, DIRECT, proxy servers), the DNS
// dialer behind upstreams that name a proxy or follow the rules, and the resolver's batch and
// fallback behaviour as the running engine shows it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

std::string Port(int port) { return std::to_string(port); }

// A DNS query for one name in wire form (recursion desired).
std::string WireQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string("\x00\x01", 2);
  return q;
}

// Skips a (possibly compressed) name at pos; false when the message ends first.
bool SkipName(const std::string& m, size_t& pos) {
  while (pos < m.size()) {
    auto len = static_cast<uint8_t>(m[pos]);
    if (len == 0) {
      ++pos;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= m.size();
    }
    pos += 1 + len;
  }
  return false;
}

struct DnsReply {
  bool answered = false;
  int rcode = -1;
  std::vector<std::string> a;  // the A answers, as text
};

// One query over UDP to 127.0.0.1:port, waiting at most `limit` for the reply.
DnsReply QueryUdp(int port, const std::string& name, uint16_t type = 1,
                  std::chrono::milliseconds limit = 8s) {
  DnsReply out;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint16_t id = 0x5a17;
  std::string q = WireQuery(id, name, type);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::string m(4096, '\0');
  ssize_t n = -1;
  if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) n = ::recv(fd, m.data(), m.size(), 0);
  ::close(fd);
  if (n < 12) return out;
  m.resize(static_cast<size_t>(n));
  out.answered = true;
  out.rcode = static_cast<uint8_t>(m[3]) & 0x0f;
  size_t pos = 12;
  const int qd = (static_cast<uint8_t>(m[4]) << 8) | static_cast<uint8_t>(m[5]);
  const int an = (static_cast<uint8_t>(m[6]) << 8) | static_cast<uint8_t>(m[7]);
  for (int i = 0; i < qd; ++i) {
    if (!SkipName(m, pos)) return out;
    pos += 4;
  }
  for (int i = 0; i < an && pos < m.size(); ++i) {
    if (!SkipName(m, pos) || pos + 10 > m.size()) return out;
    const int t = (static_cast<uint8_t>(m[pos]) << 8) | static_cast<uint8_t>(m[pos + 1]);
    const size_t len = (static_cast<uint8_t>(m[pos + 8]) << 8) | static_cast<uint8_t>(m[pos + 9]);
    pos += 10;
    if (pos + len > m.size()) return out;
    if (t == 1 && len == 4) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, m.data() + pos, text, sizeof text);
      out.a.push_back(text);
    }
    pos += len;
  }
  return out;
}

// A UDP DNS upstream that answers every question, whatever its type, with one AAAA record
// (2001:db8::1) and records the names it was asked.
class AaaaOnlyDns {
 public:
  AaaaOnlyDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~AaaaOnlyDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int Asked() const { return asked_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      std::string m(1500, '\0');
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      m.resize(static_cast<size_t>(n));
      size_t pos = 12;
      if (!SkipName(m, pos) || pos + 4 > m.size()) continue;
      ++asked_;
      std::string r = m.substr(0, pos + 4);  // header and the question
      r[2] = static_cast<char>(0x81);        // response, recursion desired
      r[3] = static_cast<char>(0x80);        // recursion available, NOERROR
      r[6] = 0;
      r[7] = 1;  // one answer
      r[8] = r[9] = r[10] = r[11] = 0;
      r += std::string("\xc0\x0c\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10", 12);
      r += std::string("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A SOCKS5 CONNECT through the mixed port and one round through the echo server behind it: what
// came back ("" when the engine could not reach the server; it answers the CONNECT before it
// dials, so the connect alone says nothing).
std::string EchoVia(int mixed, const std::string& host, int port) {
  int fd = Socks5Connect(mixed, host, port);
  if (fd < 0) return "";
  std::string got = Exchange(fd, "ping", 4, 3s);
  ::close(fd);
  return got;
}

// The profile's hosts table reaches the tunnel and the dialer: a name listed there is dialled
// without asking any upstream.
SEAM_ROW(HostsTableAnswersDirectDials) {
  RecordingServer echo;
  FakeDns upstream("127.0.0.2");
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "hosts: {listed.test: 127.0.0.1}\n"
                    "dns: {enable: true, ipv6: false, nameserver: ['" +
                    upstream.Udp() + "']}\nrules: ['MATCH,DIRECT']\n"),
            "");
  EXPECT_EQ(EchoVia(f.mixed, "listed.test", echo.port()), "ping");
  EXPECT_FALSE(upstream.Asked("listed.test"));
}

// A fake address handed out by the engine's DNS server leads the tunnel back to its name: the
// connection to the fake address reaches the server the name resolves to.
SEAM_ROW(FakeIpAnswerLeadsBackToTheName) {
  RecordingServer echo;
  FakeDns upstream;
  const int dns_port = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "dns: {enable: true, ipv6: false, listen: '127.0.0.1:" +
                    Port(dns_port) +
                    "', enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, nameserver: ['" +
                    upstream.Udp() + "']}\nrules: ['MATCH,DIRECT']\n"),
            "");
  auto fake = QueryUdp(dns_port, "faked.test");
  ASSERT_EQ(fake.a.size(), 1u);
  EXPECT_EQ(fake.a[0].rfind("198.18.", 0), 0u) << fake.a[0];
  EXPECT_FALSE(upstream.Asked("faked.test")) << "a fake answer needs no upstream";
  EXPECT_EQ(EchoVia(f.mixed, fake.a[0], echo.port()), "ping");
  EXPECT_TRUE(upstream.Asked("faked.test")) << "the DIRECT dial resolves the name behind it";
}

// dialer-ip4p-convert reaches the dialer: an IP4P address from the hosts table is dialled as the
// IPv4 address and port it carries.
SEAM_ROW(Ip4pAddressIsDialledAsTheAddressItCarries) {
  RecordingServer echo;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%x", echo.port());
  ASSERT_EQ(f.Apply(std::string("mixed-port: {mixed}\nmode: rule\n"
                                "experimental: {dialer-ip4p-convert: true}\n"
                                "hosts: {ip4p.test: '2001::") +
                    port_hex + ":7f00:1'}\nrules: ['MATCH,DIRECT']\n"),
            "");
  EXPECT_EQ(EchoVia(f.mixed, "ip4p.test", 9), "ping");
}

// A fake-IP range too small for a pool fails setupConfig with the pool's error; the engine does
// not go on without DNS.
SEAM_ROW(FakeIpRangeTooSmallForAPoolFailsSetup) {
  FakeDns upstream;
  std::string answer = f.Apply(
      "mixed-port: {mixed}\n"
      "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 10.0.0.0/30, nameserver: ['" +
      upstream.Udp() + "']}\n");
  EXPECT_NE(answer.find("ipnet don't have valid ip"), std::string::npos) << answer;
  EXPECT_FALSE(f.WaitLog("apply DNS failed", 200ms));
}

// store-fake-ip: a name keeps its fake address in the next core on the same home.
SEAM_ROW(StoreFakeIpKeepsAddressesAcrossARestart) {
  FakeDns upstream;
  const int dns_port = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  const std::string profile =
      "mixed-port: {mixed}\n"
      "profile: {store-fake-ip: true}\n"
      "dns: {enable: true, listen: '127.0.0.1:" +
      Port(dns_port) + "', enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, nameserver: ['" +
      upstream.Udp() + "']}\n";
  ASSERT_EQ(f.Apply(profile), "");
  auto first = QueryUdp(dns_port, "first.test");
  auto second = QueryUdp(dns_port, "second.test");
  ASSERT_EQ(first.a.size(), 1u);
  ASSERT_EQ(second.a.size(), 1u);
  ASSERT_NE(first.a[0], second.a[0]);
  EXPECT_EQ(f.Result("shutdown"), json::value(true));
  f.core.ClosePipe();
  f.core.Wait();

  testing::CoreDriver next;
  auto init = next.Invoke("initBrannoc", json::object{{"home-dir", f.home.path.string()}});
  ASSERT_EQ(init["result"], json::value(true)) << json::serialize(init);
  auto setup = next.Invoke("setupConfig", json::object{});
  ASSERT_EQ(setup["result"], json::value("")) << json::serialize(setup);
  auto again = QueryUdp(dns_port, "second.test");
  ASSERT_EQ(again.a.size(), 1u);
  EXPECT_EQ(again.a[0], second.a[0])
      << "the first address a fresh pool hands out is " << first.a[0];
}

// Rule matching resolves with `nameserver`, DIRECT with `direct-nameserver`, proxy servers'
// names with `proxy-server-nameserver`; in direct mode DIRECT still asks `direct-nameserver`.
SEAM_ROW(EachResolverRoleAsksItsOwnServers) {
  RecordingServer echo;
  FakeConnectProxy up;
  FakeDns main, direct, server_names;
  auto profile = [&](const std::string& mode, const std::string& rules) {
    return "mixed-port: {mixed}\nmode: " + mode + "\nipv6: false\n" +
           "proxies: [{name: up, type: http, server: proxy.test, port: " + Port(up.port()) +
           "}]\n"
           "dns: {enable: true, ipv6: false, nameserver: ['" +
           main.Udp() + "'], direct-nameserver: ['" + direct.Udp() +
           "'], proxy-server-nameserver: ['" + server_names.Udp() + "']}\n" + "rules: " + rules +
           "\n";
  };
  ASSERT_EQ(f.Apply(profile("rule",
                            "['DOMAIN,via-proxy.test,up', 'IP-CIDR,127.0.0.0/8,DIRECT', "
                            "'MATCH,REJECT']")),
            "");
  EXPECT_EQ(EchoVia(f.mixed, "ruled.test", echo.port()), "ping");
  EXPECT_TRUE(main.Asked("ruled.test")) << "rule matching";
  EXPECT_TRUE(direct.Asked("ruled.test")) << "the DIRECT dial";
  EXPECT_FALSE(server_names.Asked("ruled.test"));

  EchoVia(f.mixed, "via-proxy.test", echo.port());
  EXPECT_TRUE(server_names.Asked("proxy.test")) << "the proxy server's name";
  EXPECT_FALSE(main.Asked("proxy.test"));
  EXPECT_FALSE(direct.Asked("proxy.test"));

  EXPECT_TRUE(f.Call("updateConfig", json::object{{"mode", "direct"}}).contains("result"));
  EXPECT_EQ(EchoVia(f.mixed, "direct-mode.test", echo.port()), "ping");
  EXPECT_TRUE(direct.Asked("direct-mode.test"));
  EXPECT_FALSE(main.Asked("direct-mode.test"));
  EXPECT_FALSE(server_names.Asked("direct-mode.test"));
}

// An upstream written "#proxy" is asked through that proxy: a dead proxy means no answer, and
// the upstream sees no direct query.
SEAM_ROW(UpstreamNamingADeadProxyIsNeverAskedDirectly) {
  RecordingServer echo;
  FakeDns upstream;
  const int dead = e2e::FreePort();
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "proxies: [{name: deadproxy, type: http, server: 127.0.0.1, port: " +
                    Port(dead) +
                    "}]\n"
                    "dns: {enable: true, ipv6: false, nameserver: ['" +
                    upstream.Tcp() + "#deadproxy']}\n" + "rules: ['MATCH,DIRECT']\n"),
            "");
  EXPECT_EQ(EchoVia(f.mixed, "leak.test", echo.port()), "") << "the name cannot resolve";
  EXPECT_FALSE(upstream.Asked("leak.test"));
  EXPECT_EQ(echo.Connections(), 0);
}

// The same through a live proxy: the proxy carries the query and the name resolves.
SEAM_ROW(UpstreamNamingAProxyIsAskedThroughIt) {
  RecordingServer echo;
  FakeConnectProxy via;
  FakeDns upstream;
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "proxies: [{name: via, type: http, server: 127.0.0.1, port: " +
                    Port(via.port()) +
                    "}]\n"
                    "dns: {enable: true, ipv6: false, nameserver: ['" +
                    upstream.Tcp() + "#via']}\n" + "rules: ['MATCH,DIRECT']\n"),
            "");
  EXPECT_EQ(EchoVia(f.mixed, "named.test", echo.port()), "ping");
  EXPECT_TRUE(upstream.Asked("named.test"));
  EXPECT_TRUE(Contains(via.Targets(), "127.0.0.1:" + Port(upstream.port())));
}

// An upstream written "#name" where no proxy has that name is pinned to the interface of that
// name: one on an interface that does not exist is never reached, one on "lo" is.
SEAM_ROW(UpstreamNamingAnInterfaceIsBoundToIt) {
  RecordingServer echo;
  FakeDns nowhere, loopback;
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "dns: {enable: true, ipv6: false, nameserver: ['" +
                    nowhere.Tcp() + "#nosuchif0', '" + loopback.Tcp() + "#lo']}\n" +
                    "rules: ['MATCH,DIRECT']\n"),
            "");
  EXPECT_EQ(EchoVia(f.mixed, "pinned.test", echo.port()), "ping");
  EXPECT_TRUE(loopback.Asked("pinned.test"));
  EXPECT_FALSE(nowhere.Asked("pinned.test"));
}

// A name server learned over DHCP is asked through the interface it was learned on, even where
// the routing table sends its address elsewhere. dnsmasq hands out the server on a veth pair; a
// second pair takes the server's address by a more specific route and leads nowhere. The core
// runs in the test thread's own network namespace.
SEAM_ROW(DhcpLearnedServerIsAskedThroughItsInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  std::string error;
  std::vector<std::string> answer;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      error = "unshare failed";
      return;
    }
    std::string dnsmasq_cmd =
        "while ! ip link show vdB >/dev/null 2>&1; do sleep 0.05; done; ip link set lo up && "
        "ip addr add 10.99.0.1/24 dev vdB && ip link set vdB up && exec /usr/sbin/dnsmasq "
        "--no-daemon --conf-file=/dev/null --user=root --interface=vdB --bind-interfaces "
        "--no-resolv --no-hosts --no-ping --dhcp-range=10.99.0.50,10.99.0.60,12h "
        "--dhcp-option=6,10.99.0.1 --address=/velora.test/192.0.2.5 "
        "--dhcp-leasefile=" +
        (f.home / "leases") + " --pid-file=" + (f.home / "dnsmasq.pid");
    e2e::Child dnsmasq({"/usr/bin/unshare", "-n", "/bin/sh", "-c", dnsmasq_cmd},
                       f.home / "dnsmasq.log");
    auto ns_of = [](const std::string& path) {
      std::error_code ec;
      return std::filesystem::read_symlink(path, ec).string();
    };
    const std::string own = ns_of("/proc/thread-self/ns/net");
    const std::string peer = "/proc/" + std::to_string(dnsmasq.pid()) + "/ns/net";
    for (int i = 0; i < 500 && ns_of(peer) == own; ++i) std::this_thread::sleep_for(10ms);
    if (e2e::Sh("ip link set lo up && ip link add vdA type veth peer name vdB netns " +
                std::to_string(dnsmasq.pid()) +
                " && ip addr add 10.99.0.2/24 dev vdA && ip link set vdA up && "
                "ip link add vdC type veth peer name vdD && ip link set vdC up && "
                "ip link set vdD up && ip route add 10.99.0.1/32 dev vdC") != 0) {
      error = "veth setup failed";
      return;
    }
    if (!e2e::WaitListening(dnsmasq, {53}, {e2e::Listen::kTcpAndUdp})) {
      error = "dnsmasq did not start";
      return;
    }
    const int dns_port = e2e::FreePort(e2e::Listen::kTcpAndUdp);
    e2e::WriteFile(f.home / "config.yaml", "dns: {enable: true, ipv6: false, listen: '127.0.0.1:" +
                                               Port(dns_port) + "', nameserver: ['dhcp://vdA']}\n");
    testing::CoreDriver core;
    auto init = core.Invoke("initBrannoc", json::object{{"home-dir", f.home.path.string()}});
    auto setup = core.Invoke("setupConfig", json::object{});
    if (setup["result"] != json::value("")) {
      error = "setupConfig: " + json::serialize(setup);
      return;
    }
    // The first questions wait for the DHCP exchange.
    for (int i = 0; i < 3 && answer.empty(); ++i) {
      answer = QueryUdp(dns_port, "svc.velora.test", 1, 6s).a;
    }
  });
  t.join();
  std::ifstream log(f.home / "dnsmasq.log");
  std::stringstream ss;
  ss << log.rdbuf();
  ASSERT_EQ(error, "") << ss.str();
  EXPECT_EQ(answer, std::vector<std::string>{"192.0.2.5"}) << ss.str();
}

// respect-rules: the `nameserver` upstreams are routed by the rules like any connection.
SEAM_ROW(RespectRulesRoutesUpstreamsByTheRules) {
  RecordingServer echo;
  FakeConnectProxy via;
  FakeDns upstream, server_names;
  ASSERT_EQ(
      f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
              "proxies: [{name: via, type: http, server: 127.0.0.1, port: " +
              Port(via.port()) +
              "}]\n"
              "dns: {enable: true, ipv6: false, respect-rules: true, nameserver: ['" +
              upstream.Tcp() + "'], proxy-server-nameserver: ['" + server_names.Udp() + "']}\n" +
              "rules: ['DST-PORT," + Port(upstream.port()) + ",via', 'MATCH,DIRECT']\n"),
      "");
  EXPECT_EQ(EchoVia(f.mixed, "ruled.test", echo.port()), "ping");
  EXPECT_TRUE(upstream.Asked("ruled.test"));
  EXPECT_TRUE(Contains(via.Targets(), "127.0.0.1:" + Port(upstream.port())));
}

// A lookup of one family keeps what the answer carries: an upstream that answers the A question
// with an AAAA record gives the rules that address.
SEAM_ROW(LookupKeepsAnAnswerOfTheOtherFamily) {
  AaaaOnlyDns upstream;
  FakeConnectProxy up;
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "proxies: [{name: up, type: http, server: 127.0.0.1, port: " +
                    Port(up.port()) +
                    "}]\n"
                    "dns: {enable: true, ipv6: false, nameserver: ['udp://127.0.0.1:" +
                    Port(upstream.port()) + "']}\n" +
                    "rules: ['IP-CIDR6,2001:db8::/32,up', 'MATCH,REJECT']\n"),
            "");
  EchoVia(f.mixed, "v6only.test", 80);
  EXPECT_GE(upstream.Asked(), 1);
  EXPECT_TRUE(Contains(up.Targets(), "v6only.test:80"));
}

// An rcode upstream answers at its place in the list: the upstreams before it are asked first.
SEAM_ROW(RcodeUpstreamAnswersAfterTheOnesBeforeItStarted) {
  FakeDns upstream;
  const int dns_port = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  ASSERT_EQ(f.Apply("log-level: debug\nmixed-port: {mixed}\n"
                    "dns: {enable: true, listen: '127.0.0.1:" +
                    Port(dns_port) + "', nameserver: ['" + upstream.Udp() +
                    "', 'rcode://name_error']}\n"),
            "");
  auto reply = QueryUdp(dns_port, "order.test", 16);
  ASSERT_TRUE(reply.answered);
  EXPECT_EQ(reply.rcode, 3) << "the rcode upstream's answer";
  EXPECT_TRUE(f.WaitLog("resolve order.test TXT from " + upstream.Udp()));
}

// A primary upstream whose port refuses costs nothing: the fallback's answer comes at once.
SEAM_ROW(RefusingPrimaryHandsOverToTheFallbackAtOnce) {
  FakeDns fallback;
  const int dns_port = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  const int dead = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\n"
                    "dns: {enable: true, ipv6: false, listen: '127.0.0.1:" +
                    Port(dns_port) + "', nameserver: ['udp://127.0.0.1:" + Port(dead) +
                    "'], fallback: ['" + fallback.Udp() + "'], fallback-filter: {geoip: false}}\n"),
            "");
  for (const char* name : {"one.test", "two.test"}) {
    auto start = std::chrono::steady_clock::now();
    auto reply = QueryUdp(dns_port, name);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(reply.a, std::vector<std::string>{"127.0.0.1"}) << name;
    EXPECT_LT(took, 2s) << name;
  }
}

}  // namespace
}  // namespace velora::seams

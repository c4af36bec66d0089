// The real VeloraCore with a wireguard outbound against wireguard-go, in two network namespaces
// made by the test: the engine's (where the test itself and the core run) and the server's, with
// a veth link between them. The server's namespace runs wireguard-go (one or two interfaces),
// nginx, a hashing TCP server and a UDP echo server on the tunnel addresses. Everything reaches
// them through the mixed port, the wireguard outbound, our IP stack and our WireGuard device.
// Needs root, /dev/net/tun, ip(8), wg(8), wireguard-go, nginx, curl, python3; tcpdump for the
// reserved-bytes capture; dnsmasq, dig and socat for the names resolved through the tunnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::HaveProgram;
using velora::e2e::Listen;
using velora::e2e::TempDir;
using velora::e2e::WriteFile;

std::string Shell(const std::string& cmd, int* rc = nullptr) { return e2e::ShellTrimmed(cmd, rc); }

std::string SkipReason() { return e2e::TunNamespaceSkipReason({"ip", "wg", "wireguard-go", "python3", "curl"}); }

class WireGuardPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = std::to_string(getpid());
    eng_ = "vw-eng-" + id;
    srv_ = "vw-srv-" + id;
    tools_ = std::string(getenv("VELORA_SOURCE_DIR")) + "/tests/e2e/tun/tun_tools.py";
    wg_tools_ = std::string(getenv("VELORA_SOURCE_DIR")) + "/tests/e2e/wireguard/wg_tools.py";
    for (const auto& ns : {eng_, srv_}) ASSERT_EQ(Sh("ip netns add " + ns), 0);
    ASSERT_EQ(Sh("ip -n " + eng_ + " link add e0 type veth peer name s0 netns " + srv_), 0);
    for (const auto& c : {"ip -n " + eng_ + " link set lo up", "ip -n " + srv_ + " link set lo up",
                          "ip -n " + eng_ + " addr add 10.202.0.1/24 dev e0",
                          "ip -n " + srv_ + " addr add 10.202.0.2/24 dev s0",
                          "ip -n " + eng_ + " link set e0 up", "ip -n " + srv_ + " link set s0 up"}) {
      ASSERT_EQ(Sh(c), 0) << c;
    }
    our_priv_ = Shell("wg genkey");
    our_pub_ = Shell("echo " + our_priv_ + " | wg pubkey");
    int fd = open(("/run/netns/" + eng_).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    home_ns_ = open("/proc/self/ns/net", O_RDONLY);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    StartServers();
  }
  void TearDown() override {
    nginx_ = Child();
    udp_ = Child();
    hash_ = Child();
    for (auto& w : wgo_) w = Child();
    if (home_ns_ >= 0) {
      (void)setns(home_ns_, CLONE_NEWNET);
      close(home_ns_);
    }
    for (const auto& ns : {eng_, srv_})
      if (!ns.empty()) Sh("ip netns del " + ns + " >/dev/null 2>&1");
  }
  int Sh(const std::string& c) { return system(c.c_str()); }
  // Interface names are unique per process: wireguard-go's control sockets share one folder
  // across namespaces.
  static std::string Dev(int i) { return "wg" + std::to_string(getpid()) + char('a' + i); }
  std::string InSrv(const std::string& c) { return "ip netns exec " + srv_ + " " + c; }

  // A wireguard-go interface in the server's namespace: listen port, its tunnel address, and our
  // key as its one peer with `allowed`. Returns the interface's public key.
  std::string StartWireguardGo(int i, int port, const std::string& addr, const std::string& allowed,
                               const std::string& addr6 = "") {
    const std::string dev = Dev(i);
    const std::string priv = Shell("wg genkey");
    const std::string pub = Shell("echo " + priv + " | wg pubkey");
    const std::string d = peers_.path.string();
    WriteFile(d + "/" + dev + ".key", priv + "\n");
    wgo_[i] = Child({"ip", "netns", "exec", srv_, "env",
                     "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", dev},
                    d + "/" + dev + ".out");
    bool up = false;
    for (int k = 0; k < 50 && !up; ++k) {
      up = Sh(InSrv("ip link show " + dev + " >/dev/null 2>&1")) == 0;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(up) << "wireguard-go did not make " << dev;
    for (const auto& c : {InSrv("wg set " + dev + " listen-port " + std::to_string(port) + " private-key " +
                                d + "/" + dev + ".key peer " + our_pub_ + " allowed-ips " + allowed),
                          "ip -n " + srv_ + " addr add " + addr + " dev " + dev,
                          "ip -n " + srv_ + " link set " + dev + " mtu 1420 up"}) {
      EXPECT_EQ(Sh(c), 0) << c;
    }
    if (!addr6.empty()) {
      EXPECT_EQ(Sh("ip -n " + srv_ + " addr add " + addr6 + " dev " + dev + " nodad"), 0);
    }
    return pub;
  }

  void StartServers() {
    std::string d = peers_.path.string();
    ASSERT_EQ(Sh("head -c 20000000 /dev/urandom > " + d + "/big.bin"), 0);
    big_hash_ = Shell("sha256sum " + d + "/big.bin | cut -d' ' -f1");
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n access_log off;\n"
         << " client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << " scgi_temp_path " << d << "/scgi;\n"
         << " server {\n  listen 8080; listen [::]:8080;\n  root " << d << ";\n"
         << "  location = /hello { return 200 \"hello from $server_addr\"; }\n"
         << " }\n}\n";
    conf.close();
    nginx_ = Child({"ip", "netns", "exec", srv_, "nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
    udp_ = Child({"ip", "netns", "exec", srv_, "python3", tools_, "udp-echo-server", "9007"});
    hash_ = Child({"ip", "netns", "exec", srv_, "python3", tools_, "hash-server", "9100"});
    for (int i = 0; i < 50; ++i) {
      if (Shell(InSrv("curl -s http://127.0.0.1:8080/hello")) == "hello from 127.0.0.1") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "nginx did not start";
  }

  void Bring(CoreDriver& d, const std::string& proxy, bool log = false) {
    if (log) {
      ASSERT_EQ(d.Invoke("startLog").at("result"), json::value(true));
    }
    mixed_ = FreePort(Listen::kTcpAndUdp);
    WriteFile(home_ / "config.yaml", "mixed-port: " + std::to_string(mixed_) +
                                         "\nlog-level: debug\nmode: rule\nproxies:\n" + proxy +
                                         "rules:\n  - MATCH,wg\n");
    ASSERT_TRUE(d.Invoke("initBrannoc", json::object{{"home-dir", home_.path.string()}}).contains("result"));
    auto setup = d.Invoke("setupConfig", json::object{});
    ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
    ASSERT_EQ(d.Invoke("startListener").at("result"), json::value(true));
  }
  // Whether a log event the core sent within limit holds text.
  static bool WaitLog(CoreDriver& d, const std::string& text, std::chrono::seconds limit = 5s) {
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
      for (const auto& b : d.Batches()) {
        for (const auto& e : b) {
          if (e.as_object().at("type") != json::value("log")) continue;
          const auto& data = e.as_object().at("data").as_object();
          if (std::string(data.at("Payload").as_string()).find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string Curl(const std::string& url, const std::string& extra = "") {
    return Shell("curl -s --max-time 20 " + extra + " --socks5-hostname 127.0.0.1:" +
                 std::to_string(mixed_) + " " + url);
  }

  TempDir peers_, home_;
  Child nginx_, udp_, hash_, wgo_[2];
  std::string eng_, srv_, tools_, wg_tools_, big_hash_, our_priv_, our_pub_;
  int home_ns_ = -1, mixed_ = 0;
};

// One peer (connected mode): handshake, HTTP over IPv4 and IPv6, 20 MB down and up with equal
// hashes, 40 parallel requests, UDP echoes; the datagrams go in batches on the UDP socket.
TEST_F(WireGuardPeer, MixedPortThroughOneWireguardGoPeer) {
  const std::string srv_pub =
      StartWireguardGo(0, 51820, "10.77.0.1/24", "10.77.0.2/32,fd77::2/128", "fd77::1/64");
  CoreDriver d;
  Bring(d, "  - {name: wg, type: wireguard, server: 10.202.0.2, port: 51820, ip: 10.77.0.2, ipv6: fd77::2, "
           "private-key: \"" + our_priv_ + "\", public-key: \"" + srv_pub + "\", udp: true, mtu: 1420}\n", true);
  if (HasFatalFailure()) return;

  EXPECT_EQ(Curl("http://10.77.0.1:8080/hello"), "hello from 10.77.0.1");
  EXPECT_EQ(Curl("-g http://[fd77::1]:8080/hello"), "hello from fd77::1");
  EXPECT_NE(Shell(InSrv("wg show " + Dev(0) + " latest-handshakes")).find(our_pub_ + "\t"), std::string::npos);
  EXPECT_EQ(Shell(InSrv("wg show " + Dev(0) + " endpoints")).find("10.202.0.1:"), our_pub_.size() + 1)
      << "wireguard-go knows our endpoint";
  EXPECT_EQ(Shell("sh -c 'curl -s --max-time 120 --socks5 127.0.0.1:" + std::to_string(mixed_) +
                  " http://10.77.0.1:8080/big.bin | sha256sum | cut -d\" \" -f1'"),
            big_hash_);
  EXPECT_EQ(Shell("python3 " + wg_tools_ + " upload " + std::to_string(mixed_) + " 10.77.0.1 9100 " +
                  peers_.path.string() + "/big.bin"),
            big_hash_);
  EXPECT_EQ(Shell("sh -c 'seq 40 | xargs -P 40 -I{} curl -s --max-time 30 -o /dev/null -w \"%{http_code}\\n\" "
                  "--socks5 127.0.0.1:" + std::to_string(mixed_) + " http://10.77.0.1:8080/hello | grep -c ^200'"),
            "40");
  auto echoed = Shell("python3 " + wg_tools_ + " udp " + std::to_string(mixed_) + " 10.77.0.1 9007");
  EXPECT_TRUE(echoed == "echoed 20" || echoed == "echoed 19") << echoed;
  EXPECT_TRUE(WaitLog(d, "datagrams in batches on the UDP socket"));
  EXPECT_FALSE(WaitLog(d, "datagrams one by one", 0s));
  d.Invoke("shutdown");
}

// The "mips" stack with each model-based congestion control: bulk up (our stack's TCP sends,
// its sender trace at the debug level names the controller and its pacing rate) and down
// arrive with equal hashes.
TEST_F(WireGuardPeer, BbrOnTheStackCarriesBulkBothWays) {
  const std::string srv_pub = StartWireguardGo(0, 51820, "10.77.0.1/24", "10.77.0.2/32");
  const std::string up = peers_.path.string() + "/up.bin";
  ASSERT_EQ(Sh("head -c 150000000 /dev/urandom > " + up), 0);
  for (const std::string cc : {"bbr", "bbr3"}) {
    SCOPED_TRACE(cc);
    CoreDriver d;
    Bring(d, "  - {name: wg, type: wireguard, server: 10.202.0.2, port: 51820, ip: 10.77.0.2, "
             "private-key: \"" + our_priv_ + "\", public-key: \"" + srv_pub + "\", udp: true, mtu: 1420, "
             "ip-stack: {mode: mips, congestion-controller: " + cc + "}}\n", true);
    if (HasFatalFailure()) return;
    // The trace comes after each second of a connection's sending, and a fast machine sends the
    // file in about one: until a line has come, the next connection sends it once more.
    bool traced = false;
    for (int times = 1; times <= 4 && !traced && !HasFailure(); ++times) {
      const std::string n = std::to_string(times);
      EXPECT_EQ(Shell("python3 " + wg_tools_ + " upload " + std::to_string(mixed_) + " 10.77.0.1 9100 " + up + " " + n),
                Shell("sh -c 'for i in $(seq " + n + "); do cat " + up + "; done | sha256sum | cut -d\" \" -f1'"));
      traced = WaitLog(d, "; " + cc + " paces at ", 1s);
    }
    EXPECT_TRUE(traced) << "the stack's sender runs " << cc;
    EXPECT_EQ(Shell("sh -c 'curl -s --max-time 120 --socks5 127.0.0.1:" + std::to_string(mixed_) +
                    " http://10.77.0.1:8080/big.bin | sha256sum | cut -d\" \" -f1'"),
              big_hash_);
    d.Invoke("shutdown");
  }
}

// AmneziaWG with every parameter zero or at its WireGuard value is WireGuard on the wire:
// wireguard-go takes it as one of its own.
TEST_F(WireGuardPeer, AmneziaWithZeroParametersIsWireGuard) {
  const std::string srv_pub = StartWireguardGo(0, 51820, "10.77.0.1/24", "10.77.0.2/32");
  CoreDriver d;
  Bring(d, "  - {name: wg, type: wireguard, server: 10.202.0.2, port: 51820, ip: 10.77.0.2, "
           "private-key: \"" + our_priv_ + "\", public-key: \"" + srv_pub + "\", mtu: 1420, "
           "amnezia-wg-option: {version: 3, jc: 0, s1: 0, s4: 0, h1: \"1\", h2: \"2\", h3: \"3\", h4: \"4\"}}\n");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Curl("http://10.77.0.1:8080/hello"), "hello from 10.77.0.1");
  EXPECT_EQ(Shell("sh -c 'curl -s --max-time 120 --socks5 127.0.0.1:" + std::to_string(mixed_) +
                  " http://10.77.0.1:8080/big.bin | sha256sum | cut -d\" \" -f1'"),
            big_hash_);
  d.Invoke("shutdown");
}

// The slow one (about 135 s of real time, the peer has no manual clock): persistent keep-alives
// reach wireguard-go while no data flows, and a session this side started is renewed once it is
// older than 120 s, with requests answered throughout.
TEST_F(WireGuardPeer, KeepalivesAndRenewalPast120s) {
  const std::string srv_pub = StartWireguardGo(0, 51820, "10.77.0.1/24", "10.77.0.2/32");
  CoreDriver d;
  Bring(d, "  - {name: wg, type: wireguard, server: 10.202.0.2, port: 51820, ip: 10.77.0.2, "
           "private-key: \"" + our_priv_ + "\", public-key: \"" + srv_pub + "\", persistent-keepalive: 4}\n");
  if (HasFatalFailure()) return;
  auto field = [&](const std::string& what) {
    auto line = Shell(InSrv("wg show " + Dev(0) + " " + what));
    auto tab = line.find('\t');
    return tab == std::string::npos ? std::string() : line.substr(tab + 1);
  };
  ASSERT_EQ(Curl("http://10.77.0.1:8080/hello"), "hello from 10.77.0.1");
  const std::string hs0 = field("latest-handshakes");
  const auto t0 = orvane::clock::System()->Now();
  auto rx = [&] { return std::stoll("0" + field("transfer").substr(0, field("transfer").find('\t'))); };
  const long long rx0 = rx();
  std::this_thread::sleep_for(9s);
  EXPECT_GE(rx() - rx0, 2 * 32) << "at least two keep-alives in 9 s";
  int answered = 0, asked = 0;
  while (orvane::clock::System()->Now() - t0 < 132s) {
    ++asked;
    answered += Curl("http://10.77.0.1:8080/hello") == "hello from 10.77.0.1";
    std::this_thread::sleep_for(10s);
  }
  EXPECT_EQ(answered, asked);
  const std::string hs1 = field("latest-handshakes");
  EXPECT_GT(std::stoll("0" + hs1), std::stoll("0" + hs0)) << "a new handshake after 120 s";
  EXPECT_EQ(Curl("http://10.77.0.1:8080/hello"), "hello from 10.77.0.1");
  d.Invoke("shutdown");
}

// The reserved bytes replace bytes 1..3 of every datagram we send. wireguard-go reads the first
// four bytes as the message type and so drops such datagrams (the bytes are for peers that route
// on them): the capture alone is the check here.
TEST_F(WireGuardPeer, ReservedBytesOnTheWire) {
  if (!HaveProgram("tcpdump")) GTEST_SKIP() << "tcpdump missing";
  const std::string cap = peers_.path.string() + "/wg.pcap";
  Child dump({"ip", "netns", "exec", srv_, "tcpdump", "-i", "s0", "-U", "-n", "-w", cap, "udp", "port", "51830"},
             peers_.path.string() + "/tcpdump.out");
  auto capturing = [&] {
    std::ifstream in(peers_.path.string() + "/tcpdump.out");
    return std::string(std::istreambuf_iterator<char>(in), {}).find("listening on") != std::string::npos;
  };
  ASSERT_TRUE(e2e::WaitUntil(capturing, 10s)) << "tcpdump did not start";
  const std::string fake = Shell("wg genkey | wg pubkey");
  CoreDriver d;
  Bring(d, "  - {name: wg, type: wireguard, server: 10.202.0.2, port: 51830, ip: 10.77.0.2, "
           "private-key: \"" + our_priv_ + "\", public-key: \"" + fake + "\", reserved: [1, 2, 3], udp: true}\n");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Curl("http://10.77.0.1:8080/hello", "--max-time 3"), "");
  const std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read();o=24;seen=[]\n"
      "while o+16<=len(d):\n"
      "  n=struct.unpack('<I',d[o+8:o+12])[0];p=d[o+16:o+16+n];o+=16+n\n"
      "  ip=p[14:];u=ip[(ip[0]&15)*4+8:]\n"
      "  if ip[12:16]==bytes([10,202,0,1]): seen.append(u[:4].hex()+'/'+str(len(u)))\n"
      "print(sorted(set(seen)))\n";
  WriteFile(peers_.path.string() + "/pcap.py", script);
  const std::string read_capture = "python3 " + peers_.path.string() + "/pcap.py " + cap;
  // tcpdump writes each packet as it is captured (-U): wait for the first initiation to be in.
  (void)e2e::WaitUntil([&] { return Shell(read_capture) != "[]"; }, 10s, 100ms);
  dump = Child();
  EXPECT_EQ(Shell(read_capture), "['01010203/148']") << "initiations only, with the reserved bytes";
  d.Invoke("shutdown");
}

// Two peers (unconnected mode): each peer's allowed IPs route to its own wireguard-go interface,
// both through the one batched socket.
TEST_F(WireGuardPeer, TwoPeersEachReachTheirOwnNetwork) {
  const std::string pub0 = StartWireguardGo(0, 51820, "10.77.0.1/24", "10.77.0.2/32");
  const std::string pub1 = StartWireguardGo(1, 51821, "10.78.0.1/24", "10.77.0.2/32");
  // Both interfaces talk to the same tunnel address: answers from 10.78.0.1 leave by the second.
  ASSERT_EQ(Sh(InSrv("ip rule add from 10.78.0.1 table 100")), 0);
  ASSERT_EQ(Sh(InSrv("ip route add 10.77.0.2 dev " + Dev(1) + " table 100")), 0);
  CoreDriver d;
  Bring(d, "  - name: wg\n    type: wireguard\n    ip: 10.77.0.2\n    private-key: \"" + our_priv_ +
               "\"\n    udp: true\n    mtu: 1420\n    peers:\n"
               "      - {server: 10.202.0.2, port: 51820, public-key: \"" + pub0 + "\", allowed-ips: [10.77.0.0/24]}\n"
               "      - {server: 10.202.0.2, port: 51821, public-key: \"" + pub1 + "\", allowed-ips: [10.78.0.0/24]}\n",
       true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Curl("http://10.77.0.1:8080/hello"), "hello from 10.77.0.1");
  EXPECT_EQ(Curl("http://10.78.0.1:8080/hello"), "hello from 10.78.0.1");
  EXPECT_TRUE(WaitLog(d, "datagrams in batches on the UDP socket"));
  EXPECT_NE(Shell(InSrv("wg show " + Dev(0) + " latest-handshakes")).find(our_pub_), std::string::npos);
  EXPECT_NE(Shell(InSrv("wg show " + Dev(1) + " latest-handshakes")).find(our_pub_), std::string::npos);
  d.Invoke("shutdown");
}

// remote-dns-resolve with `dns`: a name only dnsmasq on the tunnel's far side knows (the
// engine's namespace has no name server at all) is resolved by queries that travel through the
// tunnel, over UDP and, for a tcp:// server, over TCP (port 5354 has only a TCP relay to
// dnsmasq, so an answer there came over TCP). Fetches and UDP echoes by that name reach the
// servers behind the tunnel, and the answer is cached: two fetches ask once. The tunnel has no
// IPv6 address, so no AAAA question is asked.
TEST_F(WireGuardPeer, NamesResolveThroughTheTunnelsOwnDnsServer) {
  for (const char* p : {"dig", "socat"})
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  if (!HaveProgram("dnsmasq") && !std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
  const std::string srv_pub = StartWireguardGo(0, 51820, "10.77.0.1/24", "10.77.0.2/32");
  const std::string log = peers_.path.string() + "/dnsmasq.log";
  Child dns = e2e::StartDnsmasq(srv_, "10.77.0.1", {"web.tunnel.test,10.77.0.1"}, log);
  ASSERT_GT(dns.pid(), 0) << "dnsmasq did not answer";
  Child relay({"ip", "netns", "exec", srv_, "socat", "TCP4-LISTEN:5354,bind=10.77.0.1,reuseaddr,fork",
               "TCP4:10.77.0.1:53"});
  EXPECT_EQ(Shell("timeout 10 getent ahosts web.tunnel.test"), "") << "only the tunnel knows the name";
  const std::string query = "query[A] web.tunnel.test from ";
  struct Row {
    std::string server;
    std::string asker;  // who dnsmasq sees asking: our tunnel address, or the TCP relay
  } rows[] = {{"10.77.0.1", "10.77.0.2"}, {"tcp://10.77.0.1:5354", "10.77.0.1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    const int before = e2e::CountLines(log, query + r.asker);
    CoreDriver d;
    Bring(d, "  - {name: wg, type: wireguard, server: 10.202.0.2, port: 51820, ip: 10.77.0.2, "
             "private-key: \"" + our_priv_ + "\", public-key: \"" + srv_pub + "\", udp: true, mtu: 1420, "
             "remote-dns-resolve: true, dns: [\"" + r.server + "\"]}\n");
    if (HasFatalFailure()) return;
    EXPECT_EQ(Shell("curl -s --max-time 20 -x http://127.0.0.1:" + std::to_string(mixed_) +
                    " http://web.tunnel.test:8080/hello"),
              "hello from 10.77.0.1");
    EXPECT_EQ(Curl("http://web.tunnel.test:8080/hello"), "hello from 10.77.0.1");
    EXPECT_EQ(e2e::CountLines(log, query + r.asker) - before, 1) << "asked once, then cached";
    EXPECT_EQ(e2e::CountLines(log, "query[AAAA]"), 0);
    auto echoed = Shell("python3 " + wg_tools_ + " udp " + std::to_string(mixed_) + " web.tunnel.test 9007");
    EXPECT_TRUE(echoed == "echoed 20" || echoed == "echoed 19") << echoed;
    d.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::testing

// QUIC protocols through the real cores beside VMess over TCP: a provider core holds a vmess, a
// hysteria2 and a tuic server, a client core holds the matching outbounds, each behind a SOCKS5
// listener of its own. Each round runs ten parallel downloads of 8 MiB from a loopback origin
// through one listener and times the whole; the reference in the same run is the client core's
// DIRECT listener. Prints MiB/s per protocol, the median of the rounds. The last rows dial the
// hysteria2 (tuic) server through a Shadowsocks proxy's UDP relay (dialer-proxy): the provider's
// ss listener, and ss-server (shadowsocks-libev, a black box) where it is installed.
//
//   bench_core_quic [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace {

using velora::e2e::FreePort;
using velora::e2e::Listen;
using velora::e2e::MakeCerts;
using velora::e2e::TempDir;
using velora::e2e::WriteFile;

constexpr size_t kBytes = size_t{8} << 20;
constexpr int kParallel = 10;

bool SendAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// A loopback origin that sends kBytes to every connection and closes it.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          std::vector<uint8_t> chunk(256 << 10, 0x5a);
          for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
            if (!SendAll(c, chunk.data(), std::min(chunk.size(), kBytes - sent))) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
};

// One download of kBytes through the SOCKS5 listener at socks; whether it all arrived.
bool Download(int socks, int origin) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(socks));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  uint8_t greet[] = {5, 1, 0}, chosen[2];
  ok = ok && SendAll(fd, greet, sizeof greet) && RecvAll(fd, chosen, 2) && chosen[1] == 0;
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(origin >> 8), uint8_t(origin)}, reply[10];
  ok = ok && SendAll(fd, req, sizeof req) && RecvAll(fd, reply, 10) && reply[1] == 0;
  size_t got = 0;
  std::vector<uint8_t> buf(256 << 10);
  while (ok) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  return ok && got == kBytes;
}

// MiB/s of kParallel downloads at once through socks; 0 when one of them failed.
double Round(int socks, int origin) {
  std::atomic<int> good{0};
  const auto start = orvane::clock::System()->Now();
  std::vector<std::thread> ts;
  for (int i = 0; i < kParallel; ++i) {
    ts.emplace_back([&] { good += Download(socks, origin) ? 1 : 0; });
  }
  for (auto& t : ts) t.join();
  const double s = std::chrono::duration<double>(orvane::clock::System()->Now() - start).count();
  if (good != kParallel) return 0;
  return double(kBytes) * kParallel / double(1 << 20) / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  TempDir provider_home, client_home;
  if (!MakeCerts(provider_home)) {
    std::fprintf(stderr, "certificates could not be made (openssl)\n");
    return 1;
  }
  const std::string uuid = "7a1e3c5d-2b4f-4a6e-8c0d-1f2e3a4b5c6d";
  const std::string tls = ", certificate: leaf.chain.pem, private-key: leaf.key";
  struct Row {
    std::string name, server, proxy;
    Listen kind;
    int port = 0, socks = 0;
  };
  std::vector<Row> rows = {
      {"vmess", "type: vmess, users: [{username: vm, uuid: " + uuid + "}]",
       "type: vmess, uuid: " + uuid + ", alterId: 0, cipher: aes-128-gcm", Listen::kTcp},
      {"hysteria2", "type: hysteria2" + tls + ", users: {hy: pw}",
       "type: hysteria2, password: pw, sni: localhost, skip-cert-verify: true", Listen::kUdp},
      {"tuic", "type: tuic" + tls + ", users: {" + uuid + ": pw}",
       "type: tuic, uuid: " + uuid + ", password: pw, sni: localhost, skip-cert-verify: true",
       Listen::kUdp},
      // The Shadowsocks server the next row dials through (its own row: TCP through it).
      {"ss", "type: shadowsocks, cipher: aes-128-gcm, password: sp",
       "type: ss, cipher: aes-128-gcm, password: sp, udp: true", Listen::kTcpAndUdp},
  };
  // Hysteria 2 whose QUIC datagrams go through a Shadowsocks proxy's UDP relay (dialer-proxy), to
  // the provider's hysteria2 listener: the relay is the provider's own ss listener, then
  // ss-server (shadowsocks-libev, a black box) when it is installed.
  rows.push_back({"hy2-over-ss", "", "ss", Listen::kUdp});
  std::vector<int> ss_server_ports;
  velora::e2e::Child ss_server;
  if (velora::e2e::HaveProgram("ss-server")) {
    ss_server = velora::e2e::StartPeer(
        {Listen::kTcpAndUdp},
        [](const std::vector<int>& p) {
          return velora::e2e::Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p[0]),
                                     "-k", "sp", "-m", "aes-128-gcm", "-u"});
        },
        &ss_server_ports);
  }
  const int ss_server_port = ss_server_ports.empty() ? 0 : ss_server_ports[0];
  if (ss_server_port > 0) {
    rows.push_back({"hy2-over-ss-server", "", "ssx", Listen::kUdp});
    rows.push_back({"tuic-over-ss-server", "", "ssx", Listen::kUdp});
  }
  std::string listeners = "listeners:\n", client = "listeners:\n", proxies = "proxies:\n",
              rules = "rules:\n";
  const int direct = FreePort(Listen::kTcp);
  client += "  - {name: via-direct, type: socks, listen: 127.0.0.1, port: " +
            std::to_string(direct) + "}\n";
  rules += "  - IN-NAME,via-direct,DIRECT\n";
  for (auto& r : rows) {
    r.socks = FreePort(Listen::kTcp);
    client += "  - {name: via-" + r.name + ", type: socks, listen: 127.0.0.1, port: " +
              std::to_string(r.socks) + "}\n";
    rules += "  - IN-NAME,via-" + r.name + "," + r.name + "\n";
    if (r.server.empty()) {
      const Row& to = r.name.starts_with("tuic") ? rows[2] : rows[1];
      proxies += "  - {name: " + r.name + ", server: 127.0.0.1, port: " + std::to_string(to.port) +
                 ", " + to.proxy + ", dialer-proxy: " + r.proxy + "}\n";
      continue;
    }
    r.port = FreePort(r.kind);
    listeners += "  - {name: " + r.name + "-in, listen: 127.0.0.1, port: " +
                 std::to_string(r.port) + ", " + r.server + "}\n";
    proxies += "  - {name: " + r.name + ", server: 127.0.0.1, port: " + std::to_string(r.port) +
               ", " + r.proxy + "}\n";
  }
  if (ss_server_port > 0) {
    proxies += "  - {name: ssx, server: 127.0.0.1, port: " + std::to_string(ss_server_port) +
               ", type: ss, cipher: aes-128-gcm, password: sp, udp: true}\n";
  }
  WriteFile(provider_home / "config.yaml",
            "mode: rule\nlog-level: warning\n" + listeners + "rules:\n  - MATCH,DIRECT\n");
  WriteFile(client_home / "config.yaml",
            "mode: rule\nlog-level: warning\n" + client + proxies + rules + "  - MATCH,REJECT\n");
  velora::testing::CoreDriver provider_core, client_core;
  if (auto e = provider_core.StartHome(provider_home.path.string()); !e.empty()) {
    std::fprintf(stderr, "provider core: %s\n", e.c_str());
    return 1;
  }
  if (auto e = client_core.StartHome(client_home.path.string()); !e.empty()) {
    std::fprintf(stderr, "client core: %s\n", e.c_str());
    return 1;
  }
  Origin origin;
  auto median = [&](int socks) {
    std::vector<double> v;
    Round(socks, origin.port());  // warm-up: the QUIC connection and the first key exchange
    for (int i = 0; i < rounds; ++i) v.push_back(Round(socks, origin.port()));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%d parallel downloads of %zu MiB through the client core, median of %d rounds\n",
              kParallel, kBytes >> 20, rounds);
  std::printf("%-24s %8.1f MiB/s\n", "reference: DIRECT", median(direct));
  for (const auto& r : rows) std::printf("%-24s %8.1f MiB/s\n", r.name.c_str(), median(r.socks));
  return 0;
}

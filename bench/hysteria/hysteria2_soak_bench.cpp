// One busy Hysteria 2 connection for a long time, as a provider's customer uses it:
// `bench_hysteria2_soak [seconds] [round-seconds] [nodes]` (defaults 120, 20, "plain,salamander,tuic").
//
// For each node a fresh provider core (a VeloraCore with one hysteria2 listener, or a tuic
// listener for the reference row, everything DIRECT) and a fresh client core (a VeloraCore whose
// mixed port sends the origin's port to the node) run; four loops in this process each download
// 1 MiB after 1 MiB from an origin in this process through the client's mixed port (SOCKS5), so
// that every download is a new stream of the one QUIC connection the client keeps. Every
// download is checked byte for byte. After each round the provider's and the client's resident
// size, the downloads per loop in that round and the provider's CPU time per MiB downloaded are
// printed; flat rows are what a bounded server gives (the CPU per MiB does not follow the load
// other programs put on the machine, the throughput does). The TUIC row is the reference: the same QUIC stack without the Hysteria 2 layer.
// Exit code 1 when a download failed or came back wrong, 2 when a core did not start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/core_programs.h"
#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/load/load_e2e.h"
#include "tests/e2e/peers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace e2e = velora::e2e;

constexpr size_t kDownload = 1 << 20;
constexpr int kLoops = 4;

// The byte at offset i of every download.
uint8_t PatternAt(size_t i) { return static_cast<uint8_t>((i * 131 + (i >> 13)) & 0xff); }

// Answers each connection's first bytes with kDownload bytes of the pattern and closes, as a
// web server hands out a file: a thread per connection.
class Origin {
 public:
  Origin() {
    for (size_t i = 0; i < kDownload; ++i) body_.push_back(static_cast<char>(PatternAt(i)));
    fd_ = e2e::load::ListenLoopback(&port_);
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          char req[256];
          if (::recv(c, req, sizeof req, 0) > 0) {
            size_t done = 0;
            while (done < body_.size()) {
              const ssize_t n =
                  ::send(c, body_.data() + done, body_.size() - done, MSG_NOSIGNAL);
              if (n <= 0) break;
              done += static_cast<size_t>(n);
            }
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
  }
  int Port() const { return port_; }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
};

// One download through the mixed port: true when all kDownload bytes came and are right.
bool Download(int mixed, int origin) {
  const int fd = e2e::load::SocksDial(mixed, origin);
  if (fd < 0) return false;
  const char get[] = "GET /blob\n";
  bool ok = ::send(fd, get, sizeof get - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof get - 1);
  std::vector<uint8_t> buf(256 << 10);
  size_t got = 0;
  while (ok) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t k = 0; k < n && ok; ++k) ok = PatternAt(got + static_cast<size_t>(k)) == buf[static_cast<size_t>(k)];
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && got == kDownload;
}

struct Node {
  std::string name;
  std::string listener;  // the provider's listener entry, without name, listen and port
  std::string proxy;     // the client's proxy entry, without name, server and port
};

std::vector<Node> Nodes() {
  const std::string tls = ", certificate: leaf.chain.pem, private-key: leaf.key";
  const std::string salamander = ", obfs: salamander, obfs-password: soak-obfs";
  const std::string out = ", password: soak-pw, sni: localhost, skip-cert-verify: true";
  return {
      {"plain", "type: hysteria2" + tls + ", users: {alice: soak-pw}", "type: hysteria2" + out},
      {"salamander", "type: hysteria2" + tls + ", users: {alice: soak-pw}" + salamander,
       "type: hysteria2" + out + salamander},
      {"tuic", "type: tuic" + tls + ", users: {00000000-0000-4000-8000-000000000001: soak-pw}",
       "type: tuic, uuid: 00000000-0000-4000-8000-000000000001, password: soak-pw, sni: localhost, "
       "skip-cert-verify: true, alpn: [h3]"},
  };
}

// Runs one node for `seconds` in rounds of `round`; false when a download failed.
bool Soak(const Node& node, int seconds, int round, const e2e::TempDir& certs) {
  Origin origin;
  e2e::TempDir provider_home, client_home;
  for (const char* f : {"leaf.chain.pem", "leaf.key"}) {
    fs::copy_file(certs / f, provider_home / f);
  }
  const int port = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  const int mixed = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  e2e::WriteFile(provider_home / "config.yaml",
                 "mode: rule\nlog-level: warning\nipv6: false\nlisteners:\n  - {name: node-in, " +
                     node.listener + ", listen: 127.0.0.1, port: " + std::to_string(port) +
                     "}\nrules: ['MATCH,DIRECT']\n");
  e2e::WriteFile(client_home / "config.yaml",
                 "mixed-port: " + std::to_string(mixed) +
                     "\nmode: rule\nlog-level: warning\nipv6: false\nproxies:\n  - {name: node, " +
                     node.proxy + ", server: 127.0.0.1, port: " + std::to_string(port) +
                     "}\nrules: ['DST-PORT," + std::to_string(origin.Port()) +
                     ",node', 'MATCH,REJECT']\n");
  velora::testing::CoreDriver provider, client;
  if (std::string err = provider.StartHome(provider_home.path.string()); !err.empty()) {
    std::fprintf(stderr, "provider core: %s\n", err.c_str());
    std::exit(2);
  }
  if (std::string err = client.StartHome(client_home.path.string()); !err.empty()) {
    std::fprintf(stderr, "client core: %s\n", err.c_str());
    std::exit(2);
  }
  // The connection and its authentication before the first round.
  if (!Download(mixed, origin.Port())) {
    std::fprintf(stderr, "%s: first download failed\n", node.name.c_str());
    return false;
  }
  std::printf("%-10s fresh: provider %.0f MiB, client %.0f MiB\n", node.name.c_str(),
              e2e::load::MiB(e2e::load::ResidentBytes(provider.pid())),
              e2e::load::MiB(e2e::load::ResidentBytes(client.pid())));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.emplace_back([&] {
      while (!stop.load()) {
        if (Download(mixed, origin.Port())) {
          done.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  const auto start = orvane::clock::System()->Now();
  uint64_t before = 0;
  double cpu_before = benchcpu::Process(provider.pid());
  for (int r = 1; r * round <= seconds; ++r) {
    std::this_thread::sleep_until(start + std::chrono::seconds(r * round));
    const uint64_t now = done.load();
    const double cpu = benchcpu::Process(provider.pid());
    const double mib = static_cast<double>((now - before) * kDownload) / (1 << 20);
    std::printf("%-10s round %3d (%4d s): provider %6.0f MiB, client %6.0f MiB, "
                "%6.1f downloads per loop, %6.1f MB/s, provider CPU %5.2f ms/MiB, failed %llu\n",
                node.name.c_str(), r, r * round,
                e2e::load::MiB(e2e::load::ResidentBytes(provider.pid())),
                e2e::load::MiB(e2e::load::ResidentBytes(client.pid())),
                static_cast<double>(now - before) / kLoops,
                static_cast<double>((now - before) * kDownload) / round / 1e6,
                mib > 0 ? (cpu - cpu_before) * 1e3 / mib : 0.0,
                static_cast<unsigned long long>(failed.load()));
    before = now;
    cpu_before = cpu;
  }
  stop.store(true);
  for (auto& t : loops) t.join();
  client.Invoke("shutdown");
  provider.Invoke("shutdown");
  return failed.load() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const int round = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string which = argc > 3 ? argv[3] : "plain,salamander,tuic";
  if (seconds <= 0 || round <= 0 || round > seconds) {
    std::fprintf(stderr, "usage: bench_hysteria2_soak [seconds] [round-seconds<=seconds] "
                         "[nodes: plain,salamander,tuic]\n");
    return 2;
  }
  velora::bench::PrepareForThePrograms();
  e2e::TempDir certs;
  if (!e2e::MakeCerts(certs)) {
    std::fprintf(stderr, "openssl could not make the certificates\n");
    return 2;
  }
  bool good = true;
  for (const Node& n : Nodes()) {
    if (("," + which + ",").find("," + n.name + ",") == std::string::npos) continue;
    good = Soak(n, seconds, round, certs) && good;
  }
  return good ? 0 : 1;
}

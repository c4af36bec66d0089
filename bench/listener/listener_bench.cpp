// The mixed port as a data path: `serve` runs it with a tunnel that dials directly (run.sh drives
// iperf3 through it with proxychains4, next to microsocks and a direct run), `serve N engine` with
// the engine's own tunnel, connection list and DIRECT outbound behind it; `idle N` opens N
// SOCKS5 connections through it to a sink in a child process and reports the listener process's
// memory per idle proxied connection; `rate` drives connections per second (rate.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/proxy.h"
#include "listener/listener_testing.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

using namespace orvane;

namespace {

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Port {
  runtime::WorkerPool workers;
  std::shared_ptr<adapter::inbound::Settings> settings =
      std::make_shared<adapter::inbound::Settings>();
  std::shared_ptr<listener::testing::DirectTunnel> tunnel;
  listener::stream::ListenerPtr l;

  explicit Port(size_t n) : workers(n) {
    settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
    tunnel = std::make_shared<listener::testing::DirectTunnel>(workers);
    listener::AuthServer cfg;
    cfg.enable = true;
    cfg.listen = "127.0.0.1:0";
    adapter::inbound::ListenConfig lc(settings, clock::System());
    auto r = listener::mixed::New(
        {&workers, settings, listener::auth::NewStore(), {}, clock::System()}, lc, cfg, tunnel);
    if (!r) {
      std::cerr << r.error().Text() << "\n";
      std::exit(1);
    }
    l = *r;
  }
  // The workers stop before the tunnel they serve goes away.
  ~Port() {
    (void)l->Close();
    workers.Stop();
  }
  int PortNumber() const { return std::stoi(l->Address().substr(l->Address().rfind(':') + 1)); }
};

// From 127.0.0.2 when from_second: a client then never shares its address and port with one of
// the sockets the engine's DIRECT outbound dialed from 127.0.0.1, which its loop check looks up.
int Connect(int port, bool from_second = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from_second) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000002);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadN(int fd, size_t n) {
  char b[64];
  while (n > 0) {
    ssize_t r = ::recv(fd, b, std::min(n, sizeof b), 0);
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

constexpr int kWarm = 200;

// The child: a sink that accepts and holds connections, and n SOCKS5 clients through the proxy.
// Reports on `report` after the first kWarm and again once all are established (waiting for a
// byte on `hold` in between), then waits until the parent closes `hold`.
[[noreturn]] void Clients(int proxy_port, int n, int report, int hold) {
  int sink = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(sink, 65535);
  socklen_t len = sizeof a;
  getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fds;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(proxy_port);
    if (fd < 0) break;
    unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
    std::memcpy(req + 11, &a.sin_port, 2);
    ::send(fd, req, sizeof req, 0);
    if (!ReadN(fd, 2 + 10)) break;
    int s = ::accept(sink, nullptr, nullptr);
    if (s < 0) break;
    fds.push_back(fd);
    fds.push_back(s);
    ++ok;
    if (ok == kWarm) {
      (void)!::write(report, &ok, sizeof ok);
      char go;
      (void)!::read(hold, &go, 1);
    }
  }
  if (ok < kWarm) (void)!::write(report, &ok, sizeof ok);
  (void)!::write(report, &ok, sizeof ok);
  char c;
  (void)!::read(hold, &c, 1);
  _exit(0);
}

int Idle(int n) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Each proxied connection holds two sockets here and two there (plus splice pipes here).
  rlimit want{static_cast<rlim_t>(n) * 8 + 1024, static_cast<rlim_t>(n) * 8 + 1024};
  if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  Port port(2);
  int report[2], hold[2];
  if (pipe(report) != 0 || pipe(hold) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    Clients(port.PortNumber(), n, report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  int ok = 0;
  // The marginal cost: memory after the first connections (pools, caches and worker stacks warm)
  // against memory after all of them.
  (void)!::read(report[0], &ok, sizeof ok);
  while (port.tunnel->Count() < static_cast<size_t>(ok)) usleep(10000);  // polls the tunnel
  long before = RssKiB();
  const int warm = ok;
  (void)!::write(hold[1], "g", 1);
  (void)!::read(report[0], &ok, sizeof ok);
  // Every connection is through the handshake and relaying (idle) in the tunnel.
  while (port.tunnel->Count() < static_cast<size_t>(ok)) usleep(10000);  // polls the tunnel
  long after = RssKiB();
  std::printf("idle proxied connections: %d\nRSS before: %ld KiB, after: %ld KiB\n", ok, before,
              after);
  std::printf("per idle connection: %.2f KiB\n",
              ok > warm ? double(after - before) / (ok - warm) : 0.0);
  ::close(hold[1]);
  waitpid(pid, nullptr, 0);
  return ok == n ? 0 : 1;
}

// Closes with a reset: a run of many thousand connections would otherwise fill the loopback's
// ephemeral ports with TIME_WAIT entries and measure the kernel's port search instead.
void Abort(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// An echo sink on loopback with `threads` threads, each accepting and serving one connection at a
// time (one byte echoed, then until the client closes). Returns its port.
int StartSink(int threads) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4096);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  for (int i = 0; i < threads; ++i) {
    std::thread([s] {
      for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        char b[64];
        for (;;) {
          ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          if (::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        Abort(c);
      }
    }).detach();
  }
  return ntohs(a.sin_port);
}

// One SOCKS5 connection through the proxy to the sink: greeting, CONNECT, one byte each way,
// close. The greeting and the request go in two writes, as most clients send them.
bool OneConnection(int proxy_port, uint16_t sink_port_be) {
  int fd = Connect(proxy_port, true);
  if (fd < 0) return false;
  bool ok = false;
  unsigned char hello[] = {5, 1, 0};
  unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
  std::memcpy(req + 8, &sink_port_be, 2);
  char x = 'x', y = 0;
  if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello && ReadN(fd, 2) &&
      ::send(fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req && ReadN(fd, 10) &&
      ::send(fd, &x, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &y, 1, 0) == 1) {
    ok = y == 'x';
  }
  Abort(fd);
  return ok;
}

// Connections per second through a SOCKS5 server on proxy_port: `clients` threads, each opening
// connections one after another for `secs` seconds (or exactly `count` connections in all when
// count > 0, for system call counts per connection).
int Rate(int proxy_port, int clients, double secs, long count) {
  const int sink = StartSink(clients);
  const uint16_t sink_be = htons(static_cast<uint16_t>(sink));
  std::atomic<long> done{0}, failed{0}, issued{0};
  std::atomic<bool> stop{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (count > 0 && issued.fetch_add(1) >= count) break;
        if (OneConnection(proxy_port, sink_be)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  if (count <= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    stop = true;
  }
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.0f connections/s (%ld done, %ld failed, %.2f s, %d clients)\n", done / el,
              done.load(), failed.load(), el, clients);
  return failed.load() == 0 ? 0 : 1;
}

void WaitForStdinEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int Serve(size_t workers) {
  Port port(workers);
  std::printf("%d\n", port.PortNumber());
  std::fflush(stdout);
  WaitForStdinEnd();
  return 0;
}

// The mixed port in front of the engine's tunnel (rules mode DIRECT, the connection list) and its
// DIRECT outbound, on a runtime as the core builds it.
int ServeEngine(size_t workers) {
  log::SetLevel(log::LogLevel::kWarning);
  runtime::Runtime rt{runtime::Runtime::Options{workers, 1}};
  tunnel::statistic::Manager stats;
  auto tun =
      tunnel::NewTunnel({.workers = &rt.Workers(), .clock = clock::System(), .stats = &stats});
  auto env = adapter::outbound::testing::TestEnvironment();
  tun->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect(env),
                                                   adapter::testing::TestProxyDeps())}},
                     {});
  tun->SetMode(tunnel::TunnelMode::kDirect);
  tun->OnRunning();
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("127.0.0.0/8")});
  listener::AuthServer cfg{.enable = true, .listen = "127.0.0.1:0"};
  auto m = listener::mixed::New(
      {&rt.Workers(), settings, listener::auth::NewStore(), {}, clock::System()},
      adapter::inbound::ListenConfig(settings, clock::System()), cfg, tun);
  if (!m) {
    std::cerr << m.error().Text() << "\n";
    return 1;
  }
  auto mixed = *m;
  std::printf("%s\n", mixed->Address().substr(mixed->Address().rfind(':') + 1).c_str());
  std::fflush(stdout);
  WaitForStdinEnd();
  (void)mixed->Close();
  tun->Close();
  rt.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    n = n > 0 ? n : std::max(1u, std::thread::hardware_concurrency());
    if (argc > 3 && std::string(argv[3]) == "engine") return ServeEngine(n);
    return Serve(n);
  }
  if (mode == "rate" && argc > 2) {
    return Rate(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 16,
                argc > 4 ? std::atof(argv[4]) : 5, argc > 5 ? std::atol(argv[5]) : 0);
  }
  if (mode == "idle") return Idle(argc > 2 ? std::atoi(argv[2]) : 10000);
  std::cerr << "usage: bench_listener serve [workers [engine]] | idle [connections]"
               " | rate <socks port> [clients] [seconds] [count]\n";
  return 2;
}

// Concurrent connections through the engine with real sockets, as many as the descriptor limit
// allows: `bench_tunnel_load N [socks]`. A child process runs an echo server and N clients (from
// 127.0.0.2, so that the direct outbound's loopback check never mistakes a client for one of its
// own sockets); this process runs the engine: an inbound that hands every connection to the
// tunnel (or, with "socks", the mixed listener), the tunnel and the real DIRECT outbound. Each
// client sends 3,000 bytes and reads them back, then all stay open together. Checked: every echo
// whole, the connection list at N, the byte totals exact, and the list empty after the clients
// close. Reported: resident memory per idle tunnelled connection of the engine process (its two
// sockets per connection are all its descriptors grow by), and the resident size before the
// burst, when it has ended, and a settling time later (default 60 s; the engine's memory release
// runs as in the core, or not at all with "keep"): `bench_tunnel_load N [socks] [keep] [S]`.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/outbound/builtin.h"
#include "adapter/proxy.h"
#include "common/clock/clock.h"
#include "common/net/tcp.h"
#include "common/runtime/socket_states.h"
#include "component/memory/release.h"
#include "constant/inbound_type.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "tunnel/tunnel.h"
#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"

#include "bench/common/fd_io.h"

namespace {

using namespace orvane;
using constant::Task;

constexpr size_t kBytes = 3000;
constexpr int kWarm = 500;

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int OpenFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

using benchio::ReadFull;
using benchio::WriteFull;

// The child: an echo server on its own loop and the clients on the main thread.
int Child(int in, int out, int n, bool socks) {
  runtime::WorkerPool loop(1);
  auto ex = loop.At(0).GetExecutor();
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  if (!l) return 2;
  std::shared_ptr<net::TCPListener> server(std::move(*l));
  runtime::Spawn(
      ex,
      [server]() -> Task<void> {
        for (;;) {
          auto c = co_await server->Accept();
          if (!c) co_return;
          runtime::Spawn((*c)->GetExecutor(),
                         [c = *c]() -> Task<void> {
                           std::vector<uint8_t> b(4096);
                           for (;;) {
                             auto r = co_await c->Read(b);
                             if (!r || !co_await c->Write({b.data(), *r})) break;
                           }
                           (void)c->Close();
                         },
                         "echo");
        }
      },
      "echo accept");
  uint16_t echo = server->AddrPort().port();
  uint16_t engine = 0;
  if (!WriteFull(out, &echo, sizeof echo) || !ReadFull(in, &engine, sizeof engine)) return 2;

  std::vector<int> fds;
  int ok = 0;
  std::string payload(kBytes, 'x'), back(kBytes, 0);
  for (int i = 0; i < n; ++i) {
    if (i == kWarm && !WriteFull(out, "w", 1)) return 2;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(engine);
    // Closed clients linger in TIME_WAIT on 127.0.0.2; without address reuse they would block
    // anyone's later listen on those ports there.
    const int reuse = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
    if (socks) {
      unsigned char req[] = {5,
                             1,
                             0,
                             5,
                             1,
                             0,
                             1,
                             127,
                             0,
                             0,
                             1,
                             static_cast<unsigned char>(echo >> 8),
                             static_cast<unsigned char>(echo & 0xff)};
      unsigned char rep[12];
      if (!WriteFull(fd, req, sizeof req) || !ReadFull(fd, rep, sizeof rep) || rep[3] != 0) break;
    }
    std::snprintf(payload.data(), 16, "%d", i);
    if (!WriteFull(fd, payload.data(), kBytes) || !ReadFull(fd, back.data(), kBytes) ||
        back != payload) {
      break;
    }
    ++ok;
  }
  if (n <= kWarm && !WriteFull(out, "w", 1)) return 2;
  int32_t count = ok;
  if (!WriteFull(out, "d", 1) || !WriteFull(out, &count, sizeof count)) return 2;
  char c;
  (void)ReadFull(in, &c, 1);  // the engine has measured
  for (int fd : fds) ::close(fd);
  (void)server->Close();
  loop.Stop();
  return ok == n ? 0 : 1;
}

template <class P>
bool Until(P pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    usleep(10000);  // polls the engine's counters from outside
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_tunnel_load N [socks]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  bool socks = false, keep = false;
  int settle = 60;
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "socks") == 0) {
      socks = true;
    } else if (std::strcmp(argv[i], "keep") == 0) {
      keep = true;
    } else {
      settle = std::atoi(argv[i]);
    }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("descriptor limit %llu per process\n", static_cast<unsigned long long>(rl.rlim_max));

  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    _exit(Child(down[0], up[1], n, socks));
  }
  ::close(down[0]);
  ::close(up[1]);

  log::SetLevel(log::LogLevel::kWarning);
  runtime::Runtime rt{runtime::Runtime::Options{4, 1}};
  // As the engine root does.
  runtime::ReserveSocketStates(rt.Workers(), runtime::kReservedSockets / rt.Workers().Size());
  tunnel::statistic::Manager stats;
  auto tun = tunnel::NewTunnel({.workers = &rt.Workers(), .clock = clock::System(), .stats = &stats});
  auto env = adapter::outbound::testing::TestEnvironment();
  tun->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect(env), adapter::testing::TestProxyDeps())}}, {});
  tun->SetMode(tunnel::TunnelMode::kDirect);
  tun->OnRunning();
  auto [release_ctx, stop_release] = context::WithCancel(context::Background());
  if (!keep) {
    runtime::Spawn(rt.Control().GetExecutor(),
                   component::memory::RunRelease(
                       clock::System(), release_ctx,
                       [&stats] {
                         const size_t high = stats.TakeHighWater();
                         return component::memory::LoadSample{stats.Count(), high};
                       },
                       [&rt] {
                         return component::memory::ReleaseFrom(rt.Workers(), rt.Blocking());
                       }),
                   "memory release");
  }
  const long rss_idle = RssKiB();

  uint16_t echo = 0;
  if (!ReadFull(up[0], &echo, sizeof echo)) return 2;
  const auto dst = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), echo);

  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("127.0.0.0/8")});
  listener::stream::ListenerPtr mixed;
  std::shared_ptr<net::TCPListener> plain;
  uint16_t port = 0;
  if (socks) {
    listener::AuthServer cfg{.enable = true, .listen = "127.0.0.1:0"};
    auto m = listener::mixed::New(
        {&rt.Workers(), settings, listener::auth::NewStore(), {}, clock::System()},
        adapter::inbound::ListenConfig(settings, clock::System()), cfg, tun);
    if (!m) return 2;
    mixed = *m;
    port =
        static_cast<uint16_t>(std::stoi(mixed->Address().substr(mixed->Address().rfind(':') + 1)));
  } else {
    auto iex = rt.Workers().At(0).GetExecutor();
    plain = std::move(*net::TCPListener::Listen(iex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System()));
    port = plain->AddrPort().port();
    runtime::Spawn(
        iex,
        [&rt, plain, tun, dst]() -> Task<void> {
          for (;;) {
            auto c = co_await plain->Accept(rt.Workers().Next());
            if (!c) co_return;
            auto m = std::make_shared<constant::Metadata>();
            m->type = constant::Type::kTunnel;
            m->dst_ip = dst.addr();
            m->dst_port = dst.port();
            auto src = (*c)->RemoteAddr()->GetAddrPort();
            m->src_ip = src->addr();
            m->src_port = src->port();
            runtime::Spawn((*c)->GetExecutor(), tun->HandleTCPConn(*c, m), "inbound");
          }
        },
        "inbound accept");
  }
  if (!WriteFull(down[1], &port, sizeof port)) return 2;

  char c = 0;
  if (!ReadFull(up[0], &c, 1) || c != 'w') return 2;
  const int warm = std::min(n, kWarm);
  Until([&] { return stats.Count() >= static_cast<size_t>(warm); });
  const long rss_warm = RssKiB();
  const int fds_warm = OpenFds();
  int32_t ok = 0;
  if (!ReadFull(up[0], &c, 1) || c != 'd' || !ReadFull(up[0], &ok, sizeof ok)) return 2;
  const bool all_listed = Until([&] { return stats.Count() == static_cast<size_t>(ok); });
  const long rss_full = RssKiB();
  const int fds_full = OpenFds();
  const auto total = stats.TotalTraffic(false);
  const int64_t want = static_cast<int64_t>(ok) * static_cast<int64_t>(kBytes);
  std::printf("mode %s: %d of %d connections echoed and held open together\n",
              socks ? "mixed port (SOCKS5)" : "plain inbound", ok, n);
  std::printf("connection list at the peak: %zu%s\n", stats.Count(),
              all_listed ? "" : " (MISMATCH)");
  std::printf("bytes counted: up %lld, down %lld, expected %lld each%s\n",
              static_cast<long long>(total.up), static_cast<long long>(total.down),
              static_cast<long long>(want),
              total.up == want && total.down == want ? "" : " (MISMATCH)");
  if (ok > warm) {
    std::printf("engine RSS %ld KiB at %d, %ld KiB at %d: %.2f KiB per idle connection\n", rss_warm,
                warm, rss_full, static_cast<int>(ok), double(rss_full - rss_warm) / (ok - warm));
    std::printf("engine descriptors per connection: %.2f\n",
                double(fds_full - fds_warm) / (ok - warm));
  }
  (void)WriteFull(down[1], "c", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool drained = Until([&] { return stats.Count() == 0; });
  std::printf("connection list after the clients closed: %zu\n", stats.Count());
  const long rss_ended = RssKiB();
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long rss_settled = RssKiB();
  std::printf("engine RSS %ld KiB idle, %ld KiB at the peak, %ld KiB when the burst ended, %ld KiB "
              "%d s later (%.2fx idle; memory release %s)\n",
              rss_idle, rss_full, rss_ended, rss_settled, settle, double(rss_settled) / rss_idle,
              keep ? "off" : "on");
  const auto mi = mallinfo2();
  std::printf("heap after settling: %zu KiB in use, %zu KiB free in the arenas, %zu KiB mapped\n",
              mi.uordblks / 1024, mi.fordblks / 1024, mi.hblkhd / 1024);
  stop_release();
  if (mixed) (void)mixed->Close();
  if (plain) (void)plain->Close();
  tun->Close();
  rt.Stop();
  const bool good = ok == n && all_listed && total.up == want && total.down == want && drained &&
                    WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return good ? 0 : 1;
}

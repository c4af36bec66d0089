// The resolver against a loopback unbound: a miss (a name neither cache has seen goes upstream
// over UDP) and a hit of the resolver's own cache; and a miss of the resolver a VPN outbound keeps
// for names resolved through its tunnel, whose queries go through an outbound (here DIRECT, so
// that only the through-the-outbound layer differs from the plain miss). Reference in the same
// run: the same query as one blocking UDP exchange with the same unbound (no resolver, no event
// loop).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "adapter/outbound/builtin.h"
#include "adapter/outbound/remotedns/remotedns.h"
#include "component/dialer/dialer.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "tests/e2e/peers.h"
#include "adapter/outbound/outbound_testing.h"
#include "component/dialer/dialer_testing.h"

namespace {

using namespace orvane;
using namespace orvane::dns;
namespace asio = boost::asio;
using velora::e2e::Child;

struct Server {
  velora::e2e::TempDir dir;
  Child unbound;
  int port = 0;
  Server() {
    std::vector<int> ports;
    unbound = velora::e2e::StartPeer(
        {velora::e2e::Listen::kTcpAndUdp},
        [&](const std::vector<int>& p) {
          std::ofstream conf(dir / "unbound.conf");
          conf << "server:\n  interface: 127.0.0.1\n  port: " << p[0]
               << "\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \""
               << dir.path.string() << "\"\n  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n"
               << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
               << "  local-zone: \"bench.test.\" redirect\n"
               << "  local-data: \"bench.test. 300 IN A 127.0.0.1\"\n"
               << "remote-control:\n  control-enable: no\n";
          conf.close();
          return Child({"/usr/sbin/unbound", "-d", "-c", dir / "unbound.conf"});
        },
        &ports);
    if (!ports.empty()) port = ports[0];
  }
};

Server& TheServer() {
  static Server s;
  return s;
}

ResolverPtr MakeResolver(int port) {
  auto env = std::make_shared<ClientEnv>();
  env->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr {
    return std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(component::dialer::testing::WithTestParts()));
  };
  Config c;
  c.NameServer = {NameServer{"udp", "127.0.0.1:" + std::to_string(port)}};
  c.CacheMaxSize = 1 << 20;
  return NewResolver(c, ResolverEnv{env, clock::System()}).Main;
}

Task<Result<Msg>> Exchange(ResolverPtr r, Msg q) {
  co_return co_await r->ExchangeContext(context::Background(), q);
}

bool Run(asio::io_context& io, const ResolverPtr& r, Msg q) {
  bool ok = false;
  asio::co_spawn(io, Exchange(r, std::move(q)),
                 [&](std::exception_ptr, Result<Msg> m) { ok = m.has_value(); });
  io.restart();
  io.run();
  return ok;
}

void BM_ResolverMiss(benchmark::State& state) {
  auto& s = TheServer();
  if (!s.port) return state.SkipWithError("unbound did not start");
  auto r = MakeResolver(s.port);
  asio::io_context io;
  uint64_t i = 0;
  for (auto _ : state) {
    Msg q;
    q.SetQuestion("n" + std::to_string(i++) + ".bench.test.", kTypeA);
    if (!Run(io, r, std::move(q))) return state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_ResolverMiss)->UseRealTime();

void BM_ResolverHit(benchmark::State& state) {
  auto& s = TheServer();
  if (!s.port) return state.SkipWithError("unbound did not start");
  auto r = MakeResolver(s.port);
  asio::io_context io;
  Msg q;
  q.SetQuestion("hit.bench.test.", kTypeA);
  Run(io, r, q);
  for (auto _ : state) {
    if (!Run(io, r, q)) return state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_ResolverHit)->UseRealTime();

// A miss of an outbound's own resolver: the query's packet socket is the outbound's (DIRECT).
void BM_OutboundResolverMiss(benchmark::State& state) {
  auto& s = TheServer();
  if (!s.port) return state.SkipWithError("unbound did not start");
  auto env = adapter::outbound::testing::TestEnvironment();
  auto direct = adapter::outbound::NewDirect(env);
  auto servers = adapter::outbound::ParseRemoteDNS({"127.0.0.1:" + std::to_string(s.port)});
  if (!servers) return state.SkipWithError("bad server text");
  auto r = adapter::outbound::NewRemoteResolver(*servers, direct, false, env).dns;
  asio::io_context io;
  uint64_t i = 0;
  for (auto _ : state) {
    Msg q;
    q.SetQuestion("o" + std::to_string(i++) + ".bench.test.", kTypeA);
    if (!Run(io, r, std::move(q))) return state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_OutboundResolverMiss)->UseRealTime();

// Reference: one blocking UDP exchange with the same server.
void BM_RawUdpExchange(benchmark::State& state) {
  auto& s = TheServer();
  if (!s.port) return state.SkipWithError("unbound did not start");
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint8_t buf[4096];
  uint64_t i = 0;
  for (auto _ : state) {
    Msg q;
    q.SetQuestion("r" + std::to_string(i++) + ".bench.test.", kTypeA);
    auto wire = Pack(q);
    ::send(fd, wire->data(), wire->size(), 0);
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return state.SkipWithError("recv failed");
  }
  ::close(fd);
}
BENCHMARK(BM_RawUdpExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

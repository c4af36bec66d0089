// The engine's DNS server under dnsperf, with a loopback unbound as the reference in the same
// run. Both answer 1,000 names from memory: unbound from its local data, our server from its
// resolver's cache (warmed by one pass, the upstream being that same unbound), through the whole
// path a client sees: socket, decode, chain, cache hit, encode, send. Both servers run 2 threads
// against dnsperf's 4 threads with 16 clients and 100 queries outstanding, so that the servers,
// not dnsperf, set the rate (neither side loses queries, whose 5 s timeouts would hold slots).
// Queries per second and the latency percentiles come from dnsperf's own per-query report; CPU
// time per query, user and system apart, from the server process's own counters.
//
// Usage: bench_dns_server [seconds per run, default 10] [rounds, default 2]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/common/cpu.h"
#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "dns/server/server.h"
#include "tests/e2e/peers.h"
#include "component/dialer/dialer_testing.h"
#include "dns/dns_testing.h"

namespace {

using namespace orvane;
using namespace orvane::dns;
using velora::e2e::Child;

constexpr int kNames = 1000;
constexpr int kThreads = 2;  // each server's; dnsperf runs 4

struct Figures {
  double cpu_us_per_query = 0;
  double user_us_per_query = 0, sys_us_per_query = 0;
  double qps = 0;
  double p50_ms = 0, p99_ms = 0;
  long completed = 0, lost = 0;
};

Figures Dnsperf(int port, const std::string& data, int seconds, int server_pid) {
  const auto [user_before, sys_before] = benchcpu::ProcessUserSystem(server_pid);
  const std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + data +
                          " -l " + std::to_string(seconds) + " -T 4 -c 16 -q 100 -v > " + data +
                          ".out 2>&1";
  // dnsperf writes its per-query report to a file, read afterwards, so that reading it costs
  // the measured process nothing.
  const int rc = std::system(cmd.c_str());
  const auto [user_after, sys_after] = benchcpu::ProcessUserSystem(server_pid);
  FILE* p = rc == 0 ? std::fopen((data + ".out").c_str(), "r") : nullptr;
  Figures f;
  if (!p) return f;
  std::vector<double> lat;
  lat.reserve(1 << 22);
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (l.rfind("> ", 0) == 0) {
      // "> NOERROR name A 0.000123"; a lost query's line has no latency.
      auto sp = l.find_last_of(' ');
      char* end = nullptr;
      const double v = std::strtod(l.c_str() + sp + 1, &end);
      if (end != l.c_str() + sp + 1) lat.push_back(v);
    } else if (auto at = l.find("Queries per second:"); at != std::string::npos) {
      f.qps = std::stod(l.substr(at + 19));
    } else if (auto at = l.find("Queries completed:"); at != std::string::npos) {
      f.completed = std::stol(l.substr(at + 18));
    } else if (auto at = l.find("Queries lost:"); at != std::string::npos) {
      f.lost = std::stol(l.substr(at + 13));
    }
  }
  std::fclose(p);
  std::remove((data + ".out").c_str());
  if (f.completed > 0) {
    f.user_us_per_query = (user_after - user_before) * 1e6 / double(f.completed);
    f.sys_us_per_query = (sys_after - sys_before) * 1e6 / double(f.completed);
    f.cpu_us_per_query = f.user_us_per_query + f.sys_us_per_query;
  }
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    f.p50_ms = lat[lat.size() / 2] * 1000;
    f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1000;
  }
  return f;
}

void Print(const char* who, const Figures& f) {
  std::printf(
      "%-28s qps %10.0f  p50 %7.3f ms  p99 %7.3f ms  cpu %5.2f us/query (user %4.2f, system "
      "%4.2f)  completed %ld lost %ld\n",
      who, f.qps, f.p50_ms, f.p99_ms, f.cpu_us_per_query, f.user_us_per_query, f.sys_us_per_query,
      f.completed, f.lost);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (!velora::e2e::HaveProgram("dnsperf") || !velora::e2e::HaveProgram("unbound")) {
    std::fprintf(stderr, "dnsperf and unbound are needed\n");
    return 1;
  }
  velora::e2e::TempDir dir;
  const std::string data = dir / "queries.txt";
  {
    std::ofstream q(data);
    for (int i = 0; i < kNames; ++i) q << "n" << i << ".bench.test A\n";
  }
  std::vector<int> ports;
  Child unbound = velora::e2e::StartPeer(
      {velora::e2e::Listen::kTcpAndUdp},
      [&](const std::vector<int>& p) {
        std::ofstream conf(dir / "unbound.conf");
        conf << "server:\n  interface: 127.0.0.1\n  port: " << p[0]
             << "\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \""
             << dir.path.string() << "\"\n  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n"
             << "  num-threads: " << kThreads << "\n  so-reuseport: yes\n"
             << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
             << "  local-zone: \"bench.test.\" static\n";
        for (int i = 0; i < kNames; ++i) {
          conf << "  local-data: \"n" << i << ".bench.test. 3600 IN A 127.0.0." << (i % 250 + 1)
               << "\"\n";
        }
        conf << "remote-control:\n  control-enable: no\n";
        conf.close();
        return Child({"/usr/sbin/unbound", "-d", "-c", dir / "unbound.conf"});
      },
      &ports);
  if (ports.empty()) {
    std::fprintf(stderr, "unbound did not start\n");
    return 1;
  }
  const int unbound_port = ports[0];

  runtime::WorkerPool workers(kThreads);
  auto env = std::make_shared<ClientEnv>();
  env->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr {
    return std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(component::dialer::testing::WithTestParts()));
  };
  Config c;
  c.NameServer = {NameServer{"udp", "127.0.0.1:" + std::to_string(unbound_port)}};
  c.CacheMaxSize = 1 << 16;
  auto resolvers = NewResolver(c, ResolverEnv{env, clock::System()});
  auto front = std::make_shared<ResolverFront>(resolvers.Main, dns::testing::FrontOptions());
  auto enhancer = std::make_shared<server::ResolverEnhancer>(server::EnhancerOptions{});
  auto service = std::make_shared<server::ChainService>(
      std::make_shared<server::Handler>(resolvers.Main, enhancer, front));
  server::Server::Options so;
  for (size_t i = 0; i < workers.Size(); ++i) so.executors.push_back(workers.At(i).GetExecutor());
  so.max_inflight = 4096;
  so.clock = clock::System();
  server::Server srv(so);
  int our_port = 0;
  for (int attempt = 0; attempt < 5 && !srv.UDPAddr(); ++attempt) {
    our_port = velora::e2e::FreePort(velora::e2e::Listen::kTcpAndUdp);
    srv.ReCreateServer("127.0.0.1:" + std::to_string(our_port), service);
  }
  if (!srv.UDPAddr()) {
    std::fprintf(stderr, "our server did not start\n");
    return 1;
  }
  // One pass fills the resolver's cache.
  Dnsperf(our_port, data, 2, getpid());

  std::vector<Figures> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(Dnsperf(our_port, data, seconds, getpid()));
    Print("engine DNS server (cache)", ours.back());
    theirs.push_back(Dnsperf(unbound_port, data, seconds, unbound.pid()));
    Print("reference: unbound (local)", theirs.back());
    if (theirs.back().qps > 0 && ours.back().cpu_us_per_query > 0) {
      std::printf("round %d: rate %.2fx unbound's, CPU per query %.2fx unbound's\n", r + 1,
                  ours.back().qps / theirs.back().qps,
                  ours.back().cpu_us_per_query / theirs.back().cpu_us_per_query);
    }
  }
  srv.ReCreateServer("", nullptr);
  workers.Stop();
  return 0;
}

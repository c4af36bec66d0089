// One iperf3 stream through mKCP to a v2ray 4.34 server (a port-forwarding inbound that speaks
// mKCP, in front of iperf3 -s) over a simulated link (1 % loss and 5 ms each way, in a relay
// process of its own): once with our client (a local TCP port, one mKCP connection per TCP
// connection, in this process) and once with v2ray's own client (a port-forwarding inbound with an
// mKCP outbound) as the reference, in the same run. Defaults on both: no header, no seed. Several
// rounds, each measurement on a fresh path, the order alternating; medians are compared.
//
//   bench_mkcp [seconds] [rounds]     (needs iperf3 and v2ray)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/common/cpu.h"
#include "bench/kcp/kcp_iperf.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "transport/mkcp/conn.h"

namespace {

using benchkcp::Iperf;
using benchkcp::Loopback;
using benchkcp::Print;
using benchkcp::Run;

using namespace orvane;
using net::Task;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::HoldsPort;
using velora::e2e::Listen;
using velora::e2e::WaitListening;
using velora::e2e::WriteFile;

Task<void> Pipe(net::ConnPtr c, netip::AddrPort to) {
  auto s = net::UDPConn::Listen(c->GetExecutor(), Loopback(0), orvane::clock::System());
  if (!s) co_return;
  auto m = transport::mkcp::Dial(*s, netip::UDPAddrFrom(to), {}, clock::System());
  if (!m) co_return;
  co_await net::wrap::Relay(c, *m, orvane::clock::System());
}

Task<void> Forward(std::shared_ptr<net::TCPListener> l, netip::AddrPort to) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn((*c)->GetExecutor(), [c = *c, to] { return Pipe(c, to); });
  }
}

// Everything one measurement needs, made fresh for it: an iperf3 server, a v2ray server speaking
// mKCP in front of it, and the lossy relay (a forked process) in front of that. A fresh set per
// measurement keeps one client's leftover connections (the v2ray server holds them until its
// mKCP silence limit) from stalling the next measurement.
struct Path {
  std::string dir;
  Child iperf, server;
  pid_t relay_pid = -1;
  int relay_port = 0;

  bool Start(const std::string& d) {
    dir = d;
    int iperf_port = FreePort(Listen::kTcp);
    iperf = Child({"iperf3", "-s", "-p", std::to_string(iperf_port)});
    if (!WaitListening(iperf, {iperf_port})) return false;
    int kcp_port = FreePort(Listen::kTcpAndUdp);
    WriteFile(dir + "/server.json",
              R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                  std::to_string(kcp_port) +
                  R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                  std::to_string(iperf_port) +
                  R"(,"network":"tcp"},"streamSettings":{"network":"kcp"}}],)"
                  R"("outbounds":[{"protocol":"freedom"}]})");
    server = Child({"v2ray", "-config", dir + "/server.json"});
    for (int i = 0; i < 250 && !HoldsPort(server.pid(), kcp_port, true); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int fds[2];
    if (pipe(fds) != 0) return false;
    relay_pid = fork();
    if (relay_pid == 0) {
      velora::e2e::LossyRelay::Impairment imp;
      imp.loss = 0.01;
      imp.delay = std::chrono::milliseconds(5);
      auto down = imp;
      down.seed = 2;
      velora::e2e::LossyRelay relay(kcp_port, imp, down);
      int port = relay.Port();
      (void)!write(fds[1], &port, sizeof port);
      for (;;) pause();
    }
    close(fds[1]);
    bool ok = read(fds[0], &relay_port, sizeof relay_port) == sizeof relay_port;
    close(fds[0]);
    return ok;
  }
  ~Path() {
    if (relay_pid > 0) {
      kill(relay_pid, SIGKILL);
      waitpid(relay_pid, nullptr, 0);
    }
  }
};

Run MeasureOurs(int relay_port, int seconds) {
  Run r;
  boost::asio::io_context io;
  auto l = net::TCPListener::Listen(io.get_executor(), Loopback(0), orvane::clock::System());
  if (!l) return r;
  int local = (*l)->AddrPort().port();
  std::shared_ptr<net::TCPListener> listener = std::move(*l);
  auto to = Loopback(relay_port);
  runtime::Spawn(io.get_executor(), [listener, to] { return Forward(listener, to); });
  std::thread worker([&] { io.run(); });
  double c0 = benchcpu::Self();
  r.bps = Iperf(local, seconds);
  r.cpu = benchcpu::Self() - c0;
  io.stop();
  worker.join();
  return r;
}

Run MeasureReference(const std::string& dir, int relay_port, int seconds) {
  Run r;
  int local = FreePort(Listen::kTcp);
  WriteFile(dir + "/client.json",
            R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                std::to_string(local) +
                R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                std::to_string(relay_port) +
                R"(,"network":"tcp"}}],"outbounds":[{"protocol":"freedom",)"
                R"("streamSettings":{"network":"kcp"}}]})");
  Child client({"v2ray", "-config", dir + "/client.json"});
  if (WaitListening(client, {local})) {
    double c0 = benchcpu::Process(client.pid());
    r.bps = Iperf(local, seconds);
    r.cpu = benchcpu::Process(client.pid()) - c0;
  }
  return r;
}

double CpuPerByte(const Run& r, int seconds) {
  double bytes = r.bps / 8 * seconds;
  return bytes > 0 ? r.cpu * 1e9 / bytes : 0.0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// bench_mkcp [seconds] [rounds]: each round measures both clients, each on a fresh path, the order
// alternating from round to round; the medians over the rounds are compared.
int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/bench-mkcp-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::vector<Run> ours, ref;
  auto measure = [&](bool mine) {
    Path path;
    if (!path.Start(dir)) return Run{};
    return mine ? MeasureOurs(path.relay_port, seconds)
                : MeasureReference(dir, path.relay_port, seconds);
  };
  std::printf("mKCP defaults (no header, no seed) to a v2ray server; link 1%% loss, 5 ms each way; "
              "%d s of one iperf3 stream; %d rounds\n",
              seconds, rounds);
  for (int i = 0; i < rounds; ++i) {
    const bool ours_first = i % 2 == 0;
    for (bool mine : {ours_first, !ours_first}) {
      Run r = measure(mine);
      (mine ? ours : ref).push_back(r);
      std::string name = std::string(mine ? "ours (client in-process)" : "v2ray client") +
                         " #" + std::to_string(i + 1);
      Print(name.c_str(), r, seconds);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  auto medians = [&](const std::vector<Run>& runs, double* bps, double* cpb) {
    std::vector<double> b, c;
    for (const auto& r : runs) {
      if (r.bps <= 0) continue;
      b.push_back(r.bps);
      c.push_back(CpuPerByte(r, seconds));
    }
    *bps = Median(b);
    *cpb = Median(c);
  };
  double ob, oc, rb, rc;
  medians(ours, &ob, &oc);
  medians(ref, &rb, &rc);
  std::printf("median ours: %.1f Mbit/s, %.1f ns/byte; median v2ray client: %.1f Mbit/s, "
              "%.1f ns/byte\n",
              ob / 1e6, oc, rb / 1e6, rc);
  if (rb > 0 && rc > 0) {
    std::printf("throughput ratio %.2fx, CPU per byte ratio %.2fx\n", ob / rb, oc / rc);
  }
  return 0;
}

// One iperf3 stream through kcptun to Debian's kcptun-server over a simulated link (1 % loss and
// 5 ms each way, in a relay process of its own): once with our client (a local TCP port that
// opens one kcptun stream per connection, in this process) and once with Debian's kcptun-client
// as the reference, in the same run. Prints throughput and client CPU per byte for both.
//
//   bench_kcptun [seconds]     (needs iperf3, kcptun-server, kcptun-client)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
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
#include "transport/kcptun/kcptun.h"

namespace {

using benchkcp::Iperf;
using benchkcp::Loopback;
using benchkcp::Print;
using benchkcp::Run;

namespace asio = boost::asio;
using namespace orvane;
using net::Task;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::HoldsPort;
using velora::e2e::Listen;
using velora::e2e::WaitListening;
namespace kt = transport::kcptun;

Task<void> Pipe(net::ConnPtr c, std::shared_ptr<kt::Client> client,
                std::shared_ptr<kt::DialFn> dial) {
  auto s = co_await client->OpenStream(context::Background(), *dial);
  if (!s) co_return;
  co_await net::wrap::Relay(c, *s, orvane::clock::System());
}

// Accepts local TCP connections and relays each through a kcptun stream.
Task<void> Forward(std::shared_ptr<net::TCPListener> l, std::shared_ptr<kt::Client> client,
                   std::shared_ptr<kt::DialFn> dial) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn((*c)->GetExecutor(),
                   [c = *c, client, dial] { return Pipe(c, client, dial); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::vector<std::string> flags = {"--key", "bench", "--crypt", "none", "--mode", "fast",
                                          "--nocomp", "--quiet"};
  // iperf3 server, kcptun-server in front of it.
  int iperf_port = FreePort(Listen::kTcp);
  Child iperf({"iperf3", "-s", "-p", std::to_string(iperf_port)});
  if (!WaitListening(iperf, {iperf_port})) {
    std::fprintf(stderr, "iperf3 -s did not start\n");
    return 1;
  }
  int kcp_port = FreePort(Listen::kTcpAndUdp);
  std::vector<std::string> sargv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(kcp_port),
                                    "-t", "127.0.0.1:" + std::to_string(iperf_port)};
  sargv.insert(sargv.end(), flags.begin(), flags.end());
  Child server(sargv);
  for (int i = 0; i < 250 && !HoldsPort(server.pid(), kcp_port, true); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The relay runs in a child process so that its CPU is not counted as ours.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t relay_pid = fork();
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
  int relay_port = 0;
  if (read(fds[0], &relay_port, sizeof relay_port) != sizeof relay_port) return 1;

  // Reference: Debian's client.
  Run ref;
  {
    int local = FreePort(Listen::kTcp);
    std::vector<std::string> cargv = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(local),
                                      "-r", "127.0.0.1:" + std::to_string(relay_port)};
    cargv.insert(cargv.end(), flags.begin(), flags.end());
    Child client(cargv);
    if (WaitListening(client, {local})) {
      double c0 = benchcpu::Process(client.pid());
      ref.bps = Iperf(local, seconds);
      ref.cpu = benchcpu::Process(client.pid()) - c0;
    }
  }
  // Ours: a local TCP port, one kcptun stream per connection, on one worker thread.
  Run ours;
  {
    asio::io_context io;
    auto ex = io.get_executor();
    auto l = net::TCPListener::Listen(ex, Loopback(0), orvane::clock::System());
    if (!l) return 1;
    int local = (*l)->AddrPort().port();
    std::shared_ptr<net::TCPListener> listener = std::move(*l);
    kt::Config cfg;
    cfg.key = "bench";
    cfg.crypt = "none";
    cfg.mode = "fast";
    cfg.no_comp = true;
    auto client = kt::Client::New(cfg, clock::System());
    const auto to = Loopback(relay_port);
    kt::DialFn dial = [to](const context::Context&)
        -> net::Task<orvane::Result<std::pair<net::PacketConnPtr, net::NetAddrPtr>>> {
      auto ex = co_await asio::this_coro::executor;
      auto s = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
      if (!s) co_return Fail(s.error());
      co_return std::pair<net::PacketConnPtr, net::NetAddrPtr>(*s, netip::UDPAddrFrom(to));
    };
    runtime::Spawn(io.get_executor(),
                   [listener, client, dial = std::make_shared<kt::DialFn>(dial)] {
                     return Forward(listener, client, dial);
                   });
    std::thread worker([&] { io.run(); });
    double c0 = benchcpu::Self();
    ours.bps = Iperf(local, seconds);
    ours.cpu = benchcpu::Self() - c0;
    io.stop();
    worker.join();
  }
  kill(relay_pid, SIGKILL);
  waitpid(relay_pid, nullptr, 0);
  std::printf("kcptun, crypt none, FEC 10/3, fast, no compression; link 1%% loss, 5 ms each way; "
              "%d s of one iperf3 stream\n",
              seconds);
  Print("ours (client in-process)", ours, seconds);
  Print("Debian kcptun-client", ref, seconds);
  if (ref.bps > 0 && ours.bps > 0) {
    double ours_cpb = ours.cpu / (ours.bps / 8 * seconds);
    double ref_cpb = ref.cpu / (ref.bps / 8 * seconds);
    std::printf("throughput ratio %.2fx, CPU per byte ratio %.2fx\n", ours.bps / ref.bps,
                ours_cpb / ref_cpb);
  }
  return 0;
}

// Download throughput through an OpenVPN tunnel to Debian's openvpn server (UDP, AES-256-GCM),
// one run each: our client session with the user-space IP stack (the openvpn outbound's data
// path) against Debian's openvpn client with a kernel TUN device and curl, from the same client
// namespace to the same server and nginx. Needs root.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>

#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "component/ipstack/stack.h"
#include "tests/e2e/openvpn/openvpn_testing.h"
#include "transport/openvpn/client.h"

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::transport::openvpn;
using velora::e2e::OpenVPNNet;

namespace {

constexpr size_t kBytes = 256 << 20;

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double seconds = 0, cpu = 0;
  size_t bytes = 0;
  std::string err;
  double server_cpu = 0;
  long long up_packets = 0, down_packets = 0;  // through the server's tunnel device
};

// Packets the server's tunnel device received (from clients) and sent (to clients).
std::pair<long long, long long> TunnelPackets(const OpenVPNNet& net) {
  const std::string base = "ip netns exec " + net.ServerNS() + " cat /sys/class/net/tun0/statistics/";
  auto read = [&](const char* f) {
    const std::string v = velora::e2e::ShellOutput(base + f);
    return v.empty() ? 0LL : std::stoll(v);
  };
  return {read("rx_packets"), read("tx_packets")};
}

// Runs one measured download and adds the server's share: its CPU time and the packets it
// carried each way.
template <typename Fn>
Figures Measured(const OpenVPNNet& net, Fn run) {
  const double s0 = benchcpu::Process(net.ServerPid());
  const auto p0 = TunnelPackets(net);
  Figures f = run();
  f.server_cpu = benchcpu::Process(net.ServerPid()) - s0;
  const auto p1 = TunnelPackets(net);
  f.up_packets = p1.first - p0.first;
  f.down_packets = p1.second - p0.second;
  return f;
}

Figures Ours(const OpenVPNNet& net) {
  Figures out;
  ClientConfig cfg;
  cfg.remote_host = OpenVPNNet::kServerAddr;
  cfg.remote_port = 1194;
  cfg.proto = "udp";
  cfg.cipher = "AES-256-GCM";
  cfg.ca = net.File("ca.crt");
  cfg.cert = net.File("client.crt");
  cfg.key = net.File("client.key");
  if (auto s = cfg.Prepare(); !s) return {0, 0, 0, s.error().Text()};
  asio::io_context io;
  auto task = [&]() -> net::Task<void> {
    auto ctx = context::WithClock(context::Background(), clock::System());
    const auto remote = netip::MustParseAddrPort(cfg.RemoteAddress());
    auto pc = co_await component::dialer::ListenPacket(ctx, "udp", "", remote);
    if (!pc) {
      out.err = pc.error().Text();
      co_return;
    }
    auto client = *Client::New(cfg, NewDatagramPacketIO(*pc, remote), clock::System());
    auto push = co_await client->Handshake(ctx);
    if (!push) {
      out.err = push.error().Text();
      co_return;
    }
    component::ipstack::Options so;
    so.local_prefixes = push->prefixes;
    so.clock = clock::System();
    if (const char* e = getenv("DELACK_US")) so.delayed_ack = std::chrono::microseconds(atoi(e));
    if (const char* e = getenv("DELACK_SEGS")) so.delayed_ack_segments = atoi(e);
    auto stack = *component::ipstack::Stack::New(client->GetExecutor(), so);
    auto uplink = [](ClientPtr c, component::ipstack::StackPtr st) -> net::Task<void> {
      const size_t batch = component::ipstack::Stack::BatchSize();
      std::vector<Bytes> store(batch, Bytes(65536));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(batch);
      while (true) {
        auto n = co_await st->Read(bufs, sizes, 0);
        if (!n) co_return;
        for (size_t i = 0; i < *n; ++i)
          if (!co_await c->WriteIPPacket(std::span<const uint8_t>(store[i].data(), sizes[i]))) co_return;
      }
    };
    auto downlink = [](ClientPtr c, component::ipstack::StackPtr st) -> net::Task<void> {
      while (true) {
        auto p = co_await c->ReadIPPacket();
        if (!p) co_return;
        st->Input(*p);
      }
    };
    runtime::Spawn(client->GetExecutor(), uplink(client, stack), "bench uplink");
    runtime::Spawn(client->GetExecutor(), downlink(client, stack), "bench downlink");
    auto conn = co_await stack->DialTCP(netip::MustParseAddrPort(std::string(OpenVPNNet::kTunnelServer) + ":8080"));
    if (!conn) {
      out.err = conn.error().Text();
      co_return;
    }
    const std::string req = "GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n";
    const double c0 = CpuSeconds();
    const auto t0 = orvane::clock::System()->Now();
    (void)co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    Bytes buf(1 << 16);
    while (true) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      out.bytes += *n;
    }
    out.seconds = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
    out.cpu = CpuSeconds() - c0;
    (void)(*conn)->Close();
    (void)stack->Close();
    (void)client->Close();
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  f.get();
  return out;
}

Figures Reference(const OpenVPNNet& net) {
  Figures out;
  const std::string d = net.dir.path.string();
  std::ofstream conf(d + "/client.conf");
  conf << "client\ndev tun\nproto udp\nremote " << OpenVPNNet::kServerAddr << " 1194\nnobind\n"
       << "ca " << d << "/ca.crt\ncert " << d << "/client.crt\nkey " << d << "/client.key\n"
       << "data-ciphers AES-256-GCM\nverb 3\nroute-nopull\n";
  conf.close();
  velora::e2e::Child ovpn({"openvpn", "--config", d + "/client.conf", "--dev", "tunref"}, d + "/client.log");
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = velora::e2e::ReadAll(d + "/client.log").find("Initialization Sequence Completed") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) return {0, 0, 0, "the openvpn client did not connect: " + velora::e2e::ReadAll(d + "/client.log")};
  const double c0 = benchcpu::Process(ovpn.pid());
  const auto t0 = orvane::clock::System()->Now();
  std::string got = velora::e2e::ShellOutput(std::string("curl -s -o /dev/null -w '%{size_download}' http://") +
                                             OpenVPNNet::kTunnelServer + ":8080/big.bin");
  out.seconds = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
  out.cpu = benchcpu::Process(ovpn.pid()) - c0;
  out.bytes = got.empty() ? 0 : std::stoull(got);
  return out;
}

void Print(const char* name, const Figures& f) {
  if (!f.err.empty()) {
    std::printf("%-44s error: %s\n", name, f.err.c_str());
    return;
  }
  std::printf("%-44s %8.1f Mbit/s  %6.2f ns CPU/byte  (%zu bytes in %.2f s)\n", name,
              double(f.bytes) * 8 / f.seconds / 1e6, f.cpu * 1e9 / double(f.bytes), f.bytes, f.seconds);
  std::printf("%-44s server %.0f%% of a core, %.2f ns CPU/byte, %lld packets down, %lld up\n", "",
              f.server_cpu * 100 / f.seconds, f.server_cpu * 1e9 / double(f.bytes), f.down_packets, f.up_packets);
}

}  // namespace

int main() {
  if (auto why = OpenVPNNet::SkipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  OpenVPNNet net;
  if (!net.Setup() || !net.StartServer("udp", "data-ciphers AES-256-GCM\nsndbuf 0\nrcvbuf 0") ||
      !net.StartWeb("ok")) {
    std::printf("setup failed\n%s\n", net.ServerLog().c_str());
    return 1;
  }
  velora::e2e::Sh("head -c " + std::to_string(kBytes) + " /dev/urandom > " + net.dir / "big.bin");
  Print("our client + user-space stack", Measured(net, [&] { return Ours(net); }));
  Print("reference: openvpn 2.6 client + kernel tun", Measured(net, [&] { return Reference(net); }));
  return 0;
}

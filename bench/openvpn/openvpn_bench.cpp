// Download throughput through an OpenVPN tunnel to Debian's openvpn server (UDP, AES-256-GCM),
// one run each: a connection dialed through our openvpn outbound (client session, user-space IP
// stack, the tunnel's loops) against Debian's openvpn client with a kernel TUN device and curl,
// from the same client namespace to the same server and nginx. Also the server's share: its CPU
// time and the packets it carried each way. Needs root.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>

#include "adapter/outbound/openvpn/openvpn.h"
#include "adapter/outbound/outbound_testing.h"
#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "common/net/wrap/relay.h"
#include "tests/e2e/openvpn/openvpn_testing.h"

namespace asio = boost::asio;
using namespace orvane;
namespace ob = orvane::adapter::outbound;
using velora::e2e::OpenVPNNet;

namespace {

constexpr size_t kBytes = 256 << 20;
constexpr uint16_t kSinkPort = 9000;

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

// upload: our side sends kBytes to the sink and waits for its close; else it downloads the file.
Figures Ours(const OpenVPNNet& net, bool upload) {
  Figures out;
  ob::OpenVPNOption o;
  o.name = "bench";
  o.server = OpenVPNNet::kServerAddr;
  o.port = 1194;
  o.udp = true;
  o.cipher = "AES-256-GCM";
  o.ca = net.File("ca.crt");
  o.cert = net.File("client.crt");
  o.key = net.File("client.key");
  auto outbound = ob::NewOpenVPN(o, ob::testing::TestEnvironment());
  if (!outbound) return {0, 0, 0, outbound.error().Text()};
  asio::io_context io;
  auto task = [&]() -> net::Task<void> {
    constant::Metadata m;
    m.dst_ip = netip::MustParseAddr(OpenVPNNet::kTunnelServer);
    m.dst_port = upload ? kSinkPort : 8080;
    // The first dial makes the handshake; the measured one finds the tunnel up.
    auto warm = co_await (*outbound)->DialContext(context::Background(), m);
    if (!warm) {
      out.err = warm.error().Text();
      co_return;
    }
    (void)(*warm)->Close();
    auto conn = co_await (*outbound)->DialContext(context::Background(), m);
    if (!conn) {
      out.err = conn.error().Text();
      co_return;
    }
    const std::string req = "GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n";
    std::vector<uint8_t> buf(1 << 16, 0x5a);
    const double c0 = CpuSeconds();
    const auto t0 = orvane::clock::System()->Now();
    if (upload) {
      while (out.bytes < kBytes) {
        auto n = co_await (*conn)->Write(buf);
        if (!n) break;
        out.bytes += *n;
      }
      co_await net::wrap::CloseWrite(*conn);
      (void)co_await (*conn)->Read(buf);  // the sink closes once it has read everything
    } else {
      (void)co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
      while (true) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        out.bytes += *n;
      }
    }
    out.seconds = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
    out.cpu = CpuSeconds() - c0;
    (void)(*conn)->Close();
    (void)(*outbound)->Close();
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  f.get();
  return out;
}

Figures Reference(const OpenVPNNet& net, bool upload) {
  Figures out;
  const std::string d = net.dir.path.string();
  std::ofstream conf(d + "/client.conf");
  conf << "client\ndev tun\nproto udp\nremote " << OpenVPNNet::kServerAddr << " 1194\nnobind\n"
       << "ca " << d << "/ca.crt\ncert " << d << "/client.crt\nkey " << d << "/client.key\n"
       << "data-ciphers AES-256-GCM\nverb 3\nroute-nopull\n";
  conf.close();
  std::filesystem::remove(d + "/client.log");  // a log of an earlier run would count as up
  velora::e2e::Child ovpn({"openvpn", "--config", d + "/client.conf", "--dev", "tunref"}, d + "/client.log");
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = velora::e2e::ReadAll(d + "/client.log").find("Initialization Sequence Completed") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) return {0, 0, 0, "the openvpn client did not connect: " + velora::e2e::ReadAll(d + "/client.log")};
  const double c0 = benchcpu::Process(ovpn.pid());
  const auto t0 = orvane::clock::System()->Now();
  if (upload) {
    const int rc = velora::e2e::Sh("socat -u OPEN:" + d + "/big.bin TCP:" + OpenVPNNet::kTunnelServer + ":" +
                                   std::to_string(kSinkPort));
    out.bytes = rc == 0 ? kBytes : 0;
  } else {
    std::string got = velora::e2e::ShellOutput(std::string("curl -s -o /dev/null -w '%{size_download}' http://") +
                                               OpenVPNNet::kTunnelServer + ":8080/big.bin");
    out.bytes = got.empty() ? 0 : std::stoull(got);
  }
  out.seconds = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
  out.cpu = benchcpu::Process(ovpn.pid()) - c0;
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
  // The upload sink: reads each connection to its end, then closes it.
  velora::e2e::Child sink({"ip", "netns", "exec", net.ServerNS(), "socat", "-u",
                           "TCP-LISTEN:" + std::to_string(kSinkPort) + ",reuseaddr,fork", "OPEN:/dev/null"},
                          net.dir / "sink.log");
  std::printf("download (server -> client):\n");
  Print("our openvpn outbound + user-space stack", Measured(net, [&] { return Ours(net, false); }));
  Print("reference: openvpn 2.6 client + kernel tun", Measured(net, [&] { return Reference(net, false); }));
  std::printf("upload (client -> server):\n");
  Print("our openvpn outbound + user-space stack", Measured(net, [&] { return Ours(net, true); }));
  Print("reference: openvpn 2.6 client + kernel tun", Measured(net, [&] { return Reference(net, true); }));
  return 0;
}

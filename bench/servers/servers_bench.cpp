// The server inbounds' data path against the peers' own servers, in one run: a foreign client
// (ss-local, v2ray as VMess and as VLESS client, over TCP and over mKCP; ss-local behind Debian's
// kcptun-client) pulls bytes from an origin through a server, once through ours and once through
// the peer's server (ss-server, v2ray, kcptun-server in front of ss-server). Reported: throughput and the server's CPU time per
// byte (ours: this process, which runs nothing but the server and its direct tunnel; the peer's:
// its /proc stat), and the ratio of the two.
//
// Origin: socat streaming zeros; the reader: a SOCKS5 client in python3 that discards what it
// reads. Both are separate processes, so neither is counted as server CPU.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <type_traits>

#include "bench/common/cpu.h"
#include "bench/common/pull_origin.h"
#include "common/clock/clock.h"
#include "listener/shadowsocks/server.h"
#include "listener/vless/server.h"
#include "listener/vmess/server.h"
#include "tests/e2e/listener/listener_e2e.h"

namespace {

using namespace orvane;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::Listen;
using velora::e2e::StartPeer;
using velora::e2e::TempDir;
using velora::e2e::WriteFile;

constexpr size_t kBytes = size_t(512) << 20;
constexpr const char* kUUID = "7f8e9d0c-1b2a-4394-8576-a4b3c2d1e0f9";

// Pulls the origin's bytes through the SOCKS5 port; the bytes read.
size_t Pull(int socks, int origin) {
  const std::string py =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(socks) + "))\n"
      "s.sendall(b'\\x05\\x01\\x00');s.recv(2)\n"
      "s.sendall(b'\\x05\\x01\\x00\\x01\\x7f\\x00\\x00\\x01'+(" + std::to_string(origin) +
      ").to_bytes(2,'big'))\n"
      "r=b''\n"
      "while len(r)<10:r+=s.recv(10-len(r))\n"
      "n=0\n"
      "while True:\n"
      " b=s.recv(1<<20)\n"
      " if not b:break\n"
      " n+=len(b)\n"
      "print(n)\n";
  return benchpull::PythonCount(py);
}

Child StartOrigin(int* port, size_t bytes = kBytes) { return benchpull::StartOrigin(port, bytes); }

// One run: the pull of want bytes, with the server's CPU taken by cpu() around it.
void Measure(benchmark::State& state, int socks, int origin, const std::function<double()>& cpu,
             size_t want = kBytes) {
  for (auto _ : state) {
    const double c0 = cpu();
    const auto t0 = orvane::clock::System()->Now();
    const size_t n = Pull(socks, origin);
    const double secs = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
    const double c1 = cpu();
    if (n != want) {
      state.SkipWithError("short transfer");
      return;
    }
    state.SetIterationTime(secs);
    state.counters["MB/s"] = double(n) / secs / 1e6;
    state.counters["server_cpu_ns/B"] = (c1 - c0) * 1e9 / double(n);
  }
}

struct Ours {
  velora::e2e::listen::Engine engine;
};

// Makes one of our listeners on a free port (port kind kind), trying up to ten ports; make(port)
// returns the listener's Result. The listener, or null; *port is the one it holds.
template <class Make>
auto OnFreePort(Listen kind, int* port, Make make) -> std::remove_cvref_t<decltype(*make(0))> {
  for (int i = 0; i < 10; ++i) {
    *port = FreePort(kind);
    if (auto l = make(*port)) return *l;
  }
  return nullptr;
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

Child StartSsServer(int* port) {
  return StartPeer(
      [&](int p) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "bench",
                      "-m", "aes-128-gcm"});
      },
      port);
}

// ss-local towards the server at server_port; *socks is its SOCKS5 port (0: none).
Child StartSsLocal(int server_port, int* socks) {
  return StartPeer(
      [&](int p) {
        return Child({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b",
                      "127.0.0.1", "-l", std::to_string(p), "-k", "bench", "-m", "aes-128-gcm"});
      },
      socks);
}

// A v2ray client: a SOCKS5 inbound on *socks and one outbound of protocol to the server at
// server_port, with the user entry user, the outbound's stream settings stream ("" none) and its
// mux switched on when mux is set.
Child StartV2rayClient(const TempDir& dir, const std::string& protocol, int server_port,
                       const std::string& user, const std::string& stream, int* socks,
                       bool mux = false) {
  return StartPeer(
      [&](int p) {
        WriteFile(dir / "client.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"socks"}],"outbounds":[{"protocol":")" + protocol +
                      R"(","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(server_port) + R"(,"users":[)" + user + "]}]}" +
                      (stream.empty() ? "" : R"(,"streamSettings":)" + stream) +
                      (mux ? R"(,"mux":{"enabled":true})" : "") + "}]}");
        return Child({"v2ray", "-config", dir / "client.json"});
      },
      socks);
}

// A v2ray server: one inbound of protocol with settings and stream settings stream ("" none) on
// a free port of kind kind (*port), and a freedom outbound.
Child StartV2rayServer(const TempDir& dir, Listen kind, const std::string& protocol,
                       const std::string& settings, const std::string& stream, int* port) {
  std::vector<int> ports;
  Child server = StartPeer(
      {kind},
      [&](const std::vector<int>& p) {
        WriteFile(dir / "server.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p[0]) +
                      R"(,"protocol":")" + protocol + R"(","settings":)" + settings +
                      (stream.empty() ? "" : R"(,"streamSettings":)" + stream) +
                      R"(}],"outbounds":[{"protocol":"freedom"}]})");
        return Child({"v2ray", "-config", dir / "server.json"});
      },
      &ports);
  *port = ports.empty() ? 0 : ports[0];
  return server;
}

const std::string kVmessUser = std::string(R"({"id":")") + kUUID + R"(","security":"aes-128-gcm"})";
const std::string kVlessUser = std::string(R"({"id":")") + kUUID + R"(","encryption":"none"})";
const std::string kVmessClients = std::string(R"({"clients":[{"id":")") + kUUID + R"("}]})";
const std::string kVlessClients =
    std::string(R"({"decryption":"none","clients":[{"id":")") + kUUID + R"("}]})";

std::function<double()> PeerCpu(std::vector<int> pids) {
  return [pids] {
    double sum = 0;
    for (int pid : pids) sum += benchcpu::Process(pid);
    return sum;
  };
}

void BM_SsLocalToOurServer(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  Ours ours;
  int sp = 0;
  auto l = OnFreePort(Listen::kTcp, &sp, [&](int port) {
    return listener::shadowsocks::Listener::New(
        ours.engine.Env(), ours.engine.lc,
        {.enable = true, .listen = Loopback(port), .password = "bench", .cipher = "aes-128-gcm"},
        ours.engine.tunnel, {});
  });
  int lp = 0;
  Child local = StartSsLocal(sp, &lp);
  if (!l || !lp) return state.SkipWithError("setup failed");
  Measure(state, lp, origin, benchcpu::Self);
}

void BM_SsLocalToSsServer(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  int sp = 0;
  Child server = StartSsServer(&sp);
  int lp = 0;
  Child local = StartSsLocal(sp, &lp);
  if (!sp || !lp) return state.SkipWithError("setup failed");
  Measure(state, lp, origin, PeerCpu({server.pid()}));
}

// v2ray as VMess client (its mux on or off) through our server, or through a v2ray server.
void VmessPull(benchmark::State& state, bool ours, bool mux) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  TempDir dir;
  Ours engine;
  listener::vmess::ListenerPtr l;
  Child server;
  int sp = 0;
  if (ours) {
    l = OnFreePort(Listen::kTcp, &sp, [&](int port) {
      return listener::vmess::Listener::New(
          engine.engine.Env(), engine.engine.lc,
          {.enable = true, .listen = Loopback(port), .users = {{"b", kUUID, 0}}},
          engine.engine.tunnel, {});
    });
    if (!l) sp = 0;
  } else {
    server = StartV2rayServer(dir, Listen::kTcp, "vmess", kVmessClients, "", &sp);
  }
  int socks = 0;
  Child client = StartV2rayClient(dir, "vmess", sp, kVmessUser, "", &socks, mux);
  if (!sp || !socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, ours ? std::function<double()>(benchcpu::Self) : PeerCpu({server.pid()}));
}

void BM_V2rayToOurVmess(benchmark::State& state) { VmessPull(state, true, false); }
void BM_V2rayToV2ray(benchmark::State& state) { VmessPull(state, false, false); }

void BM_V2rayToOurVless(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  Ours ours;
  int sp = 0;
  auto l = OnFreePort(Listen::kTcp, &sp, [&](int port) {
    return listener::vless::Listener::New(
        ours.engine.Env(), ours.engine.lc,
        {.enable = true, .listen = Loopback(port), .users = {{"b", kUUID, ""}},
         .allow_insecure = true},
        ours.engine.tunnel, {});
  });
  TempDir dir;
  int socks = 0;
  Child client = StartV2rayClient(dir, "vless", sp, kVlessUser, "", &socks);
  if (!l || !socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, benchcpu::Self);
}

void BM_V2rayToV2rayVless(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  TempDir dir;
  int sp = 0;
  Child server = StartV2rayServer(dir, Listen::kTcp, "vless", kVlessClients, "", &sp);
  int socks = 0;
  Child client = StartV2rayClient(dir, "vless", sp, kVlessUser, "", &socks);
  if (!sp || !socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, PeerCpu({server.pid()}));
}

// The same pull inside v2ray's multiplexed session (its mux on): our server's multiplexer against
// v2ray's.
void BM_V2rayMuxToOurVmess(benchmark::State& state) { VmessPull(state, true, true); }
void BM_V2rayMuxToV2ray(benchmark::State& state) { VmessPull(state, false, true); }

// The KCP-carried servers move less per second: a smaller pull.
constexpr size_t kKcpBytes = size_t(64) << 20;
// mKCP on both ends with room to spare: capacities well above what loopback carries here.
const std::string kMkcpStream =
    R"({"network":"kcp","kcpSettings":{"uplinkCapacity":200,"downlinkCapacity":200,"header":{"type":"none"}}})";

void BM_V2rayMkcpToOurVmess(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin, kKcpBytes);
  Ours ours;
  int sp = 0;
  auto l = OnFreePort(Listen::kUdp, &sp, [&](int port) {
    listener::config::VmessServer cfg{
        .enable = true, .listen = Loopback(port), .users = {{"b", kUUID, 0}}};
    cfg.mkcp_config = {.enable = true, .uplink_capacity = 200, .downlink_capacity = 200};
    return listener::vmess::Listener::New(ours.engine.Env(), ours.engine.lc, cfg,
                                          ours.engine.tunnel, {});
  });
  TempDir dir;
  int socks = 0;
  Child client = StartV2rayClient(dir, "vmess", sp, kVmessUser, kMkcpStream, &socks);
  if (!l || !socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, benchcpu::Self, kKcpBytes);
}

void BM_V2rayMkcpToV2ray(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin, kKcpBytes);
  TempDir dir;
  int sp = 0;
  Child server = StartV2rayServer(dir, Listen::kUdp, "vmess", kVmessClients, kMkcpStream, &sp);
  if (!sp) return state.SkipWithError("setup failed");
  int socks = 0;
  Child client = StartV2rayClient(dir, "vmess", sp, kVmessUser, kMkcpStream, &socks);
  if (!socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, PeerCpu({server.pid()}), kKcpBytes);
}

// kcptun words of both ends: no cipher (the only one Debian's kcptun shares with ours), FEC 10/3,
// mode fast, no compression. Both servers get the same windows, 1024/1024 (Debian's server defaults
// to those, our settings to 128/512).
const std::vector<std::string> kKcptunFlags = {"--key", "bench", "--crypt", "none", "--mode",
                                               "fast", "--nocomp", "--quiet"};

// ss-local → kcptun-client → the server at kcp_port; the SOCKS5 port of ss-local (0: none).
int StartKcptunClientChain(int kcp_port, Child* kc, Child* local) {
  int kp = 0;
  *kc = StartPeer(
      [&](int p) {
        std::vector<std::string> argv = {"kcptun-client", "-l", Loopback(p), "-r",
                                         Loopback(kcp_port)};
        argv.insert(argv.end(), kKcptunFlags.begin(), kKcptunFlags.end());
        return Child(argv);
      },
      &kp);
  if (!kp) return 0;
  int lp = 0;
  *local = StartSsLocal(kp, &lp);
  return lp;
}

void BM_KcptunClientToOurSs(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin, kKcpBytes);
  Ours ours;
  int sp = 0;
  auto l = OnFreePort(Listen::kUdp, &sp, [&](int port) {
    listener::config::ShadowsocksServer cfg{
        .enable = true, .listen = Loopback(port), .password = "bench", .cipher = "aes-128-gcm"};
    cfg.kcp_tun = {.enable = true,
                   .config = {.key = "bench",
                              .crypt = "none",
                              .mode = "fast",
                              .snd_wnd = 1024,
                              .rcv_wnd = 1024,
                              .no_comp = true}};
    return listener::shadowsocks::Listener::New(ours.engine.Env(), ours.engine.lc, cfg,
                                                ours.engine.tunnel, {});
  });
  Child kc, local;
  const int socks = l ? StartKcptunClientChain(sp, &kc, &local) : 0;
  if (!socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, benchcpu::Self, kKcpBytes);
}

// The reference server side is two processes: kcptun-server in front of ss-server.
void BM_KcptunClientToKcptunServer(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin, kKcpBytes);
  int ssp = 0;
  Child ss = StartSsServer(&ssp);
  if (!ssp) return state.SkipWithError("setup failed");
  std::vector<int> ports;
  Child ks = StartPeer(
      {Listen::kUdp},
      [&](const std::vector<int>& p) {
        std::vector<std::string> argv = {"kcptun-server", "-l", Loopback(p[0]), "-t",
                                         Loopback(ssp)};
        argv.insert(argv.end(), kKcptunFlags.begin(), kKcptunFlags.end());
        for (const char* w : {"--sndwnd", "1024", "--rcvwnd", "1024"}) argv.push_back(w);
        return Child(argv);
      },
      &ports);
  if (ports.empty()) return state.SkipWithError("setup failed");
  Child kc, local;
  const int socks = StartKcptunClientChain(ports[0], &kc, &local);
  if (!socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, PeerCpu({ks.pid(), ss.pid()}), kKcpBytes);
}

BENCHMARK(BM_SsLocalToOurServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsLocalToSsServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToOurVmess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToV2ray)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToOurVless)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToV2rayVless)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayMuxToOurVmess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayMuxToV2ray)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayMkcpToOurVmess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayMkcpToV2ray)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcptunClientToOurSs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcptunClientToKcptunServer)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

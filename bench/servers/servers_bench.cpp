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

void BM_SsLocalToOurServer(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  Ours ours;
  listener::shadowsocks::ListenerPtr l;
  int sp = 0;
  for (int i = 0; i < 10 && !l; ++i) {
    sp = FreePort();
    auto s = listener::shadowsocks::Listener::New(
        ours.engine.Env(), ours.engine.lc,
        {.enable = true, .listen = "127.0.0.1:" + std::to_string(sp), .password = "bench",
         .cipher = "aes-128-gcm"},
        ours.engine.tunnel, {});
    if (s) l = *s;
  }
  int lp = 0;
  Child local = StartPeer(
      [&](int p) {
        return Child({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(sp), "-b", "127.0.0.1",
                      "-l", std::to_string(p), "-k", "bench", "-m", "aes-128-gcm"});
      },
      &lp);
  if (!l || !lp) return state.SkipWithError("setup failed");
  Measure(state, lp, origin, benchcpu::Self);
}

void BM_SsLocalToSsServer(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  int sp = 0;
  Child server = StartPeer(
      [&](int p) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "bench",
                      "-m", "aes-128-gcm"});
      },
      &sp);
  int lp = 0;
  Child local = StartPeer(
      [&](int p) {
        return Child({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(sp), "-b", "127.0.0.1",
                      "-l", std::to_string(p), "-k", "bench", "-m", "aes-128-gcm"});
      },
      &lp);
  if (!sp || !lp) return state.SkipWithError("setup failed");
  const int pid = server.pid();
  Measure(state, lp, origin, [pid] { return benchcpu::Process(pid); });
}

Child StartV2rayClient(const TempDir& dir, int server_port, int* socks) {
  return StartPeer(
      [&](int p) {
        WriteFile(dir / "client.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"socks"}],"outbounds":[{"protocol":"vmess","settings":)"
                      R"({"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(server_port) + R"(,"users":[{"id":")" + kUUID +
                      R"(","security":"aes-128-gcm"}]}]}}]})");
        return Child({"v2ray", "-config", dir / "client.json"});
      },
      socks);
}

void BM_V2rayToOurVmess(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  Ours ours;
  listener::vmess::ListenerPtr l;
  int sp = 0;
  for (int i = 0; i < 10 && !l; ++i) {
    sp = FreePort();
    auto s = listener::vmess::Listener::New(
        ours.engine.Env(), ours.engine.lc,
        {.enable = true, .listen = "127.0.0.1:" + std::to_string(sp), .users = {{"b", kUUID, 0}}},
        ours.engine.tunnel, {});
    if (s) l = *s;
  }
  TempDir dir;
  int socks = 0;
  Child client = StartV2rayClient(dir, sp, &socks);
  if (!l || !socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, benchcpu::Self);
}

void BM_V2rayToV2ray(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  TempDir dir;
  int sp = 0;
  Child server = StartPeer(
      [&](int p) {
        WriteFile(dir / "server.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUUID +
                      R"("}]}}],"outbounds":[{"protocol":"freedom"}]})");
        return Child({"v2ray", "-config", dir / "server.json"});
      },
      &sp);
  int socks = 0;
  Child client = StartV2rayClient(dir, sp, &socks);
  if (!sp || !socks) return state.SkipWithError("setup failed");
  const int pid = server.pid();
  Measure(state, socks, origin, [pid] { return benchcpu::Process(pid); });
}

Child StartV2rayVlessClient(const TempDir& dir, int server_port, int* socks) {
  return StartPeer(
      [&](int p) {
        WriteFile(dir / "client.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"socks"}],"outbounds":[{"protocol":"vless","settings":)"
                      R"({"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(server_port) + R"(,"users":[{"id":")" + kUUID +
                      R"(","encryption":"none"}]}]}}]})");
        return Child({"v2ray", "-config", dir / "client.json"});
      },
      socks);
}

void BM_V2rayToOurVless(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  Ours ours;
  listener::vless::ListenerPtr l;
  int sp = 0;
  for (int i = 0; i < 10 && !l; ++i) {
    sp = FreePort();
    auto s = listener::vless::Listener::New(
        ours.engine.Env(), ours.engine.lc,
        {.enable = true, .listen = "127.0.0.1:" + std::to_string(sp), .users = {{"b", kUUID, ""}},
         .allow_insecure = true},
        ours.engine.tunnel, {});
    if (s) l = *s;
  }
  TempDir dir;
  int socks = 0;
  Child client = StartV2rayVlessClient(dir, sp, &socks);
  if (!l || !socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, benchcpu::Self);
}

void BM_V2rayToV2rayVless(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  TempDir dir;
  int sp = 0;
  Child server = StartPeer(
      [&](int p) {
        WriteFile(dir / "server.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                      kUUID + R"("}]}}],"outbounds":[{"protocol":"freedom"}]})");
        return Child({"v2ray", "-config", dir / "server.json"});
      },
      &sp);
  int socks = 0;
  Child client = StartV2rayVlessClient(dir, sp, &socks);
  if (!sp || !socks) return state.SkipWithError("setup failed");
  const int pid = server.pid();
  Measure(state, socks, origin, [pid] { return benchcpu::Process(pid); });
}

// The KCP-carried servers move less per second: a smaller pull.
constexpr size_t kKcpBytes = size_t(64) << 20;
// mKCP on both ends with room to spare: capacities well above what loopback carries here.
constexpr const char* kMkcpSettings =
    R"({"uplinkCapacity":200,"downlinkCapacity":200,"header":{"type":"none"}})";

Child StartV2rayMkcpClient(const TempDir& dir, int server_port, int* socks) {
  return StartPeer(
      [&](int p) {
        WriteFile(dir / "client.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"socks"}],"outbounds":[{"protocol":"vmess","settings":)"
                      R"({"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(server_port) + R"(,"users":[{"id":")" + kUUID +
                      R"(","security":"aes-128-gcm"}]}]},"streamSettings":{"network":"kcp",)"
                      R"("kcpSettings":)" + kMkcpSettings + "}}]}");
        return Child({"v2ray", "-config", dir / "client.json"});
      },
      socks);
}

void BM_V2rayMkcpToOurVmess(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin, kKcpBytes);
  Ours ours;
  listener::vmess::ListenerPtr l;
  int sp = 0;
  for (int i = 0; i < 10 && !l; ++i) {
    sp = FreePort(Listen::kUdp);
    listener::config::VmessServer cfg{.enable = true,
                                      .listen = "127.0.0.1:" + std::to_string(sp),
                                      .users = {{"b", kUUID, 0}}};
    cfg.mkcp_config = {.enable = true, .uplink_capacity = 200, .downlink_capacity = 200};
    auto s = listener::vmess::Listener::New(ours.engine.Env(), ours.engine.lc, cfg,
                                            ours.engine.tunnel, {});
    if (s) l = *s;
  }
  TempDir dir;
  int socks = 0;
  Child client = StartV2rayMkcpClient(dir, sp, &socks);
  if (!l || !socks) return state.SkipWithError("setup failed");
  Measure(state, socks, origin, benchcpu::Self, kKcpBytes);
}

void BM_V2rayMkcpToV2ray(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin, kKcpBytes);
  TempDir dir;
  std::vector<int> ports;
  Child server = StartPeer(
      {Listen::kUdp},
      [&](const std::vector<int>& p) {
        WriteFile(dir / "server.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p[0]) +
                      R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUUID +
                      R"("}]},"streamSettings":{"network":"kcp","kcpSettings":)" +
                      kMkcpSettings + R"(}}],"outbounds":[{"protocol":"freedom"}]})");
        return Child({"v2ray", "-config", dir / "server.json"});
      },
      &ports);
  if (ports.empty()) return state.SkipWithError("setup failed");
  int socks = 0;
  Child client = StartV2rayMkcpClient(dir, ports[0], &socks);
  if (!socks) return state.SkipWithError("setup failed");
  const int pid = server.pid();
  Measure(state, socks, origin, [pid] { return benchcpu::Process(pid); }, kKcpBytes);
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
        std::vector<std::string> argv = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(p),
                                         "-r", "127.0.0.1:" + std::to_string(kcp_port)};
        argv.insert(argv.end(), kKcptunFlags.begin(), kKcptunFlags.end());
        return Child(argv);
      },
      &kp);
  if (!kp) return 0;
  int lp = 0;
  *local = StartPeer(
      [&](int p) {
        return Child({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(kp), "-b", "127.0.0.1",
                      "-l", std::to_string(p), "-k", "bench", "-m", "aes-128-gcm"});
      },
      &lp);
  return lp;
}

void BM_KcptunClientToOurSs(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin, kKcpBytes);
  Ours ours;
  listener::shadowsocks::ListenerPtr l;
  int sp = 0;
  for (int i = 0; i < 10 && !l; ++i) {
    sp = FreePort(Listen::kUdp);
    listener::config::ShadowsocksServer cfg{.enable = true,
                                            .listen = "127.0.0.1:" + std::to_string(sp),
                                            .password = "bench",
                                            .cipher = "aes-128-gcm"};
    cfg.kcp_tun = {.enable = true,
                   .config = {.key = "bench",
                              .crypt = "none",
                              .mode = "fast",
                              .snd_wnd = 1024,
                              .rcv_wnd = 1024,
                              .no_comp = true}};
    auto s = listener::shadowsocks::Listener::New(ours.engine.Env(), ours.engine.lc, cfg,
                                                  ours.engine.tunnel, {});
    if (s) l = *s;
  }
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
  Child ss = StartPeer(
      [&](int p) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "bench",
                      "-m", "aes-128-gcm"});
      },
      &ssp);
  if (!ssp) return state.SkipWithError("setup failed");
  std::vector<int> ports;
  Child ks = StartPeer(
      {Listen::kUdp},
      [&](const std::vector<int>& p) {
        std::vector<std::string> argv = {"kcptun-server", "-l",
                                         "127.0.0.1:" + std::to_string(p[0]), "-t",
                                         "127.0.0.1:" + std::to_string(ssp)};
        argv.insert(argv.end(), kKcptunFlags.begin(), kKcptunFlags.end());
        for (const char* w : {"--sndwnd", "1024", "--rcvwnd", "1024"}) argv.push_back(w);
        return Child(argv);
      },
      &ports);
  if (ports.empty()) return state.SkipWithError("setup failed");
  Child kc, local;
  const int socks = StartKcptunClientChain(ports[0], &kc, &local);
  if (!socks) return state.SkipWithError("setup failed");
  const int kpid = ks.pid(), spid = ss.pid();
  Measure(state, socks, origin, [kpid, spid] { return benchcpu::Process(kpid) + benchcpu::Process(spid); },
          kKcpBytes);
}

BENCHMARK(BM_SsLocalToOurServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsLocalToSsServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToOurVmess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToV2ray)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToOurVless)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayToV2rayVless)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayMkcpToOurVmess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayMkcpToV2ray)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcptunClientToOurSs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcptunClientToKcptunServer)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

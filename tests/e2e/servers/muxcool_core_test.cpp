// The VMess-family multiplexer on the VMess and VLESS servers inside the real core. v2ray as the
// client with its mux switched on: many streams and a UDP flow share one carrier, bytes checked
// both ways. Our own outbounds with XUDP: datagrams to several destinations over one
// multiplexed stream come back from the right sources.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/socks_udp_echo.h"

namespace velora::e2e::servers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUUID = "0c9b8a7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d";

int EstablishedTo(int port) {
  const auto out = ShellOutput("ss -Htn state established '( dport = :" + std::to_string(port) +
                               " )' | wc -l");
  return std::atoi(out.c_str());
}

std::string Listeners(int vm, int vl) {
  return "listeners:\n"
         "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vm) +
         ", users: [{username: eve, uuid: " + kUUID + "}]}\n"
         "  - {name: vl-in, type: vless, listen: 127.0.0.1, port: " + std::to_string(vl) +
         ", allow-insecure: true, users: [{username: val, uuid: " + kUUID + "}]}\n";
}

// A v2ray client whose SOCKS5 port (UDP on) goes through one outbound of protocol with its mux on.
Child StartV2rayMuxClient(const TempDir& dir, const std::string& protocol, int server_port,
                          int* socks) {
  const std::string user = protocol == "vmess"
                               ? std::string(R"({"id":")") + kUUID + R"(","security":"aes-128-gcm"})"
                               : std::string(R"({"id":")") + kUUID + R"(","encryption":"none"})";
  return StartPeer(
      [&](int p) {
        WriteFile(dir / "client.json",
                  R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                      std::to_string(p) +
                      R"(,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"}}],)"
                      R"("outbounds":[{"protocol":")" + protocol +
                      R"(","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(server_port) + R"(,"users":[)" + user +
                      R"(]}]},"mux":{"enabled":true,"concurrency":32}}]})");
        return Child({"v2ray", "-config", dir / "client.json"}, dir / "client.log");
      },
      socks);
}

// Pushes bytes through a SOCKS5 CONNECT to the echo at echo_port and reads them back in step;
// true when every byte came back in order.
bool EchoThrough(int socks, int echo_port, size_t bytes, uint8_t seed) {
  listen::Client c(socks);
  if (!SocksConnect(c, echo_port)) return false;
  std::string chunk(32 * 1024, '\0');
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((sent + i) * 31 + seed);
    if (!c.Send(chunk)) return false;
    if (c.ReadUntil("", chunk.size()) != chunk) return false;
  }
  return true;
}

TEST(CoreMuxCool, V2rayMuxClientsShareOneCarrierOnVmessAndVless) {
  for (const char* p : {"v2ray", "socat", "python3", "ss"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  const int vm = FreePort(), vl = FreePort();
  WriteFile(home / "config.yaml", "log-level: info\nmode: rule\n" + Listeners(vm, vl) +
                                      "rules:\n  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  int echo_port = 0;
  Child echo = StartPeer(
      [](int p) {
        return Child({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,fork,reuseaddr",
                      "PIPE"});
      },
      &echo_port);
  ASSERT_GT(echo_port, 0);

  for (const auto& [protocol, port, hop] :
       {std::tuple{"vmess", vm, "Vmess vm-in eve"}, std::tuple{"vless", vl, "Vless vl-in val"}}) {
    SCOPED_TRACE(protocol);
    TempDir dir;
    int socks = 0;
    Child client = StartV2rayMuxClient(dir, protocol, port, &socks);
    ASSERT_GT(socks, 0) << "v2ray did not start";

    // Eight streams at once, 2 MiB each way, every byte checked.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (EchoThrough(socks, echo_port, 2 << 20, uint8_t(i))) ++good;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8) << listen::ReadFile(dir / "client.log");
    EXPECT_EQ(EstablishedTo(port), 1) << "the streams did not share one carrier";

    // A UDP flow rides the same carrier, small and large datagrams (v2ray itself carries none
    // above its 2 KiB buffers, with or without its mux).
    EXPECT_EQ(SocksUdpEchoSizes(socks, "64,1400,2000"), "ok 64\nok 1400\nok 2000\n");
    EXPECT_EQ(EstablishedTo(port), 1);

    // The core reports the sub-connections with the server's inbound name and user.
    ASSERT_TRUE(d.WaitEvents("request", 1, 20s));
    EXPECT_EQ(RequestHops(d).count(hop), 1u) << hop;
  }
  d.Invoke("shutdown");
}

TEST(CoreMuxCool, OurXudpClientsGetEveryDatagramBackFromItsSource) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  for (const char* out : {"VM", "VL"}) {
    SCOPED_TRACE(out);
    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp), vm = FreePort(), vl = FreePort();
    WriteFile(home / "config.yaml",
              "log-level: info\nmode: rule\nmixed-port: " + std::to_string(mixed) + "\n" +
                  Listeners(vm, vl) +
                  "proxies:\n"
                  "  - {name: VM, type: vmess, server: 127.0.0.1, port: " + std::to_string(vm) +
                  ", uuid: " + kUUID + ", alterId: 0, cipher: aes-128-gcm, udp: true, xudp: true}\n"
                  "  - {name: VL, type: vless, server: 127.0.0.1, port: " + std::to_string(vl) +
                  ", uuid: " + kUUID + ", udp: true, xudp: true}\n"
                  "rules:\n  - IN-NAME,vm-in,DIRECT\n  - IN-NAME,vl-in,DIRECT\n  - MATCH," +
                  out + "\n");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    EXPECT_EQ(SocksUdpEchoSizes(mixed, "1,1400,8000"), "ok 1\nok 1400\nok 8000\n");
    ASSERT_TRUE(d.WaitEvents("request", 1, 20s));
    EXPECT_EQ(RequestHops(d).count(std::string(out) == "VM" ? "Vmess vm-in eve" : "Vless vl-in val"),
              1u);
    d.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e::servers

// The server inbounds inside the real core: a profile whose `listeners` hold a Shadowsocks, a
// VMess, a VLESS and a Trojan server and whose `ss-config` runs the fixed Shadowsocks server; clients that
// are not ours (ss-local, v2ray, trojan) reach an origin through each of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/trojan/trojan_testing.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kUUID = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

std::string Curl(int socks, int origin) {
  return Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(socks) +
               " http://127.0.0.1:" + std::to_string(origin) + "/ok 2>&1")
      .out;
}

TEST(CoreServers, ProfileListenersServeClientsThatAreNotOurs) {
  for (const char* p : {"ss-local", "v2ray", "trojan", "curl", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TrojanServer certs;  // its directory and the test's certificates
  ASSERT_TRUE(MakeCerts(certs.dir));
  TempDir home;
  std::filesystem::copy_file(certs.dir / "leaf.chain.pem", home / "leaf.chain.pem");
  std::filesystem::copy_file(certs.dir / "leaf.key", home / "leaf.key");
  const int ss = FreePort(Listen::kTcpAndUdp), vm = FreePort(), tj = FreePort(), vl = FreePort(),
            fixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "log-level: info\n"
            "mode: rule\n"
            "ss-config: ss://aes-128-gcm:fixed-secret@127.0.0.1:" + std::to_string(fixed) + "\n"
            "listeners:\n"
            "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(ss) +
            ", cipher: chacha20-ietf-poly1305, password: named-secret}\n"
            "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vm) +
            ", users: [{username: eve, uuid: " + kUUID + "}]}\n"
            "  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: " + std::to_string(tj) +
            ", certificate: leaf.chain.pem, private-key: leaf.key, users: [{username: tom, "
            "password: " + kTrojanPassword + "}]}\n"
            "  - {name: vl-in, type: vless, listen: 127.0.0.1, port: " + std::to_string(vl) +
            ", allow-insecure: true, users: [{username: val, uuid: " + kUUID + "}]}\n"
            "rules:\n"
            "  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);

  int local = 0;
  Child ss_named = StartPeer(
      [&](int p) {
        return Child({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss), "-b", "127.0.0.1",
                      "-l", std::to_string(p), "-k", "named-secret", "-m",
                      "chacha20-ietf-poly1305"});
      },
      &local);
  ASSERT_GT(local, 0);
  EXPECT_EQ(Curl(local, origin.Port()), "hello") << "named shadowsocks listener";

  int local_fixed = 0;
  Child ss_fixed = StartPeer(
      [&](int p) {
        return Child({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(fixed), "-b",
                      "127.0.0.1", "-l", std::to_string(p), "-k", "fixed-secret", "-m",
                      "aes-128-gcm"});
      },
      &local_fixed);
  ASSERT_GT(local_fixed, 0);
  EXPECT_EQ(Curl(local_fixed, origin.Port()), "hello") << "ss-config server";

  TempDir v2dir;
  int v2socks = 0;
  Child v2 = StartPeer(
      [&](int p) {
        WriteFile(v2dir / "client.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"socks"}],"outbounds":[{"protocol":"vmess","settings":)"
                      R"({"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(vm) + R"(,"users":[{"id":")" + kUUID + R"("}]}]}}]})");
        return Child({"v2ray", "-config", v2dir / "client.json"});
      },
      &v2socks);
  ASSERT_GT(v2socks, 0);
  EXPECT_EQ(Curl(v2socks, origin.Port()), "hello") << "named vmess listener";

  TempDir vldir;
  int vlsocks = 0;
  Child vlc = StartPeer(
      [&](int p) {
        WriteFile(vldir / "client.json",
                  R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                      R"(,"protocol":"socks"}],"outbounds":[{"protocol":"vless","settings":)"
                      R"({"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(vl) +
                      R"(,"users":[{"id":")" + kUUID + R"(","encryption":"none"}]}]}}]})");
        return Child({"v2ray", "-config", vldir / "client.json"});
      },
      &vlsocks);
  ASSERT_GT(vlsocks, 0);
  EXPECT_EQ(Curl(vlsocks, origin.Port()), "hello") << "named vless listener";

  certs.port = tj;
  int tjsocks = 0;
  Child tjc = StartTrojanClient(certs, &tjsocks);
  ASSERT_GT(tjsocks, 0);
  EXPECT_EQ(Curl(tjsocks, origin.Port()), "hello") << "named trojan listener";

  // The connections as the core reports them: each server's inbound name and user.
  ASSERT_TRUE(d.WaitEvents("request", 5, 20s));
  const std::set<std::string> seen = RequestHops(d);
  for (const char* want : {"ShadowSocks ss-in ", "ShadowSocks DEFAULT-SHADOWSOCKS ",
                           "Vmess vm-in eve", "Trojan tj-in tom", "Vless vl-in val"}) {
    EXPECT_EQ(seen.count(want), 1u) << want;
  }
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers

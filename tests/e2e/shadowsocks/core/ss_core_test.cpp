// The running core relays bulk traffic both ways through its ss outbound: a profile whose only
// proxy is an ss outbound to ss-server, for each AEAD method; a body of a few MiB goes up to an
// origin that sends it back, through the core's mixed port (SOCKS5), and must come back whole.
#include <gtest/gtest.h>

#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

TEST(ShadowsocksCore, BulkBothWaysThroughSsServer) {
  for (const char* p : {"ss-server", "curl", "python3", "cmp"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir work;
  // Not a multiple of any chunk or buffer size, and not compressible into a short pattern.
  ASSERT_EQ(Sh("head -c 3145733 /dev/urandom > " + (work / "up.bin")), 0);
  int origin_port = 0;
  Child origin = StartPostEcho(work.path, &origin_port);
  ASSERT_GT(origin.pid(), 0);
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    int ss_port = 0;
    Child ss = StartPeer(
        [&](int p) {
          return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k",
                        "core-secret", "-m", method});
        },
        &ss_port);
    ASSERT_GT(ss.pid(), 0);
    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml",
              "mixed-port: " + std::to_string(mixed) +
                  "\nmode: rule\nproxies:\n"
                  "  - {name: S, type: ss, server: 127.0.0.1, port: " +
                  std::to_string(ss_port) + ", cipher: " + method +
                  ", password: core-secret}\nrules: ['MATCH,S']\n");
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string(), true), "");
    const std::string down = work / (std::string(method) + ".bin");
    // Through the mixed port's SOCKS5 side: the relay itself carries the body both ways.
    const int rc = Sh("curl -s -m 60 --socks5 127.0.0.1:" + std::to_string(mixed) +
                      " --data-binary @" + (work / "up.bin") +
                      " -H 'Content-Type: application/octet-stream' -o " + down +
                      " http://127.0.0.1:" + std::to_string(origin_port) + "/echo");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Sh("cmp -s " + (work / "up.bin") + " " + down), 0)
        << "the body differs after the round trip through the core's ss outbound";
  }
}

}  // namespace
}  // namespace velora::e2e

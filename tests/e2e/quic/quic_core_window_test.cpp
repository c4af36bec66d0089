// A Hysteria2 download through the running core over a path with 500 ms of delay each way (a UDP
// relay in front of the core's listener): the proxy's stream window starting at 1 MiB (growing to
// 16 MiB), or at the 8 MiB default, the listener sending with its own 8 MiB limit. A sender that
// keeps no more than 1 MiB a stream in flight, or a window that stays at 1 MiB, moves at most
// 1 MiB per 1 s round trip (0.5 MiB/s measured); the download must move 1.5 MiB/s, byte-exact.
// The round trip is long so that the fault stays visible on a loaded machine, where the download
// is bound by the CPU at 2.4-5 MiB/s: a shorter trip's bound would hardly be told from that.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

TEST(QuicCoreWindows, ADownloadOverALongPathIsNotHeldToOneMebibytePerRoundTrip) {
  for (const char* p : {"curl", "python3", "openssl", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  struct Case {
    const char* name;
    std::string proxy_windows;
  } cases[] = {
      {"window from 1 MiB to 16 MiB",
       ", initial-stream-receive-window: 1048576, max-stream-receive-window: 16777216"
       ", initial-connection-receive-window: 2097152, max-connection-receive-window: 33554432"},
      {"default windows", ""},
  };
  TempDir web;
  std::mt19937_64 rng(20261230);
  std::string blob(48 << 20, '\0');
  for (auto& ch : blob) ch = static_cast<char>(rng());
  WriteFile(web / "blob.bin", blob);
  const std::string want = Sha256Hex(blob);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ASSERT_TRUE(MakeCerts(home));
    const int mixed = FreePort(Listen::kTcpAndUdp), in = FreePort(Listen::kTcpAndUdp);
    LossyRelay::Impairment path;
    path.delay = std::chrono::milliseconds(500);
    LossyRelay relay(in, path, path);
    WriteFile(home / "config.yaml",
              "mixed-port: " + std::to_string(mixed) +
                  "\nmode: rule\nlog-level: warning\nlisteners:\n"
                  "  - {name: q-in, type: hysteria2, listen: 127.0.0.1, port: " +
                  std::to_string(in) +
                  ", certificate: leaf.chain.pem, private-key: leaf.key, users: {u: pw}}\n"
                  "proxies:\n  - {name: Q, type: hysteria2, server: 127.0.0.1, port: " +
                  std::to_string(relay.Port()) + ", sni: localhost, skip-cert-verify: true, " +
                  "password: pw" + c.proxy_windows +
                  "}\nrules: ['IN-NAME,q-in,DIRECT', 'MATCH,Q']\n");
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string()), "");
    const std::string via = "curl -s -m 90 -x http://127.0.0.1:" + std::to_string(mixed) +
                            " http://127.0.0.1:" + std::to_string(web_port);
    // A first request sets the connection up (and its round trips) outside the timing.
    EXPECT_EQ(ShellOutput(via + "/"), ShellOutput("curl -s http://127.0.0.1:" +
                                                  std::to_string(web_port) + "/"));
    const auto start = std::chrono::steady_clock::now();
    const std::string got = ShellTrimmed(via + "/blob.bin | sha256sum | cut -c1-64");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got, want);
    const double mib_per_s = static_cast<double>(blob.size()) / (1 << 20) / seconds;
    std::cout << c.name << ": " << blob.size() / (1 << 20) << " MiB in " << seconds << " s, "
              << mib_per_s << " MiB/s\n";
    RecordProperty(std::string(c.name) + " MiB/s", std::to_string(mib_per_s));
    EXPECT_GE(mib_per_s, 1.5) << "held to about 1 MiB per round trip";
  }
}

}  // namespace
}  // namespace velora::e2e

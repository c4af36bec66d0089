// An upload through the shadowquic outbound and the core's own shadowquic listener over a path
// with 800 ms of round trip (a relay in front of the listener delays each datagram 400 ms each
// way). The listener's receive windows start at 1,572,864 bytes per stream and grow up to
// 15,728,640 as the upload keeps up; held at the first size, one stream could never carry more
// than that much per round trip (2.0 MB/s here). The path is long so that this cap lies well
// below what a busy machine still carries: at 100 ms (a cap of 15.7 MB/s) a loaded run carried
// 10.6 MB/s, and at 400 ms (3.9 MB/s) one carried 3.6 MB/s, and read as held.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"
#include "tests/e2e/window_upload.h"

namespace velora::e2e {
namespace {

TEST(ShadowQuicCoreWindows, UploadOverALongPathOutrunsTheFirstStreamWindow) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  constexpr int kDelayMs = 400;  // each way
  TempDir web, home;
  constexpr size_t kUpload = 64u << 20;
  auto xfer = StartTransferWeb(web, home, 1000, kUpload);
  ASSERT_GT(xfer.http.pid(), 0);
  const int mixed = FreePort(Listen::kTcpAndUdp), sq = FreePort(Listen::kTcpAndUdp),
            sink = FreePort(Listen::kTcpAndUdp);
  LossyRelay::Impairment each_way;
  each_way.delay = std::chrono::milliseconds(kDelayMs);
  LossyRelay path(sq, each_way, each_way);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: sq-in, type: shadowquic, listen: 127.0.0.1, port: " + std::to_string(sq) +
                ", users: [{username: bob, password: pw-bob}], jls-upstream: {addr: '127.0.0.1:" +
                std::to_string(sink) + "'}}\n"
                "proxies:\n"
                "  - {name: S, type: shadowquic, server: 127.0.0.1, port: " + std::to_string(path.Port()) +
                ", username: bob, password: pw-bob, sni: www.example.org}\n"
                "rules: ['IN-NAME,sq-in,DIRECT', 'IN-TYPE,INNER,DIRECT', 'MATCH,S']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  ExpectUploadOutrunsFirstWindow(mixed, xfer, home, kDelayMs, "shadowquic");
}

}  // namespace
}  // namespace velora::e2e

// An upload through the tuic outbound and the core's own tuic listener over a path with 800 ms of
// round trip (a relay in front of the listener delays each datagram 400 ms each way). The
// listener's receive windows start at 1,572,864 bytes per stream and grow up to 15,728,640 as
// the upload keeps up; held at the first size, one stream could never carry more than that much
// per round trip (2.0 MB/s here), which lies well below what a busy machine still carries.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"
#include "tests/e2e/window_upload.h"

namespace velora::e2e {
namespace {

TEST(TuicCoreWindows, UploadOverALongPathOutrunsTheFirstStreamWindow) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  constexpr int kDelayMs = 400;  // each way
  constexpr const char* kUser = "6e2d3c4b-5f70-4b8c-9d0e-1f2a3b4c5d6e";
  TempDir web, home;
  constexpr size_t kUpload = 64u << 20;
  auto xfer = StartTransferWeb(web, home, 1000, kUpload);
  ASSERT_GT(xfer.http.pid(), 0);
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
  const int mixed = FreePort(Listen::kTcpAndUdp), tuic = FreePort(Listen::kTcpAndUdp);
  LossyRelay::Impairment each_way;
  each_way.delay = std::chrono::milliseconds(kDelayMs);
  LossyRelay path(tuic, each_way, each_way);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: tu-in, type: tuic, listen: 127.0.0.1, port: " + std::to_string(tuic) +
                ", certificate: cert.pem, private-key: key.pem, users: {" + kUser + ": pw}}\n"
                "proxies:\n"
                "  - {name: T, type: tuic, server: 127.0.0.1, port: " + std::to_string(path.Port()) +
                ", uuid: " + kUser + ", password: pw, sni: localhost, skip-cert-verify: true, "
                "congestion-controller: bbr}\n"
                "rules: ['IN-NAME,tu-in,DIRECT', 'MATCH,T']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  ExpectUploadOutrunsFirstWindow(mixed, xfer, home, kDelayMs, "tuic");
  core.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e

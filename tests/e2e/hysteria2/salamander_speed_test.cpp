// Salamander's cost in the running core: one core with two hysteria2 listeners, one plain and one
// behind Salamander, and a hysteria2 proxy to each; downloads from a source that writes as fast as
// it is read go through the core's mixed port over each path in turn. Salamander itself costs
// a fraction of a nanosecond per byte, so the obfuscated path must stay within a small factor of
// the plain one (it runs at 0.6-1.5 of it here, with the spread of a shared machine); a QUIC
// endpoint that sends and reads one datagram per call behind the obfuscation runs at about a
// sixth.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/load/load_e2e.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

// Reads `total` bytes through the mixed port from the source at 127.0.0.1:source: the rate in
// bytes per second, 0 when the connection failed before the end.
double Download(int mixed, int source, size_t total) {
  const int fd = load::SocksDial(mixed, source);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  const auto t0 = orvane::clock::System()->Now();
  while (got < total) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double secs = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
  ::close(fd);
  return got >= total && secs > 0 ? static_cast<double>(got) / secs : 0;
}

TEST(Hysteria2CoreSalamander, DownloadKeepsUpWithThePlainPath) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  load::FastSource plain_source, obfs_source;
  const int mixed = FreePort(Listen::kTcpAndUdp);
  const int plain = FreePort(Listen::kTcpAndUdp), obfs = FreePort(Listen::kTcpAndUdp);
  const std::string tls = ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw}";
  const std::string out = ", password: pw, sni: localhost, skip-cert-verify: true";
  const std::string salamander = ", obfs: salamander, obfs-password: ob-secret";
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: warning\nipv6: false\n"
                "listeners:\n"
                "  - {name: hy-plain, type: hysteria2, listen: 127.0.0.1, port: " +
                std::to_string(plain) + tls + "}\n" +
                "  - {name: hy-obfs, type: hysteria2, listen: 127.0.0.1, port: " +
                std::to_string(obfs) + tls + salamander + "}\n" +
                "proxies:\n"
                "  - {name: HP, type: hysteria2, server: 127.0.0.1, port: " +
                std::to_string(plain) + out + "}\n" +
                "  - {name: HS, type: hysteria2, server: 127.0.0.1, port: " +
                std::to_string(obfs) + out + salamander + "}\n" +
                "rules: ['IN-NAME,hy-plain,DIRECT', 'IN-NAME,hy-obfs,DIRECT', "
                "'IN-TYPE,INNER,DIRECT', 'DST-PORT," +
                std::to_string(plain_source.Port()) + ",HP', 'DST-PORT," +
                std::to_string(obfs_source.Port()) + ",HS', 'MATCH,REJECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  // Each path's QUIC connection and authentication first, then the downloads in turn; the best
  // of four each, so that a moment of load on a shared machine counts against neither alone.
  constexpr size_t kTotal = 96u << 20;
  ASSERT_GT(Download(mixed, plain_source.Port(), 1 << 20), 0);
  ASSERT_GT(Download(mixed, obfs_source.Port(), 1 << 20), 0);
  double plain_rate = 0, obfs_rate = 0;
  for (int i = 0; i < 4; ++i) {
    plain_rate = std::max(plain_rate, Download(mixed, plain_source.Port(), kTotal));
    obfs_rate = std::max(obfs_rate, Download(mixed, obfs_source.Port(), kTotal));
  }
  std::cerr << "plain " << plain_rate / 1e6 << " MB/s, salamander " << obfs_rate / 1e6
            << " MB/s\n";
  ASSERT_GT(plain_rate, 0);
  ASSERT_GT(obfs_rate, 0);
  EXPECT_GT(obfs_rate, plain_rate / 3) << "Salamander runs at " << obfs_rate / plain_rate
                                       << " of the plain path";
  core.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e

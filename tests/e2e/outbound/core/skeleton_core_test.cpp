// The outbound skeleton through the running core: a profile whose proxy's settings cannot work is
// refused with the skeleton's text ("proxy <index>: " before it); a `dialer-proxy` that names no
// proxy is refused by the profile's reader already, before any proxy is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

// A profile with one proxy (the entry after its name and address) and the given rule.
std::string Profile(int mixed, int dead, const std::string& proxy) {
  std::string cfg = "mixed-port: " + std::to_string(mixed);
  cfg += "\nmode: rule\nlog-level: debug\nproxies:\n  - {name: P, server: 127.0.0.1, port: ";
  cfg += std::to_string(dead) + ", " + proxy + "}\nrules: ['MATCH,P']\n";
  return cfg;
}

TEST(OutboundSkeletonCore, SettingsThatCannotWorkRefuseTheProfile) {
  struct Row {
    std::string proxy, want;
  };
  const std::vector<Row> rows = {
      {"type: trojan, password: pw, shadow-tls-opts: {password: st}, reality-opts: {public-key: "
       "'SOpLuYA8Hu5Wcbbu0RZ5I8OtgCu7w2ZzmsuVWtVf2WE'}",
       "proxy 0: security modes are mutually exclusive: ShadowTLS, REALITY"},
      // (A `jls-opts` without a username key at all is refused by the decoder first.)
      {"type: vless, uuid: 7a1e3c5d-2b4f-4a6e-8c0d-1f2e3a4b5c6d, tls: true, "
       "jls-opts: {username: '', password: p}",
       "proxy 0: jls: username is required"},
      {"type: socks5, dialer-proxy: nowhere", "proxy [P] dialer-proxy [nowhere] not found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    TempDir home;
    WriteFile(home / "config.yaml", Profile(FreePort(Listen::kTcpAndUdp), FreePort(), r.proxy));
    testing::CoreDriver core;
    const std::string started = core.StartHome(home.path.string());
    EXPECT_EQ(started.find("setupConfig: "), 0u) << started;
    EXPECT_NE(started.find("\"" + r.want + "\""), std::string::npos) << started;
    core.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e

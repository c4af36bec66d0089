// The running core uses the tuic outbound: a profile whose only proxy is a tuic proxy (either
// version, datagrams) pointing at our TUIC server on loopback, run by this test behind the lossy
// relay at 5 % loss each way; a page fetched through the core's mixed port arrives whole.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tuic/tuic_server_testing.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;

class TuicCore : public ::testing::TestWithParam<const char*> {};

TEST_P(TuicCore, DownloadThroughTheCoreOverTuicAtFivePercentLoss) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TuicTestServer server;
  LossyRelay::Impairment imp;
  imp.loss = 0.05;
  imp.seed = 41;
  LossyRelay::Impairment down = imp;
  down.seed = 42;
  LossyRelay relay(server.Port(), imp, down);
  TempDir web, home;
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) {
        return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1",
                      "--directory", web.path.string()});
      },
      &web_port);
  ASSERT_GT(http.pid(), 0);

  const int mixed = FreePort();
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nproxies:\n"
                "  - {name: T, type: tuic, server: 127.0.0.1, port: " +
                std::to_string(relay.Port()) + ", " + GetParam() +
                ", skip-cert-verify: true, udp-relay-mode: native}\n"
                "rules: ['MATCH,T']\n");
  testing::CoreDriver core;
  auto ok = [&](const std::string& method, const std::optional<json::value>& args = {}) {
    auto a = core.Invoke(method, args);
    EXPECT_TRUE(a.contains("result")) << method << ": " << json::serialize(a);
    return a.contains("result") ? a.at("result") : json::value();
  };
  EXPECT_EQ(ok("startLog"), json::value(true));
  EXPECT_EQ(ok("initBrannoc", json::object{{"home-dir", home.path.string()}}), json::value(true));
  json::value setup = ok("setupConfig", json::object{});
  ASSERT_TRUE(setup.is_string() && setup.as_string().empty()) << json::serialize(setup);
  EXPECT_EQ(ok("startListener"), json::value(true));

  const std::string got =
      ShellOutput("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) +
                  " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the core's tuic hop";
  EXPECT_GT(relay.Lost(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, TuicCore,
                         ::testing::Values("token: token",
                                           "uuid: 00000000-0000-0000-0000-000000000001, "
                                           "password: password"));

}  // namespace
}  // namespace velora::e2e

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
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);

  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nproxies:\n"
                "  - {name: T, type: tuic, server: 127.0.0.1, port: " +
                std::to_string(relay.Port()) + ", " + GetParam() +
                ", skip-cert-verify: true, udp-relay-mode: native}\n"
                "rules: ['MATCH,T']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");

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

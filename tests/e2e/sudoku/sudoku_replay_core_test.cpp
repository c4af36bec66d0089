// Hello replay inside the real core: a genuine sudoku handshake to listener A (captured on the
// way by a tap) is presented again, byte for byte, to listener B of the same profile and, after a
// settings change has rebuilt A, to A itself. Both refuse it: the replayed bytes go to the
// fallback, which receives exactly what the stranger sent.
#include <gtest/gtest.h>

#include "tests/driver/core_driver.h"
#include "tests/e2e/hostile/hostile_e2e.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::sudoku {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

TEST(CoreSudoku, AHelloAcceptedOnceIsRefusedOnEveryListenerAndAfterARebuild) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  orvane::runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  hostile::ByteSink fallback;
  const int mixed = FreePort(), a = FreePort(), b = FreePort();
  hostile::Tap tap(a);
  const std::string key = "e2e-replay-key";
  auto profile = [&](int timeout_a) {
    const std::string fb = ", fallback: '127.0.0.1:" + std::to_string(fallback.Port()) + "'}\n";
    return "log-level: debug\n"
           "mode: rule\n"
           "mixed-port: " + std::to_string(mixed) + "\n"
           "listeners:\n"
           "  - {name: sd-a, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(a) +
           ", key: " + key + ", handshake-timeout: " + std::to_string(timeout_a) + fb +
           "  - {name: sd-b, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(b) +
           ", key: " + key + ", handshake-timeout: 2" + fb +
           "proxies:\n"
           "  - {name: via-tap, type: sudoku, server: 127.0.0.1, port: " + std::to_string(tap.Port()) +
           ", key: " + key + "}\n"
           "rules:\n"
           "  - IN-NAME,sd-a,DIRECT\n"
           "  - IN-NAME,sd-b,DIRECT\n"
           "  - DST-PORT," + std::to_string(fallback.Port()) + ",DIRECT\n"
           "  - MATCH,via-tap\n";
  };
  WriteFile(home / "config.yaml", profile(2));
  testing::CoreDriver d;
  auto init = d.Invoke("initBrannoc", json::object{{"home-dir", home.path.string()}});
  ASSERT_EQ(init.at("result"), json::value(true)) << json::serialize(init);
  auto setup = d.Invoke("setupConfig", json::object{});
  ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
  ASSERT_EQ(d.Invoke("startListener").at("result"), json::value(true));

  auto got = Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) +
                   " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok -D - 2>&1")
                 .out;
  ASSERT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
  auto captured = tap.Captured();
  ASSERT_EQ(captured.size(), 1u);
  const hostile::Bytes hello = captured[0];
  ASSERT_GT(hello.size(), 100u);

  // Replays the capture to port and waits for the fallback to hold exactly it.
  auto replay_reaches_fallback = [&](int port) {
    const size_t before = fallback.Done().size();
    hostile::RawConn c(port);
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Send(hello));
    c.ShutdownWrite();
    hostile::Bytes answer;
    c.ReadUntilClosed(15s, &answer);
    for (auto end = hostile::Clock::now() + 10s; hostile::Clock::now() < end;) {
      auto done = fallback.Done();
      if (done.size() > before) return done.back() == hello;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(replay_reaches_fallback(b)) << "listener B accepted a hello that A had accepted";

  // A new handshake time-out rebuilds A on the same port.
  WriteFile(home / "config.yaml", profile(3));
  setup = d.Invoke("setupConfig", json::object{});
  ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
  EXPECT_TRUE(replay_reaches_fallback(a)) << "the rebuilt listener A accepted its old hello";
  // A fresh genuine handshake still goes through the rebuilt listener.
  got = Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
              std::to_string(origin.Port()) + "/ok -D - 2>&1")
            .out;
  EXPECT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::sudoku

// The less common Shadowsocks methods inside the real core: for each, the profile holds our
// Shadowsocks server listener with that method, a mixed port, and an ss outbound to the server
// that the mixed port's traffic takes. A fetch through every mixed port reaches the origin, and a
// datagram through every one comes back from a UDP echo, so both the stream and the packet form
// of each cipher run in the real engine at both ends.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

struct MethodCase {
  const char* method;
  const char* password;  // 2022 methods: the base64 key of the method's size
};
constexpr MethodCase kMethods[] = {
    {"aegis-128l", "aegis-128l-password"},
    {"aegis-256", "aegis-256-password"},
    {"ascon128", "ascon128-password"},
    {"ascon128a", "ascon128a-password"},
    {"rabbit128-poly1305", "rabbit-password"},
    {"2022-blake3-chacha8-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-aes-128-ccm", "dGhpcyBpcyAxNiBieXRlcw=="},
    {"2022-blake3-aes-256-ccm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

TEST(CoreShadowsocksMethods, EveryMethodCarriesAFetchAndADatagramThroughOwnServer) {
  if (!HaveProgram("curl") || !HaveProgram("socat")) GTEST_SKIP() << "curl or socat missing";
  TempDir home;
  std::string listeners, proxies, rules;
  std::vector<int> mixed;
  int i = 0;
  for (const auto& m : kMethods) {
    const int ss = FreePort(Listen::kTcpAndUdp), in = FreePort(Listen::kTcpAndUdp);
    mixed.push_back(in);
    const std::string n = std::to_string(i++);
    const std::string cred = std::string("cipher: ") + m.method + ", password: \"" + m.password +
                             "\", udp: true";
    listeners += "  - {name: ss-in-" + n + ", type: shadowsocks, listen: 127.0.0.1, port: " +
                 std::to_string(ss) + ", " + cred + "}\n";
    listeners += "  - {name: mixed-" + n + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(in) + "}\n";
    proxies += "  - {name: ss-out-" + n + ", type: ss, server: 127.0.0.1, port: " +
               std::to_string(ss) + ", " + cred + "}\n";
    rules += "  - IN-NAME,ss-in-" + n + ",DIRECT\n";
    rules += "  - IN-NAME,mixed-" + n + ",ss-out-" + n + "\n";
  }
  WriteFile(home / "config.yaml", "log-level: info\nmode: rule\nlisteners:\n" + listeners +
                                      "proxies:\n" + proxies + "rules:\n" + rules +
                                      "  - MATCH,REJECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  for (size_t k = 0; k < mixed.size(); ++k) {
    const std::string method = kMethods[k].method;
    SCOPED_TRACE(method);
    const size_t before = origin.Heads().size();
    EXPECT_EQ(Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(mixed[k]) +
                    " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1")
                  .out,
              "hello");
    EXPECT_EQ(origin.Heads().size(), before + 1);
    Client c(mixed[k]);
    const int relay = SocksAssociate(c);
    ASSERT_GT(relay, 0);
    Udp u;
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "datagram over " + method),
              "datagram over " + method);
  }

  // Every method's traffic went out through its ss outbound and came in through its server
  // listener, as the core reports the requests (the reports may trail the traffic a little).
  std::set<std::string> chains, inbounds;
  const auto all_seen = [&] {
    for (size_t k = 0; k < mixed.size(); ++k) {
      if (!inbounds.count("ss-in-" + std::to_string(k)) ||
          !chains.count("ss-out-" + std::to_string(k))) {
        return false;
      }
    }
    return true;
  };
  for (int round = 0; round < 100 && !all_seen(); ++round) {
    if (round > 0) std::this_thread::sleep_for(200ms);
    for (const auto& b : d.Batches()) {
      for (const auto& e : b) {
        if (e.as_object().at("type") != json::value("request")) continue;
        const auto& data = e.as_object().at("data").as_object();
        const auto& meta = data.at("metadata").as_object();
        inbounds.insert(std::string(meta.at("inboundName").as_string()));
        if (const auto* ch = data.if_contains("chains")) {
          for (const auto& hop : ch->as_array()) chains.insert(std::string(hop.as_string()));
        }
      }
    }
  }
  for (size_t k = 0; k < mixed.size(); ++k) {
    EXPECT_EQ(inbounds.count("ss-in-" + std::to_string(k)), 1u) << kMethods[k].method;
    EXPECT_EQ(chains.count("ss-out-" + std::to_string(k)), 1u) << kMethods[k].method;
  }
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers

// The congestion controller a tuic proxy names, through the running core: one core holds a tuic
// listener and six tuic proxies that differ only in `congestion-controller` ("cubic",
// "new_reno", "bbr", "bbr_orvane_v1", "bbr_orvane_v2" and the unknown "BBR"), each reached through a SOCKS5 listener of its own. Every
// proxy reaches the listener through a relay that stands in for a 20 Mbit/s path with 25 ms each
// way and a queue of one bandwidth-delay product; the client's sender is the named one, so an
// upload shows it. On the clean path every sender fills much of the link. With 1 % random loss
// each way the loss-based senders cut their window at each loss, while both BBR senders model the
// path and keep much of the rate. The listener's own `congestion-controller` likewise decides
// the downloads it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

constexpr uint64_t kRate = 20'000'000;
constexpr int kDelayMs = 25;  // each way
constexpr const char* kUser = "5d1c2b3a-4e6f-4a7b-8c9d-0e1f2a3b4c5d";
// "BBR" is no name the selector knows (names are matched exactly): that proxy keeps the QUIC
// stack's own sender, which is loss-based.
const char* const kSenders[] = {"cubic", "new_reno", "BBR", "bbr", "bbr_orvane_v1", "bbr_orvane_v2"};
const char* const kLossBased[] = {"cubic", "new_reno", "BBR"};
const char* const kModelBased[] = {"bbr", "bbr_orvane_v1", "bbr_orvane_v2"};

// Uploads the file through the SOCKS5 listener `socks` and returns the rate in bit/s, or 0 when
// the digest came back wrong. No "Expect: 100-continue": the upload server never answers it, and
// curl's wait for it would count as a second of transfer.
double Upload(int socks, int web_port, const std::string& file, const std::string& want) {
  const std::string out = ShellOutput(
      "curl -s -m 120 -H 'Expect:' --socks5 127.0.0.1:" + std::to_string(socks) + " http://127.0.0.1:" +
      std::to_string(web_port) + "/up --data-binary @" + file + " -w '\\n%{size_upload} %{time_total}'");
  std::istringstream in(out);
  std::string digest;
  double sent = 0, took = 0;
  in >> digest >> sent >> took;
  EXPECT_EQ(digest, want) << "the upload differs after the tuic hop: " << out;
  if (digest != want || took <= 0) return 0;
  return sent * 8 / took;
}

struct PathRun {
  const char* name;
  double loss;
  size_t upload;
};

class TuicCongestionCore : public ::testing::TestWithParam<PathRun> {};

TEST_P(TuicCongestionCore, EachNamedSenderCarriesTheUploadAsItsRuleSays) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const PathRun& run = GetParam();
  TempDir web, home;
  auto xfer = StartTransferWeb(web, home, 1000, run.upload);
  ASSERT_GT(xfer.http.pid(), 0);
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);

  const int tuic = FreePort(Listen::kTcpAndUdp);
  LossyRelay::Impairment each_way;
  each_way.rate_bps = kRate;
  each_way.delay = std::chrono::milliseconds(kDelayMs);
  each_way.queue_bytes = kRate / 8 * 2 * kDelayMs / 1000;
  each_way.loss = run.loss;
  each_way.seed = 7;
  LossyRelay path(tuic, each_way, each_way);

  std::string listeners = "listeners:\n  - {name: tu-in, type: tuic, listen: 127.0.0.1, port: " +
                          std::to_string(tuic) +
                          ", certificate: cert.pem, private-key: key.pem, users: {" + kUser +
                          ": pw}}\n";
  std::string proxies = "proxies:\n", rules = "rules:\n  - IN-NAME,tu-in,DIRECT\n";
  std::map<std::string, int> socks;
  for (const char* s : kSenders) {
    socks[s] = FreePort(Listen::kTcpAndUdp);
    listeners += "  - {name: via-" + std::string(s) + ", type: socks, listen: 127.0.0.1, port: " +
                 std::to_string(socks[s]) + "}\n";
    proxies += "  - {name: " + std::string(s) + ", type: tuic, server: 127.0.0.1, port: " +
               std::to_string(path.Port()) + ", uuid: " + kUser +
               ", password: pw, sni: localhost, skip-cert-verify: true, congestion-controller: " +
               s + "}\n";
    rules += "  - IN-NAME,via-" + std::string(s) + "," + s + "\n";
  }
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\n" + listeners + proxies + rules +
                                      "  - MATCH,REJECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const std::string want = Sha256Hex(xfer.up);
  std::map<std::string, double> rate;
  for (const char* s : kSenders) {
    rate[s] = Upload(socks[s], xfer.web_port, home / "up.bin", want);
    RecordProperty(std::string(s) + "_Mbps", std::to_string(rate[s] / 1e6));
    std::printf("%s, %s: %.1f Mbit/s of %.0f\n", run.name, s, rate[s] / 1e6, kRate / 1e6);
  }
  if (run.loss == 0) {
    // The first BBR sender's window is ten thousand datagrams and its pacing follows that window,
    // so it overruns the queue of this path and carries less than the others (11.6 to
    // 14.5 Mbit/s measured, against 17.8).
    for (const char* s : kSenders) EXPECT_GT(rate[s], 0.4 * kRate) << s << " leaves the clean link idle";
  } else {
    // A window cut at each loss keeps the loss-based senders far below the link (3.1 and
    // 5.0 Mbit/s measured); the model-based ones keep much of it (17.7 and 11.1) and each carries
    // well over what either loss-based one does.
    for (const char* b : kModelBased) {
      EXPECT_GT(rate[b], 0.4 * kRate) << b << " gives up its rate to random loss";
      for (const char* l : kLossBased) EXPECT_GT(rate[b], 1.5 * rate[l]) << b << " against " << l;
    }
  }
  core.Invoke("shutdown");
}

INSTANTIATE_TEST_SUITE_P(Paths, TuicCongestionCore,
                         ::testing::Values(PathRun{"Clean", 0, 4u << 20},
                                           PathRun{"OnePercentLoss", 0.01, 4u << 20}),
                         [](const auto& i) { return std::string(i.param.name); });

// The listener's own `congestion-controller` sends the downloads: a listener with "cubic" and one
// with "bbr", each behind its own relay with 1 % loss each way, serve a 4 MB page to a tuic proxy
// of the same core (whose sender only acknowledges here).
TEST(TuicCongestionCoreListener, TheListenersNamedSenderCarriesTheDownload) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home;
  auto xfer = StartTransferWeb(web, home, 4u << 20, 0);
  ASSERT_GT(xfer.http.pid(), 0);
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
  LossyRelay::Impairment each_way;
  each_way.rate_bps = kRate;
  each_way.delay = std::chrono::milliseconds(kDelayMs);
  each_way.queue_bytes = kRate / 8 * 2 * kDelayMs / 1000;
  each_way.loss = 0.01;
  each_way.seed = 9;
  std::string listeners = "listeners:\n", proxies = "proxies:\n", rules = "rules:\n";
  std::map<std::string, int> socks;
  std::vector<std::unique_ptr<LossyRelay>> paths;
  for (const char* s : {"cubic", "bbr"}) {
    const int port = FreePort(Listen::kTcpAndUdp);
    paths.push_back(std::make_unique<LossyRelay>(port, each_way, each_way));
    socks[s] = FreePort(Listen::kTcpAndUdp);
    listeners += "  - {name: tu-" + std::string(s) + ", type: tuic, listen: 127.0.0.1, port: " +
                 std::to_string(port) +
                 ", certificate: cert.pem, private-key: key.pem, congestion-controller: " + s +
                 ", users: {" + kUser + ": pw}}\n";
    listeners += "  - {name: via-" + std::string(s) + ", type: socks, listen: 127.0.0.1, port: " +
                 std::to_string(socks[s]) + "}\n";
    proxies += "  - {name: " + std::string(s) + ", type: tuic, server: 127.0.0.1, port: " +
               std::to_string(paths.back()->Port()) + ", uuid: " + kUser +
               ", password: pw, sni: localhost, skip-cert-verify: true}\n";
    rules += "  - IN-NAME,tu-" + std::string(s) + ",DIRECT\n  - IN-NAME,via-" + s + "," + s + "\n";
  }
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\n" + listeners + proxies + rules +
                                      "  - MATCH,REJECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  std::map<std::string, double> rate;
  for (const char* s : {"cubic", "bbr"}) {
    TempDir got;
    const std::string out = ShellOutput(
        "curl -s -m 120 --socks5 127.0.0.1:" + std::to_string(socks[s]) + " http://127.0.0.1:" +
        std::to_string(xfer.web_port) + "/page.txt -o " + (got / "page") +
        " -w '%{size_download} %{time_total}'");
    std::istringstream in(out);
    double size = 0, took = 0;
    in >> size >> took;
    EXPECT_TRUE(Slurp(got / "page") == xfer.body) << s << ": the page differs after the tuic hop";
    rate[s] = took > 0 ? size * 8 / took : 0;
    std::printf("download from a %s listener at 1 %% loss: %.1f Mbit/s of %.0f\n", s,
                rate[s] / 1e6, kRate / 1e6);
  }
  EXPECT_GT(rate["bbr"], 0.4 * kRate) << "the bbr listener gives up its rate to random loss";
  EXPECT_GT(rate["bbr"], 1.5 * rate["cubic"]) << "the listeners' senders behave alike";
  core.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e

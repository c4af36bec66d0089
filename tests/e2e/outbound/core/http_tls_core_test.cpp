// The running core's HTTP outbound over TLS: a profile whose only proxy is an `http` outbound with
// `tls: true` (pinned certificate) to a stunnel4 server in front of tinyproxy. Pages fetched
// through the core's mixed port arrive whole; the server's log shows the first connection
// negotiating a new session and the later ones resuming it, and the suite each connection used.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A page on a web server and tinyproxy in front of it, for stunnel4 servers to lead to.
class HttpTlsCore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"stunnel4", "tinyproxy", "openssl", "curl", "python3"}) {
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
    }
    ASSERT_TRUE(MakeCerts(certs_));
    for (int i = 0; i < 30000; ++i) body_ += "row " + std::to_string(i) + " of the page\n";
    WriteFile(web_ / "page.txt", body_);
    http_ = StartWebServer(web_.path, &web_port_);
    ASSERT_GT(http_.pid(), 0);
    proxy_ = StartPeer(
        [&](int p) {
          WriteFile(run_ / "tinyproxy.conf", "Port " + std::to_string(p) +
                                                 "\nListen 127.0.0.1\nLogLevel Critical\n"
                                                 "Allow 127.0.0.1\n");
          return Child({"tinyproxy", "-d", "-c", run_ / "tinyproxy.conf"});
        },
        &proxy_port_);
    ASSERT_GT(proxy_.pid(), 0);
  }

  // A stunnel4 server in front of tinyproxy, logging to log; extra: more of its service lines.
  Child StartTlsServer(const std::string& log, const std::string& extra, int* port) {
    return StartPeer(
        [&](int p) {
          WriteFile(run_ / "stunnel.conf",
                    "foreground = yes\npid =\ndebug = info\noutput = " + log +
                        "\n[front]\naccept = 127.0.0.1:" + std::to_string(p) +
                        "\nconnect = 127.0.0.1:" + std::to_string(proxy_port_) + "\n" + extra +
                        "cert = " + (certs_ / "leaf.chain.pem") +
                        "\nkey = " + (certs_ / "leaf.key") + "\n");
          return Child({"stunnel4", run_ / "stunnel.conf"});
        },
        port);
  }

  // Starts the core in home with the HTTP-over-TLS proxy to tls_port; its mixed port.
  int StartCore(testing::CoreDriver& core, const TempDir& home, int tls_port) {
    const int mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml",
              "mixed-port: " + std::to_string(mixed) +
                  "\nmode: rule\nproxies:\n"
                  "  - {name: H, type: http, server: 127.0.0.1, port: " +
                  std::to_string(tls_port) + ", tls: true, sni: localhost, fingerprint: " +
                  CertFingerprint(certs_ / "leaf.pem") + "}\nrules: ['MATCH,H']\n");
    EXPECT_EQ(core.StartHome(home.path.string(), true), "");
    return mixed;
  }

  void ExpectPageThrough(int mixed) {
    const std::string got =
        ShellOutput("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) +
                    " http://127.0.0.1:" + std::to_string(web_port_) + "/page.txt");
    EXPECT_EQ(got.size(), body_.size());
    EXPECT_TRUE(got == body_) << "the page differs after the core's TLS hop";
  }

  // The server's log once it holds n handshakes (it writes a line per connection as the
  // handshake ends).
  static std::string LogAfter(const std::string& log, size_t n) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      text = ReadText(log);
      if (Count(text, "TLS accepted") >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // another process's file
    }
    return text;
  }

  TempDir certs_, web_, run_;
  std::string body_;
  int web_port_ = 0, proxy_port_ = 0;
  Child http_, proxy_;
};

TEST_F(HttpTlsCore, PagesThroughTheCoreResumeTheServersSession) {
  TempDir home;
  const std::string log = run_ / "stunnel.log";
  int tls_port = 0;
  Child tls = StartTlsServer(log, "", &tls_port);
  ASSERT_GT(tls.pid(), 0);
  testing::CoreDriver core;
  const int mixed = StartCore(core, home, tls_port);
  constexpr int kFetches = 3;
  for (int i = 0; i < kFetches; ++i) {
    SCOPED_TRACE(i);
    ExpectPageThrough(mixed);
  }
  const std::string text = LogAfter(log, kFetches);
  EXPECT_EQ(Count(text, "new session negotiated"), 1u) << text;
  EXPECT_EQ(Count(text, "previous session reused"), size_t{kFetches - 1}) << text;
}

// Each TLS 1.3 suite the TLS stream carries on its own records: stunnel4 offers only that suite,
// the page arrives whole, and the server's log names the suite.
TEST_F(HttpTlsCore, EachTls13SuiteThroughTheCore) {
  for (const std::string suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    TempDir home;
    const std::string log = run_ / (suite + ".log");
    int tls_port = 0;
    Child tls = StartTlsServer(
        log, "sslVersionMin = TLSv1.3\nciphersuites = " + suite + "\n", &tls_port);
    ASSERT_GT(tls.pid(), 0);
    testing::CoreDriver core;
    ExpectPageThrough(StartCore(core, home, tls_port));
    EXPECT_EQ(Count(LogAfter(log, 1), "TLSv1.3 ciphersuite: " + suite), 1u);
  }
}

}  // namespace
}  // namespace velora::e2e

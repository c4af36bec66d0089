// The running core's HTTP outbound over TLS resumes its TLS sessions: a profile whose only proxy
// is an `http` outbound with `tls: true` (pinned certificate) to a stunnel4 server in front of
// tinyproxy; pages fetched through the core's mixed port arrive whole, and the server's log shows
// the first connection negotiating a new session and the later ones resuming it.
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

TEST(HttpTlsCore, PagesThroughTheCoreResumeTheServersSession) {
  for (const char* p : {"stunnel4", "tinyproxy", "openssl", "curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir certs, web, home, run;
  ASSERT_TRUE(MakeCerts(certs));
  std::string body;
  for (int i = 0; i < 30000; ++i) body += "row " + std::to_string(i) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0, proxy_port = 0, tls_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  Child proxy = StartPeer(
      [&](int p) {
        WriteFile(run / "tinyproxy.conf", "Port " + std::to_string(p) +
                                              "\nListen 127.0.0.1\nLogLevel Critical\n"
                                              "Allow 127.0.0.1\n");
        return Child({"tinyproxy", "-d", "-c", run / "tinyproxy.conf"});
      },
      &proxy_port);
  ASSERT_GT(proxy.pid(), 0);
  const std::string log = run / "stunnel.log";
  Child tls = StartPeer(
      [&](int p) {
        WriteFile(run / "stunnel.conf",
                  "foreground = yes\npid =\ndebug = info\noutput = " + log +
                      "\n[front]\naccept = 127.0.0.1:" + std::to_string(p) +
                      "\nconnect = 127.0.0.1:" + std::to_string(proxy_port) +
                      "\ncert = " + (certs / "leaf.chain.pem") +
                      "\nkey = " + (certs / "leaf.key") + "\n");
        return Child({"stunnel4", run / "stunnel.conf"});
      },
      &tls_port);
  ASSERT_GT(tls.pid(), 0);

  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nproxies:\n"
                "  - {name: H, type: http, server: 127.0.0.1, port: " +
                std::to_string(tls_port) + ", tls: true, sni: localhost, fingerprint: " +
                CertFingerprint(certs / "leaf.pem") + "}\nrules: ['MATCH,H']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");

  constexpr int kFetches = 3;
  for (int i = 0; i < kFetches; ++i) {
    SCOPED_TRACE(i);
    const std::string got =
        ShellOutput("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) +
                    " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the core's TLS hop";
  }
  // The server writes its log line per connection as the handshake ends.
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = ReadText(log);
    if (Count(text, "TLS accepted") >= kFetches) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // another process's file
  }
  EXPECT_EQ(Count(text, "new session negotiated"), 1u) << text;
  EXPECT_EQ(Count(text, "previous session reused"), size_t{kFetches - 1}) << text;
}

// Each TLS 1.3 suite the TLS stream carries on its own records, through the running core: stunnel4
// offers only that suite, a page fetched through the core's mixed port arrives whole, and the
// server's log names the suite.
TEST(HttpTlsCore, EachTls13SuiteThroughTheCore) {
  for (const char* p : {"stunnel4", "tinyproxy", "openssl", "curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir certs, web, run;
  ASSERT_TRUE(MakeCerts(certs));
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "line " + std::to_string(i) + " through a suite\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0, proxy_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  Child proxy = StartPeer(
      [&](int p) {
        WriteFile(run / "tinyproxy.conf", "Port " + std::to_string(p) +
                                              "\nListen 127.0.0.1\nLogLevel Critical\n"
                                              "Allow 127.0.0.1\n");
        return Child({"tinyproxy", "-d", "-c", run / "tinyproxy.conf"});
      },
      &proxy_port);
  ASSERT_GT(proxy.pid(), 0);
  for (const std::string suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    TempDir home;
    const std::string log = run / (suite + ".log");
    int tls_port = 0;
    Child tls = StartPeer(
        [&](int p) {
          WriteFile(run / "stunnel.conf",
                    "foreground = yes\npid =\ndebug = info\noutput = " + log +
                        "\n[front]\naccept = 127.0.0.1:" + std::to_string(p) +
                        "\nconnect = 127.0.0.1:" + std::to_string(proxy_port) +
                        "\nsslVersionMin = TLSv1.3\nciphersuites = " + suite +
                        "\ncert = " + (certs / "leaf.chain.pem") +
                        "\nkey = " + (certs / "leaf.key") + "\n");
          return Child({"stunnel4", run / "stunnel.conf"});
        },
        &tls_port);
    ASSERT_GT(tls.pid(), 0);
    const int mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml",
              "mixed-port: " + std::to_string(mixed) +
                  "\nmode: rule\nproxies:\n"
                  "  - {name: H, type: http, server: 127.0.0.1, port: " +
                  std::to_string(tls_port) + ", tls: true, sni: localhost, fingerprint: " +
                  CertFingerprint(certs / "leaf.pem") + "}\nrules: ['MATCH,H']\n");
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string(), true), "");
    const std::string got =
        ShellOutput("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) +
                    " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the core's TLS hop";
    std::string text;
    for (int i = 0; i < 100; ++i) {
      text = ReadText(log);
      if (Count(text, "TLS accepted") >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Count(text, "TLSv1.3 ciphersuite: " + suite), 1u) << text;
  }
}

}  // namespace
}  // namespace velora::e2e

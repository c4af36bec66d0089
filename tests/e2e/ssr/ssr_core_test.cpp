// The running core uses the ssr outbound: profiles whose only proxy is an ssr outbound (several
// obfs, cipher and protocol choices) to the test ShadowsocksR server, which relays to a loopback
// web server; a download through the core's mixed port arrives whole, and the server saw the
// camouflage and the user the profile configured.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <string>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "transport/ssr/ssrserver/server.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ssrserver = orvane::transport::ssr::ssrserver;

std::string Curl(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The test server on a thread of its own.
struct ServerThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<ssrserver::Server> server;
  std::thread t;
  explicit ServerThread(ssrserver::Config cfg) {
    auto s = ssrserver::Server::Start(io.get_executor(), std::move(cfg));
    if (s) server = *s;
    t = std::thread([this] { io.run(); });
  }
  ~ServerThread() {
    boost::asio::post(io, [this] {
      if (server) server->Close();
      work.reset();
    });
    io.stop();
    t.join();
  }
};

TEST(SsrCore, DownloadThroughTheCore) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web;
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

  struct Case {
    std::string cipher, obfs, obfs_param, protocol, protocol_param;
  };
  const std::vector<Case> cases = {
      {"aes-128-cfb", "tls1.2_ticket_auth", "cdn.example", "auth_aes128_sha1", "1024:core-user"},
      {"chacha20-ietf", "http_simple", "www.example", "auth_chain_a", "7:chain-user"},
      {"none", "random_head", "", "auth_sha1_v4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obfs + " " + c.protocol);
    ssrserver::Config cfg;
    cfg.cipher = c.cipher == "none" ? "dummy" : c.cipher;
    cfg.password = "core-secret";
    cfg.obfs = c.obfs;
    cfg.protocol = c.protocol;
    cfg.protocol_param = c.protocol_param;
    ServerThread st(cfg);
    ASSERT_TRUE(st.server);

    TempDir home;
    const int mixed = FreePort();
    std::string proxy = "{name: R, type: ssr, server: 127.0.0.1, port: " +
                        std::to_string(st.server->Port()) + ", cipher: " + c.cipher +
                        ", password: core-secret, obfs: " + c.obfs + ", protocol: " + c.protocol;
    if (!c.obfs_param.empty()) proxy += ", obfs-param: " + c.obfs_param;
    if (!c.protocol_param.empty()) proxy += ", protocol-param: \"" + c.protocol_param + "\"";
    proxy += "}";
    WriteFile(home / "config.yaml", "mixed-port: " + std::to_string(mixed) +
                                        "\nmode: rule\nproxies:\n  - " + proxy +
                                        "\nrules: ['MATCH,R']\n");
    velora::testing::CoreDriver core;
    auto ok = [&](const std::string& method, const std::optional<json::value>& args = {}) {
      auto a = core.Invoke(method, args);
      EXPECT_TRUE(a.contains("result")) << method << ": " << json::serialize(a);
      return a.contains("result") ? a.at("result") : json::value();
    };
    EXPECT_EQ(ok("initBrannoc", json::object{{"home-dir", home.path.string()}}), json::value(true));
    json::value setup = ok("setupConfig", json::object{});
    ASSERT_TRUE(setup.is_string() && setup.as_string().empty()) << json::serialize(setup);
    EXPECT_EQ(ok("startListener"), json::value(true));

    const std::string got = Curl("curl -s -m 20 --noproxy '' -x http://127.0.0.1:" +
                                 std::to_string(mixed) + " http://127.0.0.1:" +
                                 std::to_string(web_port) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the core's ssr hop";
    EXPECT_EQ(st.server->LastError(), "");
    const auto seen = st.server->LastSeen();
    if (c.obfs == "tls1.2_ticket_auth") {
      ASSERT_GT(seen.client_hello.size(), 120u);
      // The server_name entry carries the obfs-param's host.
      const std::string hello(seen.client_hello.begin(), seen.client_hello.end());
      EXPECT_NE(hello.find("cdn.example"), std::string::npos);
      EXPECT_EQ(seen.user_id, 1024u);
    }
    if (c.obfs == "http_simple") {
      EXPECT_NE(seen.http_head.find("Host: www.example:" + std::to_string(st.server->Port())),
                std::string::npos)
          << seen.http_head;
      EXPECT_EQ(seen.user_id, 7u);
    }
    if (c.obfs == "random_head") {
      EXPECT_GE(seen.random_head.size(), 8u);
    }
  }
}

}  // namespace
}  // namespace velora::e2e

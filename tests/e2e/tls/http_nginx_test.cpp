// The engine's HTTP client against nginx: HTTP/1.1 and HTTP/2, basic auth, redirects.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/http/http.h"
#include "component/tls/client/hook.h"
#include "tests/e2e/peers.h"
#include "component/dialer/dialer_testing.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
namespace http = orvane::component::http;
namespace ca = orvane::component::ca;
namespace dialer = orvane::component::dialer;

// The client as the engine builds it: names resolve on a blocking pool of its own runtime.
// The trust pool of the client's engine.
const ca::TrustStorePtr& Trust() {
  static const ca::TrustStorePtr trust = std::make_shared<ca::TrustStore>();
  return trust;
}

const http::Client& Client() {
  static runtime::BlockingPool blocking(1);
  static const http::Client client(
      std::make_shared<dialer::Dialer>(dialer::NewDialer(dialer::testing::WithTestParts(
          {dialer::WithResolver(dialer::NewSystemResolver(blocking.GetExecutor()))}))),
      std::make_shared<http::Settings>(), Trust());
  return client;
}

class NginxHTTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) return;
    dir_ = new TempDir();
    if (!MakeCerts(*dir_)) return;
    std::string d = dir_->path.string();
    // user "alice", password "s3cret"
    Sh("printf 'alice:%s\\n' \"$(openssl passwd -apr1 s3cret)\" > " + d + "/htpasswd");
    // (return runs before the access phase, so the protected answer is a file)
    std::ofstream(d + "/secret.txt") << "hello alice";
    std::ofstream(d + "/big.txt") << std::string(3000, 'b');
    std::vector<int> ports;
    Child nginx = StartPeer(
        {Listen::kTcp, Listen::kTcp},
        [&](const std::vector<int>& p) { return StartNginx(d, p[0], p[1]); }, &ports);
    if (nginx.pid() <= 0) return;
    plain_ = ports[0];
    tls_ = ports[1];
    nginx_ = new Child(std::move(nginx));
    ready_ = true;
  }
  // nginx serving the test locations on two ports: plain HTTP and TLS with HTTP/2.
  static Child StartNginx(const std::string& d, int plain, int tls) {
    std::string p1 = std::to_string(plain), p2 = std::to_string(tls);
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n access_log off;\n"
         << " client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << " scgi_temp_path " << d << "/scgi;\n"
         << " server {\n"
         << "  listen 127.0.0.1:" << p1 << ";\n"
         << "  listen 127.0.0.1:" << p2 << " ssl http2;\n"
         << "  ssl_certificate " << d << "/leaf.chain.pem; ssl_certificate_key " << d << "/leaf.key;\n"
         << "  location = /ua { return 200 \"$http_user_agent\"; }\n"
         << "  location = /proto { return 200 \"$server_protocol\"; }\n"
         << "  location = /auth { auth_basic \"area\"; auth_basic_user_file " << d
         << "/htpasswd; default_type text/plain; alias " << d << "/secret.txt; }\n"
         << "  location = /echo-auth { return 200 \"[$http_authorization]\"; }\n"
         << "  location = /method { return 200 \"$request_method $content_length\"; }\n"
         << "  location = /same-host { return 302 /echo-auth; }\n"
         << "  location = /cross-host { return 302 http://localhost:" << p1 << "/echo-auth; }\n"
         << "  location = /post-303 { return 303 /method; }\n"
         << "  location = /post-307 { return 307 /method; }\n"
         << "  location = /loop { return 302 /loop; }\n"
         << "  location = /big { return 200 \"" << std::string(3000, 'b') << "\"; }\n"
         // The filter drops the length: HTTP/1.1 sends the body chunked.
         << "  location = /chunked { sub_filter b c; sub_filter_once off; sub_filter_types *;"
         << " alias " << d << "/big.txt; }\n"
         << " }\n}\n";
    conf.close();
    return Child({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "nginx not installed (package nginx-light)";
    ASSERT_TRUE(ready_) << "nginx did not start";
  }

  Result<http::Response> Do(std::string url, std::string method = "GET", http::Header h = {},
                            std::optional<std::string> body = std::nullopt,
                            std::vector<http::Option> extra = {}) {
    asio::io_context ioc;
    std::optional<Result<http::Response>> out;
    ca::Option opt;
    if (hello_) {
      opt.TLSConfig = std::make_shared<ca::ClientConfig>();
      opt.TLSConfig->clock = orvane::clock::System();
      opt.TLSConfig->hello = hello_;
    }
    // The test CA enters the engine's trust pool as a custom certificate.
    std::ifstream f((*dir_) / "ca.pem");
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    Trust()->Reset();
    if (!Trust()->Add(pem)) return Fail("test CA refused");
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          std::vector<http::Option> opts = {http::WithCAOption(opt)};
          opts.insert(opts.end(), extra.begin(), extra.end());
          out = co_await Client().Request(context::Background(), url, method, h, body, opts);
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(20));
    if (!out) return Fail("timed out");
    return std::move(*out);
  }
  static std::string Plain(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain_) + path;
  }
  static std::string TLS(const std::string& path) {
    return "https://localhost:" + std::to_string(tls_) + path;
  }

  std::shared_ptr<ca::ClientHelloHook> hello_;  // a browser hello selected in the settings
  static TempDir* dir_;
  static Child* nginx_;
  static int plain_, tls_;
  static bool ready_;
};
TempDir* NginxHTTP::dir_ = nullptr;
Child* NginxHTTP::nginx_ = nullptr;
int NginxHTTP::plain_ = 0;
int NginxHTTP::tls_ = 0;
bool NginxHTTP::ready_ = false;

TEST_F(NginxHTTP, ProtocolsAndUserAgent) {
  struct Case {
    std::string url;
    http::Header h;
    std::string want_body, want_proto;
  } cases[] = {
      {Plain("/proto"), {}, "HTTP/1.1", "HTTP/1.1"},
      {TLS("/proto"), {}, "HTTP/2.0", "HTTP/2.0"},
      {Plain("/ua"), {}, "orvane/1.10.0", "HTTP/1.1"},
      {TLS("/ua"), {{"user-agent", {"mine/2"}}}, "mine/2", "HTTP/2.0"},
      {TLS("/big"), {}, std::string(3000, 'b'), "HTTP/2.0"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.url, "get", c.h);
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, 200) << c.url;
    EXPECT_EQ(r->body, c.want_body) << c.url;
    EXPECT_EQ(r->proto, c.want_proto) << c.url;
  }
}

// A fingerprint word in the TLS settings makes the request with the engine's own client and the
// browser's hello; HTTP/2 still follows from ALPN.
TEST_F(NginxHTTP, BrowserHelloSelectedInTheSettings) {
  namespace tc = orvane::component::tls::client;
  tc::Fingerprints fp([] { return uint64_t{3}; });
  for (std::string word : {"chrome", "firefox", "safari", "randomized"}) {
    SCOPED_TRACE(word);
    auto hook = tc::HookForFingerprint(fp, word);
    ASSERT_TRUE(hook);
    // The hello the own client prepared passes through an edit that records its shape.
    std::string seen;
    hello_ = std::make_shared<tc::ShapeHook>(hook->shape(), [&](tc::HandshakeState& st) {
      seen = hook->shape()->Client() + (st.hello.Find(tc::kExtServerName) ? "+sni" : "");
      return Status(Ok());
    });
    auto r = Do(TLS("/proto"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "HTTP/2.0");
    EXPECT_EQ(seen, hook->shape()->Client() + "+sni");
  }
  hello_ = nullptr;
}

TEST_F(NginxHTTP, BasicAuthFromUserInfo) {
  struct Case {
    std::string url;
    int want_code;
    std::string want_body;
  } cases[] = {
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(plain_) + "/auth", 200, "hello alice"},
      {"https://alice:s3cret@localhost:" + std::to_string(tls_) + "/auth", 200, "hello alice"},
      {"http://alice:wrong@127.0.0.1:" + std::to_string(plain_) + "/auth", 401, ""},
      {Plain("/auth"), 401, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, c.want_code) << c.url;
    if (c.want_code == 200) {
      EXPECT_EQ(r->body, c.want_body);
    }
  }
}

TEST_F(NginxHTTP, Redirects) {
  std::string creds = "alice:s3cret@";
  std::string basic = "[Basic YWxpY2U6czNjcmV0]";
  struct Case {
    std::string name, url, method;
    std::optional<std::string> body;
    std::string want_body;  // "" with want_err set
    std::string want_err;
  } cases[] = {
      {"same host keeps Authorization",
       "http://" + creds + "127.0.0.1:" + std::to_string(plain_) + "/same-host", "GET", {}, basic, ""},
      {"cross host drops Authorization",
       "http://" + creds + "127.0.0.1:" + std::to_string(plain_) + "/cross-host", "GET", {}, "[]", ""},
      {"303 turns POST into GET", Plain("/post-303"), "POST", std::string("abc"), "GET ", ""},
      {"307 keeps method and body", Plain("/post-307"), "POST", std::string("abcd"), "POST 4", ""},
      {"over HTTP/2", "https://" + creds + "localhost:" + std::to_string(tls_) + "/same-host", "GET",
       {}, basic, ""},
      {"loop capped", Plain("/loop"), "GET", {}, "", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.url, c.method, {}, c.body);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.want_err), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->body, c.want_body);
  }
}

// A body longer than the request's limit fails the request, whether its length is announced or
// not, over both protocols.
TEST_F(NginxHTTP, BodiesAreReadUpToTheLimit) {
  struct Case {
    std::string url;
    uint64_t limit;
    bool want_ok;
  } cases[] = {
      {Plain("/big"), 3000, true},    {Plain("/big"), 2999, false},
      {Plain("/chunked"), 3000, true}, {Plain("/chunked"), 2999, false},
      {TLS("/big"), 3000, true},      {TLS("/big"), 2999, false},
      {TLS("/chunked"), 3000, true},  {TLS("/chunked"), 2999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " limit " + std::to_string(c.limit));
    auto r = Do(c.url, "GET", {}, std::nullopt, {http::WithBodyLimit(c.limit)});
    if (c.want_ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body.size(), 3000u);
      if (c.url == Plain("/chunked")) { EXPECT_EQ(r->Get("Transfer-Encoding"), "chunked"); }
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("response body too large (limit 2999 bytes)"),
              std::string::npos)
        << r.error().Text();
  }
}

// A header field that would end its line (or is no token) is refused before anything is sent.
TEST_F(NginxHTTP, HeaderFieldsThatBreakTheLineAreRefused) {
  struct Case {
    http::Header h;
    std::string want;
  } cases[] = {
      {{{"X-Note", {"a\r\nX-Injected: 1"}}}, R"(invalid header field value for "X-Note")"},
      {{{"X-Note", {"fine", "a\nb"}}}, R"(invalid header field value for "X-Note")"},
      {{{"User-Agent", {std::string("ua\0x", 4)}}}, R"(invalid header field value for "User-Agent")"},
      {{{"X-Bad\r\nName", {"v"}}}, "invalid header field name"},
      {{{"X Bad", {"v"}}}, "invalid header field name"},
  };
  for (const auto& c : cases) {
    for (const auto& url : {Plain("/ua"), TLS("/ua")}) {
      auto r = Do(url, "GET", c.h);
      ASSERT_FALSE(r) << url << " answered " << r->status_code;
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  }
  // A tab is part of a value.
  auto ok = Do(Plain("/ua"), "GET", {{"User-Agent", {"a\tb"}}});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "a\tb");
}

TEST_F(NginxHTTP, BadInputFailsBeforeConnecting) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"http://[::1/x", "parse"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
  ca::Option bad;
  bad.Fingerprint = "chrome";
  asio::io_context ioc;
  std::optional<Result<http::Response>> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::vector<http::Option> opts = {http::WithCAOption(bad)};
        std::string url = TLS("/ua");
        std::string method = "GET";
        out = co_await Client().Request(context::Background(), url, method, {}, std::nullopt, opts);
      },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_NE(out->error().Text().find("client-fingerprint"), std::string::npos);
}

}  // namespace
}  // namespace velora::e2e

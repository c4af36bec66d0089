#include <gtest/gtest.h>

#include <regex>

#include "common/base64/base64.h"
#include "common/net/net_testing.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

namespace orvane::transport::sudoku::httpmask {
namespace {

using net::nettest::RunCo;

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(HttpMask, RequestStart) {
  EXPECT_TRUE(LooksLikeHTTPRequestStart(B("GET ")));
  for (const char* m : {"POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) EXPECT_TRUE(LooksLikeHTTPRequestStart(B(m)));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(B("GET /")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(B("get ")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(B("GET")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(B("\x16\x03\x01\x00")));
}

TEST(HttpMask, PathRootAndMode) {
  EXPECT_EQ(NormalizePathRoot("  /api/ "), "/api");
  EXPECT_EQ(NormalizePathRoot("a/b"), "");
  EXPECT_EQ(NormalizePathRoot("x.y"), "");
  EXPECT_EQ(NormalizePathRoot(""), "");
  EXPECT_EQ(JoinPathRoot("/api", "/session"), "/api/session");
  EXPECT_EQ(JoinPathRoot("api", "session"), "/api/session");
  EXPECT_EQ(JoinPathRoot("", "/session"), "/session");
  EXPECT_EQ(JoinPathRoot("/api", ""), "/api");
  EXPECT_EQ(StripPathRoot("/api", "/api/stream"), (std::pair<std::string, bool>{"/stream", true}));
  EXPECT_FALSE(StripPathRoot("/api", "/api").second);
  EXPECT_FALSE(StripPathRoot("/api", "/apix/stream").second);
  EXPECT_EQ(StripPathRoot("", "/x"), (std::pair<std::string, bool>{"/x", true}));
  EXPECT_EQ(NormalizeTunnelMode(" Stream "), "stream");
  EXPECT_EQ(NormalizeTunnelMode(""), "legacy");
  EXPECT_EQ(NormalizeTunnelMode("websocket"), "legacy");
  EXPECT_EQ(NormalizeTunnelMode("WS"), "ws");
  EXPECT_EQ(TrimPortForHost("srv.example:443"), "srv.example");
  EXPECT_EQ(TrimPortForHost("[2001:db8::1]:80"), "2001:db8::1");
  EXPECT_EQ(TrimPortForHost("srv.example"), "srv.example");
  EXPECT_EQ(TrimPortForHost(":80"), ":80");
}

// Many random headers: every one is a complete request of one of the two forms, parsed back by
// the consumer up to its blank line.
TEST(HttpMask, RandomHeaders) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    int posts = 0, gets = 0;
    const std::regex post(
        "POST /api(/[a-z0-9/]+) HTTP/1\\.1\r\nHost: srv\\.example:8443\r\nUser-Agent: [^\r]+\r\nAccept: [^\r]+\r\n"
        "Accept-Language: [^\r]+\r\nAccept-Encoding: [^\r]+\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
        "Pragma: no-cache\r\nContent-Type: (application/octet-stream|application/x-protobuf|application/json)\r\n"
        "Content-Length: ([0-9]+)(\r\nX-Requested-With: XMLHttpRequest)?(\r\nReferer: https://srv\\.example/)?\r\n\r\n");
    const std::regex get(
        "GET /api(/[a-z0-9/]+) HTTP/1\\.1\r\nHost: srv\\.example:8443\r\n(?:[A-Za-z-]+: [^\r]+\r\n){6}Pragma: no-cache\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ([A-Za-z0-9+/=]{24})\r\n"
        "Origin: https://srv\\.example\r\n\r\n");
    for (int i = 0; i < 300; ++i) {
      const std::string h = RandomRequestHeader("srv.example:8443", "api");
      std::smatch m;
      if (std::regex_match(h, m, post)) {
        ++posts;
        const long len = std::stol(m[3].str());
        EXPECT_GE(len, 4096);
        EXPECT_LE(len, 10485760);
        EXPECT_NE(std::find(kPaths.begin(), kPaths.end(), m[1].str()), kPaths.end());
      } else if (std::regex_match(h, m, get)) {
        ++gets;
        EXPECT_EQ(base64::Decode(base64::kStdEncoding, m[2].str())->size(), 16u);
      } else {
        ADD_FAILURE() << h;
        co_return;
      }
      auto src = std::make_shared<testing::ChunkConn>(ex);
      src->Feed(std::vector<uint8_t>(h.begin(), h.end()));
      src->Feed({0xAA, 0xBB});
      BufferedConn r(src);
      auto c = co_await ConsumeHeader(r);
      EXPECT_FALSE(c.err) << c.err.Text();
      EXPECT_EQ(c.consumed, h);
    }
    EXPECT_GT(posts, 150);
    EXPECT_GT(gets, 20);
  });
}

TEST(HttpMask, ConsumeHeader) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    {
      const std::string in = "POST /x HTTP/1.1\r\nHost: a\r\n\r\nSUDOKU";
      auto src = std::make_shared<testing::ChunkConn>(ex);
      src->Feed(std::vector<uint8_t>(in.begin(), in.end()));
      BufferedConn r(src);
      auto c = co_await ConsumeHeader(r);
      EXPECT_FALSE(c.err);
      EXPECT_EQ(c.consumed, "POST /x HTTP/1.1\r\nHost: a\r\n\r\n");
      auto rest = co_await net::nettest::ReadFull(r, 6);
      CO_ASSERT(rest.has_value());
      EXPECT_EQ(std::string(rest->begin(), rest->end()), "SUDOKU");
    }
    {
      const std::string in = "BREW /pot HTTP/1.1 \r\nHost: a\r\n\r\n";
      auto src = std::make_shared<testing::ChunkConn>(ex);
      src->Feed(std::vector<uint8_t>(in.begin(), in.end()));
      BufferedConn r(src);
      auto c = co_await ConsumeHeader(r);
      EXPECT_EQ(c.err.Text(), "invalid method or garbage: BREW /pot HTTP/1.1");
      EXPECT_EQ(c.consumed, "BREW /pot HTTP/1.1 \r\n");
    }
    {
      auto src = std::make_shared<testing::ChunkConn>(ex);
      for (const char* part : {"GET / HT", "TP/1.1\n", "A: b\n", "\n", "tail"}) {
        src->Feed(std::vector<uint8_t>(part, part + std::strlen(part)));
      }
      BufferedConn r(src);
      auto c = co_await ConsumeHeader(r);
      EXPECT_FALSE(c.err);
      EXPECT_EQ(c.consumed, "GET / HTTP/1.1\nA: b\n\n");
    }
    {
      auto src = std::make_shared<testing::ChunkConn>(ex);
      const std::string in = "GET / HTTP/1.1\r\nHost: a\r\n";
      src->Feed(std::vector<uint8_t>(in.begin(), in.end()));
      BufferedConn r(src);
      auto c = co_await ConsumeHeader(r);
      EXPECT_TRUE(Is(c.err, net::ErrEOF()));
      EXPECT_EQ(c.consumed, in);
    }
    {
      auto src = std::make_shared<testing::ChunkConn>(ex);
      std::string in = "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n";
      src->Feed(std::vector<uint8_t>(in.begin(), in.end()));
      BufferedConn r(src, 64);
      auto c = co_await ConsumeHeader(r);
      EXPECT_EQ(c.err.Text(), "bufio: buffer full");
      EXPECT_EQ(c.consumed.size(), 16u + 64u);
    }
  });
}

TEST(TunnelAuthTest, TokenRules) {
  EXPECT_EQ(TunnelAuth::New("  ", std::chrono::seconds(0)), nullptr);
  EXPECT_TRUE(VerifyValue(nullptr, "", "stream", "GET", "/stream", 0));
  EXPECT_EQ(MakeToken(nullptr, "stream", "GET", "/stream", 0), "");
  auto a = TunnelAuth::New(" shared key ", std::chrono::seconds(0));
  ASSERT_NE(a, nullptr);
  auto same = TunnelAuth::New("shared key", std::chrono::seconds(-3));
  const int64_t t0 = 1'800'000'000;
  const std::string tok = a->Token("stream", "get", " /stream ", t0);
  EXPECT_EQ(tok.size(), 32u);
  EXPECT_EQ(tok, same->Token("stream", "GET", "/stream", t0));
  struct Case {
    std::string value, mode, method, path;
    int64_t now;
    bool ok;
  } cases[] = {
      {tok, "stream", "GET", "/stream", t0 + 60, true},
      {tok, "stream", "GET", "/stream", t0 + 61, false},
      {tok, "stream", "GET", "/stream", t0 - 30, true},
      {tok, "stream", "GET", "/stream", t0 - 61, false},
      {"Bearer " + tok, "stream", "GET", "/stream", t0, true},
      {"bEaReR   " + tok + " ", "stream", "GET", "/stream", t0, true},
      {tok, "poll", "GET", "/stream", t0, false},
      {tok, "stream", "POST", "/stream", t0, false},
      {tok, "stream", "GET", "/session", t0, false},
      {tok.substr(0, 31), "stream", "GET", "/stream", t0, false},
      {base64::Encode(base64::kRawURLEncoding, std::string(23, 'x')), "stream", "GET", "/stream", t0, false},
      {base64::Encode(base64::kRawURLEncoding, std::string(25, 'x')), "stream", "GET", "/stream", t0, false},
      {"", "stream", "GET", "/stream", t0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyValue(a, c.value, c.mode, c.method, c.path, c.now), c.ok) << c.value << " " << c.now;
  }
  // A token with '+' or '/' in place of '-' or '_' is refused.
  for (int i = 0; i < 200; ++i) {
    const std::string t = a->Token("poll", "POST", "/api/v1/upload", t0 + i);
    const size_t at = t.find_first_of("-_");
    if (at == std::string::npos) continue;
    std::string std_form = t;
    std_form[at] = t[at] == '-' ? '+' : '/';
    EXPECT_TRUE(VerifyValue(a, t, "poll", "POST", "/api/v1/upload", t0 + i));
    EXPECT_FALSE(VerifyValue(a, std_form, "poll", "POST", "/api/v1/upload", t0 + i));
    break;
  }
  auto other = TunnelAuth::New("other key", std::chrono::seconds(0));
  EXPECT_FALSE(other->Verify(tok, "stream", "GET", "/stream", t0));
}

TEST(TunnelAuthTest, EarlyDataAndAuthorizeBody) {
  const std::vector<uint8_t> payload = {0xFB, 0xFF, 0x00, 0x41};
  auto u = SetEarlyDataQuery("https://front.example/api/session?token=a%20b&auth=zz", payload);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, "https://front.example/api/session?auth=zz&ed=-_8AQQ&token=a+b");
  EXPECT_EQ(*SetEarlyDataQuery("https://x/session", {}), "https://x/session");
  auto back = ParseEarlyDataQuery("auth=zz&ed=-_8AQQ&token=a+b");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, payload);
  EXPECT_TRUE(ParseEarlyDataQuery("ed=%20%20")->empty());
  EXPECT_FALSE(ParseEarlyDataQuery("ed=ab+c").has_value());

  auto r = ParseAuthorizeResponse(AuthorizeBody("Tok_en-1", payload));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->token, "Tok_en-1");
  EXPECT_EQ(r->early_payload, payload);
  auto junk = ParseAuthorizeResponse("  xx token=abc.def\n ed= \n");
  ASSERT_TRUE(junk.has_value());
  EXPECT_EQ(junk->token, "abc");
  EXPECT_TRUE(junk->early_payload.empty());
  EXPECT_EQ(ParseAuthorizeResponse("token=").error().Text(), "empty token");
  EXPECT_EQ(ParseAuthorizeResponse("token=\ned=AA").error().Text(), "empty token");
  EXPECT_EQ(ParseAuthorizeResponse("tok=abc").error().Text(), "missing token");
  auto bad = ParseAuthorizeResponse("token=abc\ned=ab+c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("decode early authorize payload failed: ", 0), 0u);
}

TEST(HttpMask, LegacyHeaderBeforeStream) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<testing::ChunkConn>(ex);
    CO_ASSERT((co_await WriteRandomRequestHeaderWithPathRoot(*sink, "srv.example", "")).has_value());
    CO_ASSERT_EQ(sink->writes.size(), 1u);
    const auto& h = sink->writes[0];
    EXPECT_TRUE(LooksLikeHTTPRequestStart(std::span<const uint8_t>(h).first(4)));
    auto src = std::make_shared<testing::ChunkConn>(ex);
    src->Feed(h);
    BufferedConn r(src);
    auto c = co_await ConsumeHeader(r);
    EXPECT_FALSE(c.err);
    EXPECT_EQ(c.consumed, std::string(h.begin(), h.end()));
  });
}

}  // namespace
}  // namespace orvane::transport::sudoku::httpmask

#include "transport/websocket/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <regex>
#include <string>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/wrap/websocket.h"

namespace orvane::transport::websocket {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

Task<std::pair<net::ConnPtr, net::ConnPtr>> NewPipe() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return net::Pipe(ex, 1 << 20);
}

Task<void> Send(net::Conn& c, std::string s) {
  auto w = co_await c.Write(AsBytes(s));
  EXPECT_TRUE(w.has_value());
}

// The request head as the server received it.
Task<std::string> ReadHead(net::Conn& c) {
  std::string head;
  while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    uint8_t b;
    auto r = co_await c.Read(std::span<uint8_t>(&b, 1));
    if (!r) co_return head;
    head.push_back(static_cast<char>(b));
  }
  co_return head;
}

std::string KeyOf(const std::string& head) {
  std::smatch m;
  if (!std::regex_search(head, m, std::regex("Sec-WebSocket-Key: ([^\r]*)\r\n"))) return "";
  return m[1];
}

// Everything the connection yields until its first error, and that error's text.
Task<std::pair<std::string, std::string>> Drain(net::Conn& c) {
  std::string got;
  std::vector<uint8_t> b(7);  // small reads cross frame and chunk boundaries
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) co_return std::make_pair(got, r.error().Text());
    got.append(b.begin(), b.begin() + *r);
  }
}

std::string Frame(uint8_t first, std::string payload, bool masked = false, uint32_t key = 0) {
  auto h = FrameHeader(first & 0x0f, payload.size(), masked, key);
  h[0] = first;
  std::vector<uint8_t> p(payload.begin(), payload.end());
  if (masked) net::wrap::MaskWebSocket(key, p);
  return Str(h) + Str(p);
}

// The one answer a WebSocket server gives to this request.
std::string GoodAnswer(const std::string& head) {
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Accept: " +
         net::wrap::GetWebSocketSecAccept(KeyOf(head)) + "\r\n\r\n";
}

TEST(WebsocketRequest, Shapes) {
  struct Case {
    std::string name;
    WebsocketConfig cfg;
    std::string key, want, error;
  } cases[] = {
      {"plain", {.host = "a.test", .port = "80", .path = "/ws"}, "K", "GET /ws HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Orvane\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: K\r\nSec-WebSocket-Version: 13\r\n\r\n", ""},
      {"empty path becomes /", {.host = "a.test", .path = ""}, "K", "GET / HTTP/1.1\r\n", ""},
      {"path without slash gets one", {.host = "a.test", .path = "x?y=1"}, "K", "GET /x?y=1 HTTP/1.1\r\n", ""},
      {"IPv6 host line has no brackets or port", {.host = "2001:db8::1", .port = "443", .path = "/"}, "K", "Host: 2001:db8::1\r\n", ""},
      {"Host entry replaces the Host line once", {.host = "a.test", .path = "/", .headers = {{"Host", {"cdn.test"}}, {"X-A", {"1", "2"}}}}, "K", "GET / HTTP/1.1\r\nHost: cdn.test\r\nX-A: 1\r\nX-A: 2\r\nUser-Agent: Orvane\r\n", ""},
      {"own agent kept", {.host = "a.test", .path = "/", .headers = {{"User-Agent", {"me"}}}}, "K", "User-Agent: me\r\nConnection", ""},
      {"http-upgrade sends no key or version", {.host = "a.test", .path = "/"}, "", "Upgrade: websocket\r\n\r\n", ""},
      {"line break in path refused", {.host = "a.test", .path = "/a\r\nX: y"}, "K", "", "parse url"},
      {"line break in header refused", {.host = "a.test", .path = "/", .headers = {{"X", {"a\r\nY: b"}}}}, "K", "", "invalid header"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = UpgradeRequest(tc.cfg, tc.key);
    if (!tc.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(tc.error), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_NE(r->find(tc.want), std::string::npos) << *r;
    if (tc.key.empty()) EXPECT_EQ(r->find("Sec-WebSocket"), std::string::npos) << *r;
    EXPECT_EQ(r->find("Host:"), r->rfind("Host:")) << "Host sent twice: " << *r;
  }
}

TEST(WebsocketFrame, HeaderSizesAndBytes) {
  struct Case {
    uint64_t n;
    bool masked;
    std::vector<uint8_t> want;
  } cases[] = {
      {0, false, {0x82, 0x00}},
      {125, false, {0x82, 0x7d}},
      {126, false, {0x82, 0x7e, 0x00, 0x7e}},
      {65535, false, {0x82, 0x7e, 0xff, 0xff}},
      {65536, false, {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}},
      {125, true, {0x82, 0xfd, 0x04, 0x03, 0x02, 0x01}},
      {126, true, {0x82, 0xfe, 0x00, 0x7e, 0x04, 0x03, 0x02, 0x01}},
      {65536, true, {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    EXPECT_EQ(FrameHeader(0x2, tc.n, tc.masked, 0x01020304), tc.want);
  }
}

TEST(WebsocketHandshake, Answers) {
  const std::string accept_ok = "\x01";  // marker: put the right accept key in
  struct Case {
    std::string name;
    std::string answer;  // "\x01" in place of the right accept value
    std::string error;   // empty: the upgrade succeeds
  } cases[] = {
      {"good", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: \x01\r\n\r\n", ""},
      {"letter case of the values is free", "HTTP/1.1 101 OK\r\nconnection: UPGRADE\r\nUPGRADE: WebSocket\r\nsec-websocket-accept: \x01\r\n\r\n", ""},
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unexpected status: 200 OK"},
      {"101 without upgrade headers", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: \x01\r\n\r\n", "unexpected status: 101 Switching Protocols"},
      {"wrong accept key", "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", "unexpected Sec-Websocket-Accept"},
      {"accept key of a wrong length", "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: short\r\n\r\n", "unexpected Sec-Websocket-Accept length: 5"},
      {"no accept key", "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", "unexpected Sec-Websocket-Accept length: 0"},
      {"stream ends inside the answer", "HTTP/1.1 101 Switching", "stream ended inside the answer"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "malformed answer line"},
      {"bad header line", "HTTP/1.1 101 S\r\nnocolon\r\n\r\n", "malformed answer header"},
      {"endless head", "HTTP/1.1 101 S\r\nX: " + std::string(kMaxAnswerHead, 'a'), "answer head too long"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        std::string ans = tc.answer;
        if (auto at = ans.find('\x01'); at != std::string::npos) {
          ans.replace(at, 1, net::wrap::GetWebSocketSecAccept(KeyOf(head)));
        }
        co_await Send(*b, ans);
        b->Close();
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .port = "80", .path = "/"};
        auto c = co_await StreamWebsocketConn(a, cfg);
        if (tc.error.empty()) {
          EXPECT_TRUE(c.has_value()) << c.error().Text();
        } else {
          CO_ASSERT(!(c.has_value()));
          EXPECT_NE(c.error().Text().find(tc.error), std::string::npos) << c.error().Text();
        }
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
  }
}

TEST(WebsocketHandshake, RefusesWhatIsNotBuilt) {
  struct Case {
    std::string name;
    WebsocketConfig cfg;
    std::string error;
  } cases[] = {
      {"wss", {.host = "a", .tls = true}, "TLS (wss) is not built"},
      {"early data", {.host = "a", .max_early_data = 16}, "early data is not built"},
      {"ed in path", {.host = "a", .path = "/ws?ed=2048"}, "early data is not built"},
      {"fast open", {.host = "a", .v2ray_http_upgrade = true, .v2ray_http_upgrade_fast_open = true}, "fast open is not built"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto rec = std::make_shared<net::nettest::RecordingConn>(a);
      WebsocketConfig cfg = tc.cfg;
      auto c = co_await StreamWebsocketConn(rec, cfg);
      CO_ASSERT(!(c.has_value()));
      EXPECT_NE(c.error().Text().find(tc.error), std::string::npos) << c.error().Text();
      EXPECT_TRUE(rec->writes.empty()) << "nothing may be sent for a refused config";
    });
  }
}

TEST(WebsocketHandshake, HttpUpgradeIsUnframed) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    auto server = [b = b]() -> Task<void> {
      std::string head = co_await ReadHead(*b);
      EXPECT_EQ(head.find("Sec-WebSocket"), std::string::npos) << head;
      co_await Send(*b, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nraw bytes");
      b->Close();
    };
    auto client = [a = a]() -> Task<void> {
      WebsocketConfig cfg{.host = "a.test", .path = "/", .v2ray_http_upgrade = true};
      auto c = co_await StreamWebsocketConn(a, cfg);
      if (!(c.has_value())) { ADD_FAILURE() << c.error().Text(); co_return; }
      auto [got, err] = co_await Drain(**c);
      EXPECT_EQ(got, "raw bytes");
      EXPECT_EQ(err, net::ErrEOF().Text());
    };
    auto s = server();
    auto cl = client();
    auto both = std::move(s) && std::move(cl);
    co_await std::move(both);
  });
}

TEST(WebsocketConn, ReadsFrames) {
  const std::string eof = net::ErrEOF().Text();
  struct Case {
    std::string name;
    std::string frames;   // what the server sends after its answer, then it closes
    std::string want;     // payload read
    std::string error;    // the error that ends the reads
    std::string replies;  // frames the server must have received from the client (unmasked)
  } cases[] = {
      {"binary", Frame(0x82, "hello"), "hello", eof, ""},
      {"text and binary", Frame(0x81, "ab") + Frame(0x82, "cd"), "abcd", eof, ""},
      {"empty frame passed over", Frame(0x82, "") + Frame(0x82, "x"), "x", eof, ""},
      {"masked server frame", Frame(0x82, "masked payload over chunks", true, 0xa1b2c3d4), "masked payload over chunks", eof, ""},
      {"16-bit length", Frame(0x82, std::string(300, 'q')), std::string(300, 'q'), eof, ""},
      {"continuation and reserved skipped", Frame(0x00, "skip") + Frame(0x83, "skip too") + Frame(0x82, "keep"), "keep", eof, ""},
      {"ping answered with same payload", Frame(0x89, "pp") + Frame(0x82, "x"), "x", eof, Frame(0x8a, "pp")},
      {"pong ignored", Frame(0x8a, "zz") + Frame(0x82, "y"), "y", eof, ""},
      {"close answered and ends the stream", Frame(0x82, "a") + Frame(0x88, "\x03\xe8") + Frame(0x82, "never"), "a", eof, Frame(0x88, "\x03\xe8")},
      {"control frame over 125 bytes", Frame(0x89, std::string(126, 'p')), "", "control frame of 126 bytes", ""},
      {"64-bit length with the top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\x01", 10), "", "frame length over 2^63", ""},
      {"ends inside a payload", Frame(0x82, "0123456789").substr(0, 5), "012", "websocket error: unexpected EOF", ""},
      {"ends inside a header", std::string("\x82\x7e\x01", 3), "", "websocket error: unexpected EOF", ""},
      {"ends inside a masking key", std::string("\x82\x85\x01\x02", 4), "", "websocket error: unexpected EOF", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      std::string replies;
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        co_await Send(*b, GoodAnswer(head) + tc.frames);
        // Wait for the expected replies (one masked control frame adds a 4-byte key), then end.
        const size_t want = tc.replies.empty() ? 0 : tc.replies.size() + 4;
        std::vector<uint8_t> all(256);
        std::string raw;
        while (raw.size() < want) {
          auto r = co_await b->Read(all);
          if (!r) break;
          raw.append(all.begin(), all.begin() + *r);
        }
        if (raw.size() >= 6) {
          const size_t n = static_cast<uint8_t>(raw[1]) & 0x7f;
          EXPECT_TRUE(raw[1] & 0x80) << "client frames are masked";
          uint32_t key = 0;
          for (int i = 0; i < 4; ++i) key |= uint32_t(static_cast<uint8_t>(raw[2 + i])) << (8 * i);
          std::vector<uint8_t> p(raw.begin() + 6, raw.begin() + 6 + std::min(n, raw.size() - 6));
          net::wrap::MaskWebSocket(key, p);
          replies = raw.substr(0, 1) + std::string(1, static_cast<char>(n)) + Str(p);
        }
        b->Close();
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(a, cfg);
        if (!(c.has_value())) { ADD_FAILURE() << c.error().Text(); co_return; }
        auto [got, err] = co_await Drain(**c);
        EXPECT_EQ(got, tc.want);
        EXPECT_NE(err.find(tc.error), std::string::npos) << err;
        (*c)->Close();
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
      EXPECT_EQ(replies, tc.replies);
    });
  }
}

TEST(WebsocketConn, WritesOneMaskedBinaryFramePerWrite) {
  for (size_t n : {size_t{3}, size_t{126}, size_t{70000}}) {
    SCOPED_TRACE(n);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      std::string payload(n, '\0');
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 1);
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        co_await Send(*b, GoodAnswer(head));
        std::string raw;
        std::vector<uint8_t> buf(1 << 17);
        const size_t hl = n <= 125 ? 2 : n <= 65535 ? 4 : 10;
        while (raw.size() < hl + 4 + n) {
          auto r = co_await b->Read(buf);
          if (!r) break;
          raw.append(buf.begin(), buf.begin() + *r);
        }
        CO_ASSERT_EQ(raw.size(), hl + 4 + n);
        EXPECT_EQ(Str(FrameHeader(0x2, n, true, 0)).substr(0, hl), raw.substr(0, hl));
        uint32_t key = 0;
        for (int i = 0; i < 4; ++i) key |= uint32_t(static_cast<uint8_t>(raw[hl + i])) << (8 * i);
        std::vector<uint8_t> p(raw.begin() + hl + 4, raw.end());
        net::wrap::MaskWebSocket(key, p);
        EXPECT_EQ(Str(p), payload);
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(a, cfg);
        if (!(c.has_value())) { ADD_FAILURE() << c.error().Text(); co_return; }
        auto w = co_await (*c)->Write(AsBytes(payload));
        if (!(w.has_value())) { ADD_FAILURE() << w.error().Text(); co_return; }
        EXPECT_EQ(*w, n);
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
  }
}

}  // namespace
}  // namespace orvane::transport::websocket

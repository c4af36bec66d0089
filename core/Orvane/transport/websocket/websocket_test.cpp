/*
 * Runs the client and server sides of the WebSocket stream over an in-memory pipe, over loopback
 * TCP against Python peers and inside TLS, and checks both the bytes on the wire and the data
 * handed to callers. Typically one coroutine plays the peer: it reads the request head, derives
 * the accept value from the key in it and sends a scripted answer with hand-built frames, while a
 * second coroutine dials and reads or writes. The two are joined with && because each waits for
 * bytes the other sends. The frame builder used by the scripts rests on FrameHeader, which is
 * itself compared with literal bytes, so a fault there shows up in the header test first. Time is
 * the system's except in the end-of-stream test, which moves a manual clock by hand.
 */
#include "transport/websocket/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <regex>
#include <string>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/net/wrap/websocket.h"
#include "component/tls/tls.h"
#include "common/base64/base64.h"

namespace orvane::transport::websocket {
namespace {

// A client's settings on the system's clock, the one every dial here runs on.
WebsocketConfig Clocked(WebsocketConfig cfg) {
  // A dial without a clock is refused, so the configs in the tables, which carry none, pass
  // through here on their way to StreamWebsocketConn. The config is taken by value: the const
  // table row stays as written.
  cfg.clock = clock::System();
  return cfg;
}

using namespace boost::asio::experimental::awaitable_operators;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

// Copies byte for byte, zero bytes included, so binary frames can be compared as strings.
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Both ends run on the executor of the calling coroutine. Several tests write a whole script
// before anyone reads, so the pipe has to take it in without a reader: the longest, in the
// large-read test, is 131087 payload bytes plus 42 header bytes.
Task<std::pair<net::ConnPtr, net::ConnPtr>> NewPipe() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return net::Pipe(ex, orvane::clock::System(), 1 << 20);
}

// The text is taken by value so that it lives in this coroutine's frame: the write works on a view
// of it and may suspend. A failed write is recorded but does not stop the caller's script.
Task<void> Send(net::Conn& c, std::string s) {
  auto w = co_await c.Write(AsBytes(s));
  EXPECT_TRUE(w.has_value());
}

// The request head as the server received it.
Task<std::string> ReadHead(net::Conn& c) {
  std::string head;
  // The size test has to come first: with fewer than four bytes, size() - 4 would wrap around and
  // substr would throw.
  while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    uint8_t b;
    // One byte at a time, so that nothing behind the empty line is taken. The fast-open test
    // depends on this: its raw payload follows the head directly and is read from the same pipe
    // afterwards.
    auto r = co_await c.Read(std::span<uint8_t>(&b, 1));
    // An end or error inside the head returns what has come so far; KeyOf then finds no key in it
    // and yields an empty string.
    if (!r) co_return head;
    head.push_back(static_cast<char>(b));
  }
  co_return head;
}

std::string KeyOf(const std::string& head) {
  std::smatch m;
  // The match holds iterators into head, which is why head must outlive it; the return converts
  // the group to a string of its own. A request without a key, as in the http-upgrade variant,
  // gives an empty string.
  if (!std::regex_search(head, m, std::regex("Sec-WebSocket-Key: ([^\r]*)\r\n"))) return "";
  return m[1];
}

// Everything the connection yields until its first error, and that error's text.
Task<std::pair<std::string, std::string>> Drain(net::Conn& c) {
  std::string got;
  std::vector<uint8_t> b(7);  // small reads cross frame and chunk boundaries
  // The loop has no other way out than an error, so the peer must end the stream or break it, or
  // the test hangs. An orderly end counts as an error too, and callers tell the cases apart by the
  // returned text.
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) co_return std::make_pair(got, r.error().Text());
    got.append(b.begin(), b.begin() + *r);
  }
}

// Builds one frame for the scripted peer. FrameHeader always makes a final frame, so its first
// byte is replaced by the given one, which lets a case clear the final bit (0x02), set a reserved
// bit (0xc2) or use a reserved opcode (0x83). Inside this namespace the name means this function
// and hides the struct Frame.
std::string Frame(uint8_t first, std::string payload, bool masked = false, uint32_t key = 0) {
  auto h = FrameHeader(first & 0x0f, payload.size(), masked, key);
  h[0] = first;
  std::vector<uint8_t> p(payload.begin(), payload.end());
  // The header above already holds the key and the payload's length; masking changes neither, so
  // the order of the two steps is free.
  if (masked) net::wrap::MaskWebSocket(key, p);
  return Str(h) + Str(p);
}

// The one answer a WebSocket server gives to this request.
std::string GoodAnswer(const std::string& head) {
  // The accept value depends on the key of this very request, so the answer can only be built
  // after the head has been read and cannot be a constant in a table.
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Accept: " +
         net::wrap::GetWebSocketSecAccept(KeyOf(head)) + "\r\n\r\n";
}

TEST(WebsocketRequest, Shapes) {
  struct Case {
    std::string name;
    WebsocketConfig cfg;
    // want is a fragment searched for in the request, so a row spells out just the lines it is
    // about. A non-empty error turns the row round: the request must be refused with that text
    // somewhere in the message.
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
      // A refused request has no value, so the checks below must not look at it.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_NE(r->find(tc.want), std::string::npos) << *r;
    // An empty key selects the http-upgrade variant. Searching for the common prefix covers the
    // key and the version header at once.
    if (tc.key.empty()) {
      EXPECT_EQ(r->find("Sec-WebSocket"), std::string::npos) << *r;
    }
    // The first and the last occurrence are the same position only when there is a single Host
    // line. This guards the rows in which a Host entry of the header map takes the place of the
    // default line.
    EXPECT_EQ(r->find("Host:"), r->rfind("Host:")) << "Host sent twice: " << *r;
  }
}

// The sizes lie on both sides of each change of length form: up to 125 the length sits in the
// second byte, 126 to 65535 is written as 0x7e and two bytes, anything larger as 0x7f and eight
// bytes, high byte first. A masked header sets the top bit of the second byte, so 125 becomes 0x7d
// | 0x80 = 0xfd.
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
    // The key goes out from its low byte up, so 0x01020304 appears as 04 03 02 01 at the end of
    // the masked rows. The unmasked rows pass the same key and must not show it.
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
      // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
      // The closure is therefore a named local that lives until both tasks have ended; calling a
      // temporary lambda and awaiting the task later would leave the captures dangling.
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        std::string ans = tc.answer;
        // Rows with the marker byte get the accept value for the key just received; rows without
        // it are sent exactly as written, which is how the wrong, short and absent accept values
        // reach the client.
        if (auto at = ans.find('\x01'); at != std::string::npos) {
          ans.replace(at, 1, net::wrap::GetWebSocketSecAccept(KeyOf(head)));
        }
        co_await Send(*b, ans);
        // The close gives the row with the cut-off answer its end of stream. The endless head does
        // not depend on it: 19 bytes of status line and header name plus 8192 of value make 8211,
        // so the limit is passed before the end can be seen.
        b->Close();
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .port = "80", .path = "/"};
        auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
        if (tc.error.empty()) {
          // The streamed text is evaluated only when the expectation fails, so error() is not
          // called on a result that holds a connection.
          EXPECT_TRUE(c.has_value()) << c.error().Text();
        } else {
          // gtest's ASSERT macros leave with a plain return, which a coroutine may not contain;
          // the CO_ASSERT forms are used inside coroutines instead.
          CO_ASSERT(!(c.has_value()));
          EXPECT_NE(c.error().Text().find(tc.error), std::string::npos) << c.error().Text();
        }
      };
      auto s = server();
      auto cl = client();
      // Boost's && on awaitables runs both at the same time and resumes when both are done.
      // Awaiting the server first and the client second would hang, since the server begins by
      // waiting for the client's request.
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
  }
}

TEST(WebsocketHandshake, HttpUpgradeIsUnframed) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    auto server = [b = b]() -> Task<void> {
      std::string head = co_await ReadHead(*b);
      EXPECT_EQ(head.find("Sec-WebSocket"), std::string::npos) << head;
      // Payload and head leave in one write, so bytes the client took in while reading the answer
      // must come out of the returned connection first. The answer carries no accept value either,
      // and the client must not ask for one in this variant.
      co_await Send(*b, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nraw bytes");
      b->Close();
    };
    auto client = [a = a]() -> Task<void> {
      WebsocketConfig cfg{.host = "a.test", .path = "/", .v2ray_http_upgrade = true};
      auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
      if (!(c.has_value())) { ADD_FAILURE() << c.error().Text(); co_return; }
      auto [got, err] = co_await Drain(**c);
      EXPECT_EQ(got, "raw bytes");
      // Without framing, the end of the stream beneath is an ordinary end of data wherever it
      // falls.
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
  // Frames with zero bytes are given with an explicit length, because a string made from a plain
  // literal stops at the first zero. The truncated rows cut at chosen places: Frame(0x82,
  // "0123456789") is 12 bytes, so its first 5 are the header and "012", which is still delivered
  // before the error; 0x7e promises two length bytes and one follows; 0x85 announces a key of
  // which two bytes follow.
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
      {"fragmented message read as data", Frame(0x02, "fr") + Frame(0x89, "p") + Frame(0x00, "ag") + Frame(0x80, "ment") + Frame(0x82, "!"), "fragment!", eof, Frame(0x8a, "p")},
      {"ping answered with same payload", Frame(0x89, "pp") + Frame(0x82, "x"), "x", eof, Frame(0x8a, "pp")},
      {"pong ignored", Frame(0x8a, "zz") + Frame(0x82, "y"), "y", eof, ""},
      {"close answered and ends the stream", Frame(0x82, "a") + Frame(0x88, "\x03\xe8") + Frame(0x82, "never"), "a", eof, Frame(0x88, "\x03\xe8")},
      {"control frame over 125 bytes", Frame(0x89, std::string(126, 'p')), "", "control frame of 126 bytes", ""},
      {"64-bit length with the top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\x01", 10), "", "frame length over 2^63", ""},
      {"ends inside a payload", Frame(0x82, "0123456789").substr(0, 5), "012", "websocket error: unexpected EOF", ""},
      {"ends inside a header", std::string("\x82\x7e\x01", 3), "", "websocket error: unexpected EOF", ""},
      {"ends inside a masking key", std::string("\x82\x85\x01\x02", 4), "", "websocket error: unexpected EOF", ""},
      {"ends inside a fragmented message", Frame(0x02, "half"), "half", "websocket error: unexpected EOF", ""},
      {"continuation without a message", Frame(0x80, "stray") + Frame(0x82, "never"), "", "websocket error: continuation frame without a message", ""},
      {"new message inside a fragmented one", Frame(0x01, "a") + Frame(0x82, "b"), "a", "websocket error: new message inside a fragmented one", ""},
      {"reserved data opcode", Frame(0x83, "x") + Frame(0x82, "never"), "", "websocket error: reserved opcode 3", ""},
      {"reserved control opcode", Frame(0x8b, "x"), "", "websocket error: reserved opcode 11", ""},
      {"reserved bits", Frame(0xc2, "x"), "", "websocket error: reserved bits set", ""},
      {"fragmented control frame", Frame(0x09, "x"), "", "websocket error: fragmented control frame", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      std::string replies;
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        // The frames travel in the same write as the answer, so the client may already hold some
        // of them when the handshake ends. None may be lost on the way from the answer's reader to
        // the frame reader.
        co_await Send(*b, GoodAnswer(head) + tc.frames);
        // Wait for the expected replies (one masked control frame adds a 4-byte key), then end.
        const size_t want = tc.replies.empty() ? 0 : tc.replies.size() + 4;
        std::vector<uint8_t> all(256);
        std::string raw;
        // Rows without an expected reply have want = 0 and skip the loop, so the server closes at
        // once. With a reply expected, closing first could end the connection before the pong or
        // close frame has been written.
        while (raw.size() < want) {
          auto r = co_await b->Read(all);
          if (!r) break;
          raw.append(all.begin(), all.begin() + *r);
        }
        // Six bytes, two of header and four of key, are the smallest masked frame; below that the
        // indexing here would run past the data.
        if (raw.size() >= 6) {
          const size_t n = static_cast<uint8_t>(raw[1]) & 0x7f;
          EXPECT_TRUE(raw[1] & 0x80) << "client frames are masked";
          uint32_t key = 0;
          // The key is put together from the low byte up, the order Frame::key and MaskWebSocket
          // use: wire bytes 04 03 02 01 give 0x01020304.
          for (int i = 0; i < 4; ++i) key |= uint32_t(static_cast<uint8_t>(raw[2 + i])) << (8 * i);
          // The announced length is capped by what has really arrived, so an incomplete reply
          // shows as a mismatch rather than an access past the end.
          std::vector<uint8_t> p(raw.begin() + 6, raw.begin() + 6 + std::min(n, raw.size() - 6));
          net::wrap::MaskWebSocket(key, p);
          // Rebuilds the reply as an unmasked frame so that it can be compared with the table. A
          // pong for "pp" arrives as 8 bytes and becomes 8a 02 'p' 'p'. This works because the
          // replies are control frames, whose length fits the second byte.
          replies = raw.substr(0, 1) + std::string(1, static_cast<char>(n)) + Str(p);
        }
        b->Close();
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
        if (!(c.has_value())) { ADD_FAILURE() << c.error().Text(); co_return; }
        auto [got, err] = co_await Drain(**c);
        EXPECT_EQ(got, tc.want);
        // The expected error is a fragment, so rows can leave out the prefix that broken framing
        // puts in front of it.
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

// How each side ends its own stream (the relay's half-close). A server cannot end a websocket
// stream in a way that every client takes for a clean end, so it leaves the client a second (on
// its clock) to end first, then sends its close frame and reads on until the client's; a client
// ends the stream beneath, without a frame.
TEST(WebsocketConn, EndOfOwnStream) {
  // The bytes 03 e8 in a close frame are the status 1000, high byte first. Both server rows expect
  // the same close frame; what differs is when it comes, as the answer to the client's close or
  // when the second has run out.
  struct Case {
    std::string name;
    Role role;
    bool peer_closes_first;  // the peer sends its close frame inside the second
    std::string want;        // the bytes the peer sees after the data frame, in order
  } cases[] = {
      {"server, client ends first", Role::kServer, true, Frame(0x88, "\x03\xe8")},
      {"server, client silent", Role::kServer, false, Frame(0x88, "\x03\xe8")},
      {"client", Role::kClient, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      // This clock moves only on Advance, so the one-second grace period can be stopped just short
      // of its end without the test having to wait in real time.
      auto clock = std::make_shared<clock::ManualClock>();
      auto pipe = co_await NewPipe();
      net::ConnPtr a = pipe.first;
      // The connection is built directly on the pipe, without a handshake, so either role can be
      // tested with the same script. It must be owned by a shared_ptr because the class derives
      // from enable_shared_from_this.
      auto ws = std::make_shared<WebsocketConn>(net::wrap::BufferedConn::New(pipe.second), tc.role,
                                                clock);
      auto w = co_await ws->Write(AsBytes("answer"));
      CO_ASSERT(w);
      // The size of the first data frame: 2 header bytes and the 6 of "answer", plus 4 key bytes
      // when a client sends it, so 12 or 8. Reading exactly that much leaves only what CloseWrite
      // causes for the later looks at the pipe.
      const size_t frame = tc.role == Role::kClient ? 2 + 4 + 6 : 2 + 6;
      auto head = co_await net::nettest::ReadFull(*a, frame);
      CO_ASSERT(head);
      // This returns although the manual clock has not moved yet: the server's wait for the client
      // goes on after CloseWrite has come back, and the caller is free to read meanwhile.
      CO_ASSERT(co_await ws->CloseWrite());
      // Whatever the peer sees next, short of the second passing.
      auto peek = [&](std::chrono::milliseconds real) -> Task<std::string> {
        (void)a->SetReadDeadline(clock::System()->Now() + real);
        std::string got;
        std::vector<uint8_t> buf(64);
        for (;;) {
          auto r = co_await a->Read(buf);
          if (!r) break;
          got.append(buf.begin(), buf.begin() + *r);
        }
        (void)a->SetReadDeadline({});
        co_return got;
      };
      // One millisecond short of the grace period: a close frame seen now would have come too
      // early. The silent-client row adds the missing millisecond later.
      clock->Advance(std::chrono::milliseconds(999));
      // A client sends no close frame at all, so an empty look at the pipe is the whole check; the
      // steps after this belong to the server role.
      if (tc.role == Role::kClient) {
        EXPECT_EQ(co_await peek(std::chrono::milliseconds(200)), "") << "a frame from a client";
        co_return;
      }
      EXPECT_EQ(co_await peek(std::chrono::milliseconds(100)), "")
          << "the server ended its stream before the client had its second";
      // The server still reads what the client sends.
      co_await Send(*a, Frame(0x82, "late", true, 0x01020304));
      std::vector<uint8_t> buf(16);
      auto r = co_await ws->Read(buf);
      CO_ASSERT(r);
      EXPECT_EQ(Str(std::span(buf).first(*r)), "late");
      // Here the client's close arrives inside the grace period. The read that meets it ends the
      // stream and the answer goes out without waiting for the clock; letting the second pass
      // afterwards must not send another close frame.
      if (tc.peer_closes_first) {
        co_await Send(*a, Frame(0x88, "\x03\xe8", true, 0x01020304));
        auto end = co_await ws->Read(buf);
        EXPECT_FALSE(end);
        EXPECT_EQ(co_await peek(std::chrono::milliseconds(100)), tc.want) << "the answer";
        clock->Advance(std::chrono::seconds(1));
        co_await net::nettest::Settle();
        EXPECT_EQ(co_await peek(std::chrono::milliseconds(100)), "") << "a second close frame";
      } else {
        // 999 + 1 = 1000 ms: the period is over and the server sends its own close frame unasked.
        clock->Advance(std::chrono::milliseconds(1));
        co_await net::nettest::Settle();
        EXPECT_EQ(co_await peek(std::chrono::milliseconds(100)), tc.want);
        co_await Send(*a, Frame(0x88, "\x03\xe8", true, 0x01020304));
        auto end = co_await ws->Read(buf);
        EXPECT_FALSE(end);
        // The server's close frame is already out, so the client's late one ends the read but
        // brings no further frame.
        EXPECT_EQ(co_await peek(std::chrono::milliseconds(100)), "") << "the client's close answered";
      }
      (void)ws->Close();
    });
  }
}

// A large reader takes frames larger than the connection's first read-ahead in bulk: frames that
// arrived together come out of one read, frames crossing the grown buffer's edge or larger than
// it keep their boundaries and their unmasking offsets.
TEST(WebsocketConn, LargeReadsTakeLargeFramesInBulk) {
  // Every seventh byte is replaced by a letter that depends on its position: 'a' at 0, 'h' at 7,
  // 'o' at 14. The pattern repeats only after 182 bytes, so lost or shifted data and a wrong
  // unmasking offset show in the comparison, while the fill letter tells which frame a byte came
  // from.
  auto payload = [](size_t n, char c) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 7) s[i] = char('a' + i % 26);
    return s;
  };
  // In the edge row the first frame takes 8 header bytes and 32760 of payload, 32768 in all, so
  // the next header begins exactly at 32 KiB on the wire; the 32770-byte frame and the 65536-byte
  // one then start at uneven places. The reads of 40000 end inside frames, so the position within
  // a frame has to survive from one read to the next.
  struct Case {
    std::string name;
    Role role;  // a server reads masked frames, a client plain ones
    std::vector<size_t> frames;
    size_t read;
    bool one_read;  // all the frames come out of the first read
  } cases[] = {
      {"six 5000-byte frames, client", Role::kClient, {5000, 5000, 5000, 5000, 5000, 5000},
       64 * 1024, true},
      {"six 5000-byte frames, server", Role::kServer, {5000, 5000, 5000, 5000, 5000, 5000},
       64 * 1024, true},
      {"a frame larger than the buffer, then small ones", Role::kServer, {100000, 100, 3, 100},
       64 * 1024, false},
      {"frames crossing the buffer's edge", Role::kServer, {32760, 20, 32770, 1, 65536}, 40000,
       false},
      {"small reads after large ones", Role::kClient, {20000, 20000}, 4097, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto pipe = co_await NewPipe();
      net::ConnPtr a = pipe.first;
      auto ws = std::make_shared<WebsocketConn>(net::wrap::BufferedConn::New(pipe.second), tc.role,
                                                orvane::clock::System());
      std::string wire, want;
      for (size_t i = 0; i < tc.frames.size(); ++i) {
        const std::string p = payload(tc.frames[i], char('A' + i));
        want += p;
        // Each frame gets its own key: adding i * 0x01010101 changes all four bytes, so a key or
        // an offset carried over from the frame before would garble the text. A client reads plain
        // frames, so masking is used for the server role alone.
        wire += Frame(0x82, p, tc.role == Role::kServer, 0x11223344u + uint32_t(i) * 0x01010101u);
      }
      co_await Send(*a, wire);
      std::string got;
      std::vector<uint8_t> buf(tc.read);
      bool first = true;
      // Counts payload rather than waiting for an end of stream, because the far end stays open
      // and a further read would wait forever.
      while (got.size() < want.size()) {
        auto r = co_await ws->Read(buf);
        if (!r) {
          ADD_FAILURE() << r.error().Text();
          break;
        }
        // The whole script was written before this read, so the rows with one_read can ask for all
        // 6 * 5000 = 30000 bytes at once; the 64 KiB buffer has room for them.
        if (first && tc.one_read) {
          EXPECT_EQ(*r, want.size()) << "the first read";
        }
        first = false;
        got.append(buf.begin(), buf.begin() + static_cast<long>(*r));
      }
      // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of up to 131087
      // bytes; the lambda, run only on failure, reports the first differing index instead.
      EXPECT_TRUE(got == want) << "payload differs at " << [&] {
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
        return i;
      }();
      (void)a->Close();
      (void)ws->Close();
    });
  }
}

// Data frames that arrived together are handed out by one large read; a read stops before a
// control frame, never waits once it has bytes, and a framing fault found after some bytes ends
// the next read instead of losing them.
TEST(WebsocketConn, OneReadTakesTheDataFramesAlreadyHere) {
  // The fifty frames take 5 bytes each, 250 on the wire, and hold 150 bytes of payload that one
  // read must return. In the ping row the same kind of run is cut in two by the control frame, so
  // two reads of 10 bytes are expected.
  std::string fifty, ten_x, ten_y;
  for (int i = 0; i < 50; ++i) fifty += Frame(0x82, "abc");
  for (int i = 0; i < 10; ++i) ten_x += Frame(0x82, "x"), ten_y += Frame(0x82, "y");
  struct Case {
    std::string name;
    std::string frames;
    std::vector<std::string> reads;  // what each large read returns, in order
    std::string error;               // the error of the read after them
  } cases[] = {
      {"fifty small frames", fifty, {[] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "abc";
         return s;
       }()},
       net::ErrEOF().Text()},
      {"a ping in between", ten_x + Frame(0x89, "p") + ten_y,
       {std::string(10, 'x'), std::string(10, 'y')}, net::ErrEOF().Text()},
      {"fault after some bytes", Frame(0x01, "a") + Frame(0x82, "b"), {"a"},
       "websocket error: new message inside a fragmented one"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        // One write for everything: gathering several frames in the first read depends on their
        // being here already, not on timing between separate writes.
        co_await Send(*b, GoodAnswer(head) + tc.frames);
        std::vector<uint8_t> sink(256);
        // Takes the pong, if any, until the client is done.
        while (co_await b->Read(sink)) {
        }
      };
      auto client = [&, a = a, b = b]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
        if (!(c.has_value())) { ADD_FAILURE() << c.error().Text(); co_return; }
        std::vector<uint8_t> buf(64 * 1024);
        for (const auto& want : tc.reads) {
          auto r = co_await (*c)->Read(buf);
          if (!r) { ADD_FAILURE() << r.error().Text(); break; }
          EXPECT_EQ(std::string(buf.begin(), buf.begin() + *r), want);
        }
        // The client closes the far end itself, so that the end of stream cannot come before the
        // listed reads have been checked. In the fault row the peer stays open, and the error can
        // only come from the framing.
        if (tc.error == net::ErrEOF().Text()) b->Close();
        auto last = co_await (*c)->Read(buf);
        EXPECT_FALSE(last.has_value());
        if (!last) {
          EXPECT_NE(last.error().Text().find(tc.error), std::string::npos) << last.error().Text();
        }
        (*c)->Close();
        b->Close();
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
  }
}

TEST(WebsocketConn, WritesOneMaskedBinaryFramePerWrite) {
  // One size for each length form: 3 needs a 2-byte header, 126 a 4-byte one and 70000 a 10-byte
  // one, each followed by the 4 key bytes.
  for (size_t n : {size_t{3}, size_t{126}, size_t{70000}}) {
    SCOPED_TRACE(n);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      std::string payload(n, '\0');
      // The multiplier is odd, so the values run through all 256 byte values before they repeat,
      // and a wrong mask offset or a misplaced block does not go unnoticed.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 1);
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        co_await Send(*b, GoodAnswer(head));
        std::string raw;
        std::vector<uint8_t> buf(1 << 17);
        const size_t hl = n <= 125 ? 2 : n <= 65535 ? 4 : 10;
        // A large frame may arrive in several reads, so the loop collects until header, key and
        // payload are complete: 10 + 4 + 70000 = 70014 bytes for the largest size.
        while (raw.size() < hl + 4 + n) {
          auto r = co_await b->Read(buf);
          if (!r) break;
          raw.append(buf.begin(), buf.begin() + *r);
        }
        CO_ASSERT_EQ(raw.size(), hl + 4 + n);
        // The key is chosen by the client and unknown here, so only the first hl bytes are
        // compared: the header is built with key 0 and its last four bytes are cut off.
        EXPECT_EQ(Str(FrameHeader(0x2, n, true, 0)).substr(0, hl), raw.substr(0, hl));
        uint32_t key = 0;
        for (int i = 0; i < 4; ++i) key |= uint32_t(static_cast<uint8_t>(raw[hl + i])) << (8 * i);
        std::vector<uint8_t> p(raw.begin() + hl + 4, raw.end());
        net::wrap::MaskWebSocket(key, p);
        EXPECT_EQ(Str(p), payload);
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
        if (!(c.has_value())) { ADD_FAILURE() << c.error().Text(); co_return; }
        auto w = co_await (*c)->Write(AsBytes(payload));
        if (!(w.has_value())) { ADD_FAILURE() << w.error().Text(); co_return; }
        // The result counts the caller's payload, not the header and key bytes that went out with
        // it.
        EXPECT_EQ(*w, n);
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
  }
}


// A peer that breaks the framing without ending the stream: the read fails and the connection is
// closed, so the peer sees the end instead of a silent stall.
TEST(WebsocketConn, BrokenFramingClosesTheConnection) {
  // Three faults that can be told from the header: 0xf2 is a final binary frame with all three
  // reserved bits set, 0x80 continues a message that was never opened, and the last one has a
  // 64-bit length with the top bit set. None of them ends the stream, so only the client can do
  // that.
  for (const std::string& garbage : {std::string("\xf2\x01x", 3), Frame(0x80, "stray"),
                                     std::string("\x82\x7f\x80\0\0\0\0\0\0\x01", 10)}) {
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        // A valid frame goes first to show that data ahead of the fault is still delivered.
        co_await Send(*b, GoodAnswer(head) + Frame(0x82, "ok") + garbage);
        (void)b->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(5));
        std::vector<uint8_t> buf(64);
        for (;;) {
          auto r = co_await b->Read(buf);
          if (!r) {
            // The server never closes its end, so its read can stop in two ways: the client closed
            // the connection, or the five seconds ran out. Only the second is a failure.
            EXPECT_FALSE(net::ErrDeadlineExceeded().Text() == r.error().Text())
                << "the client kept the broken connection open";
            break;
          }
        }
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
        CO_ASSERT(c.has_value());
        auto [got, err] = co_await Drain(**c);
        EXPECT_EQ(got, "ok");
        // rfind with start 0 can match only at the very front, which makes this a test for the
        // prefix.
        EXPECT_EQ(err.rfind("websocket error: ", 0), 0u) << err;
        std::vector<uint8_t> four(4);
        auto again = co_await (*c)->Read(four);
        EXPECT_FALSE(again.has_value()) << "a broken stream must stay broken";
      };
      auto s = server();
      auto cl = client();
      co_await (std::move(s) && std::move(cl));
    });
  }
}

// A read stopped by its deadline is not a broken stream (the tunnel ends its peek at the client's
// first bytes that way, on the server side of every proxied connection): wherever the bytes
// stopped, inside a header, a length, a masking key, a payload or a control frame, the reads after
// the deadline is cleared go on from there and lose nothing.
TEST(WebsocketConn, ReadStoppedByItsDeadlineLosesNothing) {
  const std::string hello = Frame(0x82, "hello");
  const std::string longer = Frame(0x82, std::string(300, 'q'));
  const std::string masked = Frame(0x82, "masked payload", true, 0xa1b2c3d4);
  // A pong: a control frame that needs no answer from a peer that has already closed.
  const std::string pong = Frame(0x8a, "pong") + Frame(0x82, "after");
  // The cuts, counted from the first frame byte: 1 of 2 header bytes; 3 leaves one of the two
  // length bytes; 4 leaves two of the four key bytes; 6 + 5 stops five bytes into a masked
  // payload, so unmasking must go on at offset 5 and not at 0; 4 stops two bytes into the pong's
  // payload. The last row stops at a clean border, each frame being 3 bytes.
  struct Case {
    std::string name;
    std::string frames;
    size_t cut;        // bytes sent before the deadline passes; the rest after it is cleared
    std::string want;  // all payload read
  } cases[] = {
      {"inside a header", hello, 1, "hello"},
      {"inside a 16-bit length", longer, 3, std::string(300, 'q')},
      {"inside a masking key", masked, 4, "masked payload"},
      {"inside a masked payload", masked, 6 + 5, "masked payload"},
      {"inside a control frame", pong, 4, "after"},
      {"between frames", Frame(0x82, "a") + Frame(0x82, "b"), 3, "ab"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        co_await Send(*b, GoodAnswer(head) + tc.frames.substr(0, tc.cut));
        // The client's frame says its read has timed out.
        std::vector<uint8_t> buf(64);
        // Any byte from the client will do as the signal, so a single read is enough. Without
        // waiting for it the rest could arrive before the deadline and the interrupted read would
        // not happen.
        auto r = co_await b->Read(buf);
        CO_ASSERT(r.has_value());
        co_await Send(*b, tc.frames.substr(tc.cut));
        b->Close();
      };
      auto client = [&, a = a]() -> Task<void> {
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
        CO_ASSERT(c.has_value());
        std::string got;
        std::vector<uint8_t> buf(64);
        (void)(*c)->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(50));
        // Reading goes on until the deadline instead of stopping after one read, because some rows
        // deliver data before the cut: "a" in the last row, the first payload bytes in the masked
        // one.
        for (;;) {
          auto r = co_await (*c)->Read(buf);
          if (!r) {
            // A timeout and nothing else: a websocket error here would mean that a half-received
            // frame was taken for a broken one.
            EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
            break;
          }
          got += Str(std::span(buf).first(*r));
        }
        (void)(*c)->SetReadDeadline({});
        auto w = co_await (*c)->Write(AsBytes(std::string("go")));
        CO_ASSERT(w.has_value());
        auto [rest, err] = co_await Drain(**c);
        // How the payload is divided between the time before and after the deadline is left open;
        // only the joined text has to be complete.
        EXPECT_EQ(got + rest, tc.want);
        EXPECT_EQ(err, net::ErrEOF().Text());
      };
      auto s = server();
      auto cl = client();
      co_await (std::move(s) && std::move(cl));
    });
  }
}

// The in-place path: the header goes into the buffer's headroom and the payload is masked where
// it lies; the peer reads one frame with the header of the payload's size.
TEST(WebsocketConn, WriteBufferBuildsTheHeaderInPlace) {
  // The sizes are the last and first of each length form, where a header built backwards from the
  // payload would start at the wrong byte if the form were chosen wrongly.
  struct Case {
    size_t n;
    size_t header;  // without the 4 mask bytes
  } cases[] = {{125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      std::string payload(tc.n, '\0');
      for (size_t i = 0; i < tc.n; ++i) payload[i] = static_cast<char>(i * 13 + 5);
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        co_await Send(*b, GoodAnswer(head));
        std::string raw;
        std::vector<uint8_t> buf(1 << 17);
        while (raw.size() < tc.header + 4 + tc.n) {
          auto r = co_await b->Read(buf);
          if (!r) break;
          raw.append(buf.begin(), buf.begin() + *r);
        }
        CO_ASSERT_EQ(raw.size(), tc.header + 4 + tc.n);
        // FrameHeaderSize counts the masking key, the table does not. For 65536 bytes this is 10 +
        // 4 = 14, the whole of kFrontHeadroom.
        EXPECT_EQ(FrameHeaderSize(raw[0], raw[1]), tc.header + 4);
        auto f = ParseFrameHeader(AsBytes(raw));
        CO_ASSERT(f.has_value());
        EXPECT_TRUE(f->fin);
        EXPECT_EQ(f->opcode, 2);
        EXPECT_TRUE(f->masked);
        EXPECT_EQ(f->length, tc.n);
        std::vector<uint8_t> p(raw.begin() + static_cast<long>(tc.header + 4), raw.end());
        net::wrap::MaskWebSocket(f->key, p);
        EXPECT_EQ(Str(p), payload);
      };
      auto client = [&, a = a]() -> Task<void> {
        // The recorder lies between the WebSocket layer and the pipe, so it sees how many lower
        // writes a buffer causes, which the peer cannot tell from the bytes alone.
        auto rec = std::make_shared<net::nettest::RecordingConn>(a);
        WebsocketConfig cfg{.host = "a.test", .path = "/"};
        auto c = co_await StreamWebsocketConn(context::Background(), rec, Clocked(cfg));
        CO_ASSERT(c.has_value());
        EXPECT_EQ((*c)->FrontHeadroom(), kFrontHeadroom);
        // The headroom asked for is the one the connection reports, so even the 14-byte header of
        // the largest row fits in front of the payload.
        buf::Buffer bb = buf::Buffer::WithHeadroom(kFrontHeadroom, tc.n, 0);
        CO_ASSERT(bb.Write(AsBytes(payload)).has_value());
        // The upgrade request has been recorded already; the count is taken after it so that only
        // the buffer's own write is measured.
        const size_t before = rec->writes.size();
        auto st = co_await (*c)->WriteBuffer(std::move(bb));
        CO_ASSERT(st.has_value());
        EXPECT_EQ(rec->writes.size(), before + 1) << "one lower write per buffer";
      };
      auto s = server();
      auto cl = client();
      co_await (std::move(s) && std::move(cl));
    });
  }
}

TEST(WebsocketEarlyData, PathParameter) {
  // In the second row ed=10 is taken out and the rest is written anew, sorted by name, which also
  // turns %20 into a plus sign. The rows with a value that is no plain decimal number keep path
  // and limits untouched, and so does the row with the bad escape %zz, although its ed=5 alone
  // would be valid.
  struct Case {
    std::string path, want_path;
    int64_t want_max;
    std::string want_header;
  } cases[] = {
      {"/ws?ed=2048", "/ws", 2048, "Sec-WebSocket-Protocol"},
      {"/ws?b=2&ed=10&a=x%20y", "/ws?a=x+y&b=2", 10, "Sec-WebSocket-Protocol"},
      {"/ws?ed=abc", "/ws?ed=abc", 0, ""},
      {"/ws?ed=", "/ws?ed=", 0, ""},
      {"/ws?ed=-5", "/ws?ed=-5", 0, ""},
      {"/ws?x=%zz&ed=5", "/ws?x=%zz&ed=5", 0, ""},
      {"/ws", "/ws", 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    WebsocketConfig cfg{.path = tc.path};
    ApplyEarlyDataPath(cfg);
    EXPECT_EQ(cfg.path, tc.want_path);
    EXPECT_EQ(cfg.max_early_data, tc.want_max);
    EXPECT_EQ(cfg.early_data_header_name, tc.want_header);
  }
}

// Byte values that differ from their neighbours and repeat only after 256 bytes (7, 38, 69, 100,
// ...). They include values above 127, so the early data has to go through Base64 as real binary.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  return p;
}

// Early data: nothing is sent before the first write; the first bytes of it travel in the
// request (in the header or the path), the rest as the first frame after the answer.
TEST(WebsocketEarlyData, FirstWriteCarriesTheUpgrade) {
  // early is the smaller of the first write and the limit. With 3000 bytes and ed=2048, the
  // request carries 2048 and a frame the other 952; with a first write of 100 everything fits the
  // request and no frame follows it.
  struct Case {
    std::string name;
    WebsocketConfig cfg;
    size_t first;        // bytes of the first write
    size_t early;        // of them in the request
    bool in_path;        // the early text is appended to the path
    std::string target;  // the request line's target without the early text
  } cases[] = {
      {"ed in path", {.host = "a.test", .path = "/ws?ed=2048"}, 3000, 2048, false, "/ws"},
      {"short first write", {.host = "a.test", .path = "/ws?ed=2048"}, 100, 100, false, "/ws"},
      {"max-early-data with its own header", {.host = "a.test", .path = "/e", .max_early_data = 64, .early_data_header_name = "X-Early"}, 80, 64, false, "/e"},
      {"no header name: appended to the path", {.host = "a.test", .path = "/p", .max_early_data = 16}, 20, 16, true, "/p"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      const std::vector<uint8_t> data = Pattern(tc.first);
      // The expected text is the URL-safe alphabet without padding, over the first tc.early bytes
      // only, since it must fit a header line or a path without further escaping.
      const std::string text = base64::Encode(
          base64::kRawURLEncoding, std::string_view(reinterpret_cast<const char*>(data.data()), tc.early));
      auto rec = std::make_shared<net::nettest::RecordingConn>(a);
      auto c = co_await StreamWebsocketConn(context::Background(), rec, Clocked(tc.cfg));
      CO_ASSERT(c.has_value());
      EXPECT_TRUE(rec->writes.empty()) << "bytes sent before the first write";
      // The connection is already handed out but still owes its upgrade, and callers can ask for
      // that; after the first write has returned the same question must be answered with no.
      EXPECT_TRUE(net::wrap::NeedHandshake(*c));
      std::string reply_got;
      auto server = [&, b = b]() -> Task<void> {
        std::string head = co_await ReadHead(*b);
        const std::string line = head.substr(0, head.find("\r\n"));
        if (tc.in_path) {
          EXPECT_EQ(line, "GET " + tc.target + text + " HTTP/1.1");
        } else {
          EXPECT_EQ(line, "GET " + tc.target + " HTTP/1.1");
          // A row with "ed" in its path names no header: the dial sets the default name on its own
          // copy of the config, so the row has to fall back to it here.
          const std::string name = tc.cfg.early_data_header_name.empty() ? "Sec-WebSocket-Protocol"
                                                                         : tc.cfg.early_data_header_name;
          EXPECT_NE(head.find("\r\n" + name + ": " + text + "\r\n"), std::string::npos) << head;
        }
        // The reply leaves together with the answer, before any frame of the client is read. It
        // wakes the reader that was started before the upgrade and shows that frames behind the
        // answer are kept.
        co_await Send(*b, GoodAnswer(head) + Frame(0x82, "reply"));
        // The rest of the first write, then the second write, each one frame.
        std::string raw;
        std::vector<uint8_t> buf(8192);
        const size_t rest = tc.first - tc.early;
        // The wire size of both writes. A rest of 952 takes an 8-byte header, so 960, and "second"
        // takes 6 + 6 = 12, which makes 972; a rest of 16 takes 6 + 16 + 12 = 34; with no rest
        // only the 12 remain.
        const size_t want = (rest ? (rest <= 125 ? 6 : 8) + rest : 0) + 6 + 6;
        while (raw.size() < want) {
          auto r = co_await b->Read(buf);
          if (!r) break;
          raw.append(buf.begin(), buf.begin() + *r);
        }
        CO_ASSERT_EQ(raw.size(), want);
        size_t at = 0;
        if (rest) {
          auto f = ParseFrameHeader(AsBytes(raw));
          CO_ASSERT(f.has_value());
          CO_ASSERT_EQ(f->length, rest);
          std::vector<uint8_t> p(raw.begin() + static_cast<long>(f->header_size),
                                 raw.begin() + static_cast<long>(f->header_size + rest));
          net::wrap::MaskWebSocket(f->key, p);
          // The frame must start with the byte right after the early part: a repeated or skipped
          // byte at the seam between request and frame would show here.
          EXPECT_EQ(p, std::vector<uint8_t>(data.begin() + static_cast<long>(tc.early), data.end()));
          at = f->header_size + rest;
        }
        // Skips the frame with the rest, if there was one, and parses the second write's frame
        // behind it.
        auto f = ParseFrameHeader(AsBytes(raw).subspan(at));
        CO_ASSERT(f.has_value());
        std::vector<uint8_t> p(raw.begin() + static_cast<long>(at + 6), raw.end());
        net::wrap::MaskWebSocket(f->key, p);
        EXPECT_EQ(Str(p), "second");
      };
      auto reader = [&, c = *c]() -> Task<void> {
        // Started before the first write: waits for the upgrade.
        std::vector<uint8_t> buf(16);
        auto r = co_await c->Read(buf);
        CO_ASSERT(r.has_value());
        reply_got = Str(std::span(buf).first(*r));
      };
      auto writer = [&, c = *c]() -> Task<void> {
        auto w = co_await c->Write(data);
        CO_ASSERT(w.has_value());
        // The count covers the whole first write, the bytes in the request included, so a caller
        // does not send them again.
        EXPECT_EQ(*w, data.size());
        EXPECT_FALSE(net::wrap::NeedHandshake(c));
        auto w2 = co_await c->Write(AsBytes(std::string("second")));
        EXPECT_TRUE(w2.has_value());
      };
      auto s = server();
      auto r = reader();
      auto w = writer();
      co_await (std::move(s) && std::move(r) && std::move(w));
      EXPECT_EQ(reply_got, "reply");
    });
  }
}

TEST(WebsocketEarlyData, CloseBeforeTheFirstWrite) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    WebsocketConfig cfg{.host = "a.test", .path = "/ws?ed=16"};
    auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
    CO_ASSERT(c.has_value());
    auto reader = [c = *c]() -> Task<void> {
      std::vector<uint8_t> buf(4);
      auto r = co_await c->Read(buf);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), net::ErrClosedPipe().Text());
    };
    auto closer = [c = *c]() -> Task<void> {
      // Posting puts the close at the back of the executor's queue, so the reader is already
      // waiting for the upgrade when it comes. The point is to wake a read that no answer will
      // ever reach.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      (void)c->Close();
      co_return;
    };
    co_await (reader() && closer());
    // A write after the close must not start the upgrade; it fails with the same error as the read
    // that was waiting.
    auto w = co_await (*c)->Write(AsBytes(std::string("late")));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Text(), net::ErrClosedPipe().Text());
    std::vector<uint8_t> buf(4);
    auto r = co_await b->Read(buf);
    EXPECT_FALSE(r.has_value()) << "the underlying connection must be closed";
  });
}

// A failed upgrade on the first write closes the connection and names the step.
TEST(WebsocketEarlyData, FailedUpgradeOnFirstWrite) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    WebsocketConfig cfg{.host = "a.test", .path = "/ws?ed=16"};
    auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
    CO_ASSERT(c.has_value());
    auto server = [b = b]() -> Task<void> {
      (void)co_await ReadHead(*b);
      co_await Send(*b, "HTTP/1.1 403 Forbidden\r\n\r\n");
    };
    auto writer = [c = *c]() -> Task<void> {
      auto w = co_await c->Write(AsBytes(std::string("hello")));
      CO_ASSERT(!w.has_value());
      EXPECT_EQ(w.error().Text(), "failed to dial WebSocket: unexpected status: 403 Forbidden");
      // The failure is final: another write does not try the upgrade again on the same connection.
      auto w2 = co_await c->Write(AsBytes(std::string("again")));
      EXPECT_FALSE(w2.has_value());
    };
    co_await (server() && writer());
  });
}

// http-upgrade with fast open: the connection is handed out before the answer, the first write
// goes out at once, and the answer is checked on the first read.
TEST(WebsocketHandshake, HttpUpgradeFastOpen) {
  struct Case {
    std::string answer;
    std::string want;  // read, or the read's error
    bool ok;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nresp", "resp", true},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "unexpected status: 403 Forbidden", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      WebsocketConfig cfg{.host = "a.test", .path = "/", .v2ray_http_upgrade = true,
                          .v2ray_http_upgrade_fast_open = true};
      // The server answers only after the payload: a client that waited would hang here.
      auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(cfg));
      CO_ASSERT(c.has_value());
      EXPECT_TRUE(net::wrap::NeedHandshake(*c));
      // Everything runs in one coroutine with no second task, so this write has to finish while
      // the answer is still outstanding.
      auto w = co_await (*c)->Write(AsBytes(std::string("payload")));
      CO_ASSERT(w.has_value());
      std::string head = co_await ReadHead(*b);
      EXPECT_EQ(head.find("Sec-WebSocket"), std::string::npos);
      // ReadHead stopped at the empty line, so the 7 bytes of "payload" are next, raw and without
      // a frame header.
      std::vector<uint8_t> buf(7);
      auto r = co_await b->Read(buf);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(Str(std::span(buf).first(*r)), "payload");
      co_await Send(*b, tc.answer);
      std::vector<uint8_t> in(16);
      auto got = co_await (*c)->Read(in);
      if (tc.ok) {
        CO_ASSERT(got.has_value());
        EXPECT_EQ(Str(std::span(in).first(*got)), tc.want);
      } else {
        CO_ASSERT(!got.has_value());
        EXPECT_EQ(got.error().Text(), tc.want);
        auto again = co_await (*c)->Read(in);
        EXPECT_FALSE(again.has_value()) << "the stored answer error is returned again";
      }
    });
  }
}

// Our server side behind an HTTP head reader, with our client: both directions, early data and
// the unframed variant.
Task<Result<net::ConnPtr>> Serve(net::ConnPtr c, Request* seen) {
  // One buffered connection serves the head reader, the response writer and the resulting stream.
  // Bytes that arrived behind the head stay in it, and a second buffer on top of the same
  // connection would miss them.
  auto bio = net::wrap::BufferedConn::New(std::move(c));
  auto req = co_await ReadRequestHead(*bio);
  // On a bad head the caller's request is left unset, so it may be used only after the result has
  // been checked.
  if (!req) co_return Fail(req.error());
  *seen = *req;
  // The writer is needed only until the upgrade has finished, so a local is enough; the connection
  // itself is held through the shared pointer.
  ConnResponseWriter w(bio);
  co_return co_await StreamUpgradedWebsocketConn(w, *req, orvane::clock::System());
}

TEST(WebsocketServer, AgainstOurClient) {
  struct Case {
    std::string name;
    WebsocketConfig cfg;
    bool raw;
  } cases[] = {
      {"framed", {.host = "a.test", .path = "/t"}, false},
      {"framed with early data", {.host = "a.test", .path = "/t?ed=8"}, false},
      {"http-upgrade", {.host = "a.test", .path = "/t", .v2ray_http_upgrade = true}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto server = [&, b = b]() -> Task<void> {
        Request req;
        auto s = co_await Serve(b, &req);
        CO_ASSERT(s.has_value());
        EXPECT_EQ(IsV2rayHttpUpdate(req), tc.raw);
        // The row with "?ed=8" must arrive as a bare "/t" too: the parameter is a setting for the
        // client and is not sent.
        EXPECT_EQ(req.target, "/t");
        std::vector<uint8_t> buf(64);
        std::string got;
        // 12 is the length of "hello, world". With early data the text comes in two parts, "hello,
        // w" from the request and "orld" from the first frame, so one read need not return all of
        // it.
        while (got.size() < 12) {
          auto r = co_await (*s)->Read(buf);
          CO_ASSERT(r.has_value());
          got += Str(std::span(buf).first(*r));
        }
        EXPECT_EQ(got, "hello, world");
        auto w = co_await (*s)->Write(AsBytes(std::string("answer")));
        EXPECT_TRUE(w.has_value());
      };
      auto client = [&, a = a]() -> Task<void> {
        auto c = co_await StreamWebsocketConn(context::Background(), a, Clocked(tc.cfg));
        CO_ASSERT(c.has_value());
        auto w = co_await (*c)->Write(AsBytes(std::string("hello, world")));
        CO_ASSERT(w.has_value());
        std::vector<uint8_t> buf(64);
        auto r = co_await (*c)->Read(buf);
        CO_ASSERT(r.has_value());
        EXPECT_EQ(Str(std::span(buf).first(*r)), "answer");
      };
      co_await (server() && client());
    });
  }
}

TEST(WebsocketServer, AnswerAndEarlyDataForms) {
  // The bytes fb ff and a space give "+/8g" in the standard alphabet, so the second row needs both
  // characters that differ from the URL-safe one, and its 8 bytes end with a padding sign. The
  // last row uses a fixed key and accept value, which checks the computation against literal text
  // instead of against itself.
  struct Case {
    std::string name;
    std::string request;
    std::string accept;  // expected Sec-Websocket-Accept line; empty: none
    std::string first;   // what the first read returns
  } cases[] = {
      {"unframed variant answers without a key", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw", "", "raw"},
      {"standard Base64 with padding in the protocol header", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: " + base64::Encode(base64::kStdEncoding, "\xfb\xff early") + "\r\n\r\nlate", "", "\xfb\xff earlylate"},
      {"undecodable protocol header is no early data", "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nSec-WebSocket-Protocol: chat, superchat\r\n\r\nx", "", "x"},
      {"key answered", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + Frame(0x82, "f", true, 0x11223344), "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", "f"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      // The complete request with its payload is in the pipe before the server starts, so the head
      // reader must leave the bytes behind the empty line for the stream.
      co_await Send(*a, tc.request);
      Request req;
      auto s = co_await Serve(b, &req);
      CO_ASSERT(s.has_value());
      std::string head = co_await ReadHead(*a);
      EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
      if (tc.accept.empty()) {
        EXPECT_EQ(head.find("Sec-Websocket-Accept"), std::string::npos) << head;
      } else {
        EXPECT_NE(head.find(tc.accept), std::string::npos) << head;
      }
      std::vector<uint8_t> buf(64);
      auto r = co_await (*s)->Read(buf);
      CO_ASSERT(r.has_value());
      // One read returns the early data and the raw bytes behind it joined, "late" directly after
      // "early"; in the undecodable row the stream begins with the raw byte alone.
      EXPECT_EQ(Str(std::span(buf).first(*r)), tc.first);
    });
  }
}

TEST(WebsocketServer, UpgradeChecks) {
  // The header name is in small letters and the value in mixed case, so one request covers both
  // comparisons. Having no key, it is the http-upgrade variant as well.
  auto req = ParseRequestHead("GET /x HTTP/1.1\r\nupgrade: WebSocket\r\n\r\n");
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(IsWebSocketUpgrade(*req)) << "the Upgrade value is compared ignoring case";
  EXPECT_TRUE(IsV2rayHttpUpdate(*req));
  auto plain = ParseRequestHead("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(IsWebSocketUpgrade(*plain));
  // In turn: no target, no version, a header line without a colon, and a header with an empty
  // name.
  for (std::string bad : {"GET\r\n\r\n", "GET /x\r\n\r\n", "GET /x HTTP/1.1\r\nno colon\r\n\r\n",
                          "GET /x HTTP/1.1\r\n: v\r\n\r\n"}) {
    EXPECT_FALSE(ParseRequestHead(bad).has_value()) << bad;
  }
}

class NoHijack final : public ResponseWriter {
 public:
  Headers& Header() override { return h_; }
  void WriteHeader(int) override {}
  bool CanHijack() const override { return false; }
  // Has to exist because the base class declares it pure. Its text differs from the one the test
  // expects, so a refusal that came from calling it would be noticed.
  Result<std::shared_ptr<net::wrap::BufferedConn>> Hijack() override {
    return Fail(Error::New("no"));
  }
  Headers h_;
};

TEST(WebsocketServer, RefusesAWriterWithoutItsConnection) {
  RunCo([&]() -> Task<void> {
    NoHijack w;
    // The request is empty and has no Upgrade header; the expected error must still be the one
    // about the connection.
    Request r;
    auto c = co_await StreamUpgradedWebsocketConn(w, r, orvane::clock::System());
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().Text(), "invalid connection, maybe HTTP/2");
  });
}

// wss: the client runs its own TLS step (ALPN "http/1.1" by default) and the upgrade inside it.
TEST(WebsocketHandshake, Wss) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    // The key pair is made once and kept for the whole run of the program; a static local is
    // initialised on the first pass only.
    static const auto generated = component::ca::NewRandomTLSKeyPair("p256");
    auto kp = component::ca::ParseKeyPair(generated->cert_pem, generated->key_pem);
    auto scfg = std::make_shared<component::tls::ServerConfig>();
    scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
    // The server would take h2 as well, but the client offers only http/1.1. The upgrade is an
    // HTTP/1.1 request, so the negotiated protocol is checked below.
    scfg->next_protos = {"h2", "http/1.1"};
    auto server = [&, b = b]() -> Task<void> {
      // Kept in a variable of its own because the negotiated protocol is asked from the TLS
      // connection after the stream has been laid on top of it.
      auto t = component::tls::Conn::Server(b, scfg);
      Request req;
      auto s = co_await Serve(t, &req);
      CO_ASSERT(s.has_value());
      EXPECT_EQ(t->State().negotiated_protocol, "http/1.1");
      std::vector<uint8_t> buf(64);
      auto r = co_await (*s)->Read(buf);
      CO_ASSERT(r.has_value());
      auto w = co_await (*s)->Write(std::span(buf).first(*r));
      EXPECT_TRUE(w.has_value());
    };
    auto client = [&, a = a]() -> Task<void> {
      auto tc = std::make_shared<component::ca::ClientConfig>();
      tc->clock = orvane::clock::System();
      // The certificate was generated for this test and has no root to be checked against, so
      // verification is switched off here.
      tc->insecure_skip_verify = true;
      tc->next_protos = {"http/1.1"};
      WebsocketConfig cfg{.host = "a.test", .path = "/s", .tls = true, .tls_config = tc};
      // The recorder sits beneath TLS and therefore sees what really goes over the wire.
      auto rec = std::make_shared<net::nettest::RecordingConn>(a);
      auto c = co_await StreamWebsocketConn(context::Background(), rec, Clocked(cfg));
      CO_ASSERT(c.has_value());
      auto w = co_await (*c)->Write(AsBytes(std::string("secret words")));
      CO_ASSERT(w.has_value());
      std::vector<uint8_t> buf(64);
      auto r = co_await (*c)->Read(buf);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(Str(std::span(buf).first(*r)), "secret words");
      std::string wire;
      // All recorded writes are joined first, so a word divided between two of them would still be
      // found.
      for (const auto& x : rec->written) wire += Str(x);
      EXPECT_EQ(wire.find("Upgrade"), std::string::npos) << "the upgrade went out in clear";
      EXPECT_EQ(wire.find("secret"), std::string::npos);
    };
    co_await (server() && client());
  });
}


// "wss" without TLS settings is refused before a byte goes out, never checked against the system's
// roots alone.
TEST(Websocket, TlsWithoutSettingsIsRefusedBeforeAnyByte) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    WebsocketConfig cfg{.host = "a.test", .path = "/s", .tls = true};
    cfg.clock = orvane::clock::System();
    auto rec = std::make_shared<net::nettest::RecordingConn>(a);
    auto c = co_await StreamWebsocketConn(context::Background(), rec, Clocked(cfg));
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().Text(), "websocket: no TLS settings given");
    EXPECT_TRUE(rec->written.empty());
  });
}

// Against an independent implementation (python3-websockets): its server checks that our frames
// are masked, sends a fragmented message, pings and closes; its client does the same against our
// server side, which must not mask.
constexpr const char* kPython = "/usr/bin/python3";

bool HavePythonWebsockets() {
  // The shell returns 0 only if Python starts and the import works. A machine without either gives
  // another status, and the interop tests are skipped, not failed.
  return std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0;
}

std::string WriteScript(const std::string& name, const std::string& text) {
  // gtest's temporary directory ends with a separator, so the name can be appended as it is.
  const std::string path = ::testing::TempDir() + name;
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

// Reads until the other program closes its output, so it returns only once the script is done
// writing.
std::string ReadAll(FILE* f) {
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  return out;
}

TEST(WebsocketInterop, OurClientAgainstPythonServer) {
  if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  const std::string script = WriteScript("ws_server.py", R"(
import asyncio, websockets
async def main():
    done = asyncio.get_running_loop().create_future()
    async def handler(ws, path=None):
        try:
            msg = await ws.recv()
            await ws.send(msg)
            await ws.send([b"frag-", b"men", b"ted"])
            await asyncio.wait_for(await ws.ping(b"are you there"), 5)
            await ws.send(b"x" * 70000)
            await ws.close()
            done.set_result("OK " + ws.path)
        except Exception as e:
            done.set_result("FAIL %r" % e)
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        print(await asyncio.wait_for(done, 20), flush=True)
asyncio.run(main())
)");
  FILE* py = popen((std::string(kPython) + " " + script).c_str(), "r");
  ASSERT_NE(py, nullptr);
  char line[64] = {};
  // Blocks until the script prints its port, which it does after its listener is up, so the dial
  // below cannot come too early. The port is chosen by the system, hence the need to ask.
  ASSERT_NE(std::fgets(line, sizeof line, py), nullptr);
  const int port = std::atoi(line);
  // atoi gives 0 for a line without a number, so unexpected output stops the test here.
  ASSERT_GT(port, 0);
  RunCo([&]() -> Task<void> {
    auto tcp = co_await net::DialTCP(context::Background(),
                                     netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
    CO_ASSERT(tcp.has_value());
    WebsocketConfig cfg{.host = "127.0.0.1", .port = std::to_string(port), .path = "/py?ed=4"};
    auto c = co_await StreamWebsocketConn(context::Background(), *tcp, Clocked(cfg));
    CO_ASSERT(c.has_value());
    // The first four bytes travel as early data, which this server ignores: it sees the rest.
    auto w = co_await (*c)->Write(AsBytes(std::string("....hello")));
    CO_ASSERT(w.has_value());
    // The script waits for a pong before it sends the 70000 bytes, and pings are answered while
    // reading, so it is this loop that keeps the other side going until its close ends the stream.
    auto [got, err] = co_await Drain(**c);
    EXPECT_EQ(got, "hello" + std::string("frag-mented") + std::string(70000, 'x'));
    EXPECT_EQ(err, net::ErrEOF().Text());
    (void)(*c)->Close();
  });
  // The rest of the output is read before pclose, which waits for the script to exit; the port
  // line was taken earlier, so only the verdict is left. Its path has lost the ed parameter.
  const std::string rest = ReadAll(py);
  pclose(py);
  EXPECT_EQ(rest, "OK /py\n");
}

TEST(WebsocketInterop, PythonClientAgainstOurServer) {
  if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  const std::string script = WriteScript("ws_client.py", R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/srv" % sys.argv[1], max_size=None) as ws:
        await ws.send(b"hello")
        await ws.send([b"ab", b"cd"])
        await ws.send("txt")
        await asyncio.wait_for(await ws.ping(b"p1"), 5)
        await ws.send(b"end")
        reply = await ws.recv()
        print("OK" if reply == b"bye" else "FAIL %r" % reply, flush=True)
asyncio.run(main())
)");
  // Declared outside the coroutine because the script's verdict is read after it has ended.
  FILE* py = nullptr;
  RunCo([&]() -> Task<void> {
    auto l = net::TCPListener::Listen(co_await boost::asio::this_coro::executor,
                                      netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l.has_value());
    // The script starts only once the listener exists and has a port, so its connect cannot be
    // refused for coming first.
    py = popen((std::string(kPython) + " " + script + " " +
                std::to_string((*l)->AddrPort().port()))
                   .c_str(),
               "r");
    CO_ASSERT(py != nullptr);
    auto c = co_await (*l)->Accept();
    CO_ASSERT(c.has_value());
    Request seen;
    auto bio = net::wrap::BufferedConn::New(*c);
    auto req = co_await ReadRequestHead(*bio);
    CO_ASSERT(req.has_value());
    EXPECT_EQ(req->target, "/srv");
    EXPECT_TRUE(IsWebSocketUpgrade(*req));
    ConnResponseWriter rw(bio);
    auto s = co_await StreamUpgradedWebsocketConn(rw, *req, orvane::clock::System());
    CO_ASSERT(s.has_value());
    std::string got;
    std::vector<uint8_t> buf(64);
    // 5 + 4 + 3 + 3 = 15 bytes: "hello", the two fragments "ab" and "cd", the text "txt" and
    // "end". The script sends "end" only after its ping was answered, so reaching 15 also shows
    // that the pong went out.
    while (got.size() < 15) {
      auto r = co_await (*s)->Read(buf);
      CO_ASSERT(r.has_value());
      got += Str(std::span(buf).first(*r));
    }
    EXPECT_EQ(got, "helloabcdtxtend");
    auto w = co_await (*s)->Write(AsBytes(std::string("bye")));
    CO_ASSERT(w.has_value());
    // After the reply the script leaves its connection block, which sends a close frame; this read
    // meets it and answers it.
    auto end = co_await (*s)->Read(buf);
    CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error().Text(), net::ErrEOF().Text()) << "the client's close ends the stream";
    (void)(*s)->Close();
  });
  // The pointer is still null if the coroutine gave up before starting the script, and reading
  // from it would crash.
  ASSERT_NE(py, nullptr);
  const std::string out = ReadAll(py);
  pclose(py);
  EXPECT_EQ(out, "OK\n");
}

}  // namespace
}  // namespace orvane::transport::websocket

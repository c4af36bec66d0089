#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <regex>
#include <string>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "transport/simple-obfs/obfs.h"

namespace orvane::transport::simpleobfs {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string Escape(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

Task<std::pair<net::ConnPtr, net::ConnPtr>> NewPipe() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return net::Pipe(ex, orvane::clock::System(), 1 << 20);
}

Task<Status> Send(net::Conn& c, std::string_view s) {
  auto w = co_await c.Write(AsBytes(s));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Reads whatever one Read gives, as text (or "error: <text>").
Task<std::string> ReadOnce(net::Conn& c, size_t n) {
  std::vector<uint8_t> b(n);
  auto r = co_await c.Read(b);
  if (!r) co_return "error: " + r.error().Text();
  co_return std::string(b.begin(), b.begin() + *r);
}

// Reads give the scripted segments one at a time (a segment larger than the buffer over several
// reads), then end of stream: how a network splits a peer's bytes, made exact.
class SegmentedConn final : public net::ForwardingConn {
 public:
  SegmentedConn(net::ConnPtr c, std::vector<std::string> segments)
      : ForwardingConn(std::move(c)), segments_(std::move(segments)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (at_ == segments_.size()) co_return Fail(net::ErrEOF());
    std::string& s = segments_[at_];
    const size_t n = std::min(b.size(), s.size());
    std::memcpy(b.data(), s.data(), n);
    s.erase(0, n);
    if (s.empty()) ++at_;
    co_return n;
  }

 private:
  std::vector<std::string> segments_;
  size_t at_ = 0;
};

TEST(HTTPObfs, RequestCarriesTheFirstWriteAsItsBody) {
  struct Case {
    std::string name, host, port, body, want_host;
  } cases[] = {
      {"port 80 leaves the port out", "cdn.example", "80", "first", "cdn.example"},
      {"another port is kept", "cdn.example", "8080", "first", "cdn.example:8080"},
      {"an empty port still adds the colon", "cdn.example", "", "first", "cdn.example:"},
      {"an empty first write sends no length", "cdn.example", "443", "", "cdn.example:443"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto rec = std::make_shared<net::nettest::RecordingConn>(a);
      HTTPObfs c(rec, tc.host, tc.port);
      auto w = co_await c.Write(AsBytes(tc.body));
      CO_ASSERT(w.has_value());
      EXPECT_EQ(*w, tc.body.size());
      CO_ASSERT_EQ(rec->written.size(), 1u);  // head and body leave together
      const std::string req = Str(rec->written[0]);
      std::string want_len =
          tc.body.empty() ? "" : "Content-Length: " + std::to_string(tc.body.size()) + "\r\n";
      std::regex shape("GET / HTTP/1\\.1\r\nHost: " + Escape(tc.want_host) +
                       "\r\nUser-Agent: curl/7\\.([0-9]+)\\.([01])\r\n" + want_len +
                       "Connection: Upgrade\r\nSec-Websocket-Key: ([A-Za-z0-9_-]{22}==)\r\n"
                       "Upgrade: websocket\r\n\r\n(.*)");
      std::smatch m;
      CO_ASSERT(std::regex_match(req, m, shape));
      EXPECT_LE(std::stoi(m[1]), 53);
      EXPECT_EQ(m[4], tc.body);
      // Later writes pass through unchanged.
      CO_ASSERT(co_await c.Write(AsBytes("later")));
      EXPECT_EQ(Str(rec->written.back()), "later");
    });
  }
}

TEST(HTTPObfs, HostThatCannotFormARequestIsRefusedAndRetried) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    auto rec = std::make_shared<net::nettest::RecordingConn>(a);
    HTTPObfs c(rec, "evil\r\nX-Injected: 1", "80");
    auto w = co_await c.Write(AsBytes("payload"));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Text(),
              "parse \"http://evil\\r\\nX-Injected: 1/\": invalid character \"\\r\" in host name");
    EXPECT_TRUE(rec->written.empty());
    // Still the first request: a second try refuses the same way instead of passing raw bytes.
    auto again = co_await c.Write(AsBytes("payload"));
    EXPECT_FALSE(again.has_value());
    EXPECT_TRUE(rec->written.empty());
  });
}

TEST(HTTPObfs, ResponseHeadIsDroppedAndPayloadDelivered) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> peer_writes;  // then the peer closes
    size_t read_size;
    std::vector<std::string> want_reads;  // the last one may be "error: ..."
  } cases[] = {
      {"payload with the head", {head + "hello"}, 64, {"hello", "error: EOF"}},
      {"payload with the head, then more",
       {head + "hello", "world"},
       64,
       {"hello", "world", "error: EOF"}},
      {"head without payload: the payload comes later", {head, "data"}, 64, {"data", "error: EOF"}},
      {"head split over two segments",
       {head.substr(0, 20), head.substr(20) + "x"},
       64,
       {"x", "error: EOF"}},
      {"peer closes inside the head", {head.substr(0, 30)}, 64, {"error: EOF"}},
      {"peer closes at once", {}, 64, {"error: EOF"}},
      {"garbage that never ends a head", {std::string(40000, 'g')}, 64, {"error: EOF"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      auto peer = std::make_shared<SegmentedConn>(a, tc.peer_writes);
      HTTPObfs c(peer, "h", "80");
      for (const auto& want : tc.want_reads) {
        std::string got = co_await ReadOnce(c, tc.read_size);
        EXPECT_EQ(got, want);
      }
    });
  }
}

TEST(HTTPObfs, PayloadBeyondTheBufferIsHandedOutBeforeTheConnectionIsReadAgain) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    HTTPObfs c(a, "h", "80");
    CO_ASSERT(co_await Send(*b, "HTTP/1.1 101 Switching Protocols\r\n\r\nabcdefgh"));
    // Nothing more is on the wire: a read that went to the connection would wait for ever.
    for (std::string want : {"abc", "def", "gh"}) {
      std::string got = co_await ReadOnce(c, 3);
      EXPECT_EQ(got, want);
    }
    CO_ASSERT(co_await Send(*b, "ij"));
    std::string later = co_await ReadOnce(c, 3);
    EXPECT_EQ(later, "ij");
  });
}

TEST(HTTPObfsServer, RequestsAndWhatTheFirstReadsGive) {
  auto get = [](std::string conn, std::string body, std::string method = "GET") {
    std::string r =
        method + " / HTTP/1.1\r\nHost: h\r\nConnection: " + conn + "\r\nUpgrade: websocket\r\n";
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string client;  // then the client closes
    size_t read_size;
    std::vector<std::string> want_reads;
  } cases[] = {
      {"body is the first payload", get("Upgrade", "hello"), 64, {"hello", "error: EOF"}},
      {"body larger than the buffer comes first, then what followed",
       get("Upgrade", "abcdefg") + "tail",
       3,
       {"abc", "def", "g", "tai", "l"}},
      {"empty body: the first read gives what follows", get("Upgrade", "") + "next", 64, {"next"}},
      {"POST is no upgrade", get("Upgrade", "x", "POST"), 64, {"error: EOF"}},
      {"lower-case upgrade", get("upgrade", "x"), 64, {"error: EOF"}},
      {"keep-alive", get("keep-alive", "x"), 64, {"error: EOF"}},
      {"body cut short", get("Upgrade", "hello").substr(0, 90), 64, {"error: unexpected EOF"}},
      {"head cut short", get("Upgrade", "hello").substr(0, 40), 64, {"error: unexpected EOF"}},
      {"nothing at all", "", 64, {"error: EOF"}},
      {"not HTTP at all",
       "\x16\x03\x01garbage\r\n\r\n",
       64,
       {"error: bad HTTP request: bad method"}},
      {"endless head", std::string(9000, 'a'), 64, {"error: header limit exceeded"}},
      {"huge body announced",
       "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 99999999\r\n\r\n",
       64,
       {"error: bad HTTP request: body limit exceeded"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      HTTPObfsServer s(b);
      CO_ASSERT(co_await Send(*a, tc.client));
      a->Close();
      for (const auto& want : tc.want_reads) {
        std::string got = co_await ReadOnce(s, tc.read_size);
        EXPECT_EQ(got, want);
      }
    });
  }
}

TEST(HTTPObfsServer, ResponseHeadPrecedesTheFirstWrite) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    auto rec = std::make_shared<net::nettest::RecordingConn>(b);
    HTTPObfsServer s(rec);
    CO_ASSERT(co_await s.Write(AsBytes("first")));
    CO_ASSERT(co_await s.Write(AsBytes("second")));
    CO_ASSERT_EQ(rec->written.size(), 3u);
    auto [minor, patch] = HTTPObfsServer::BannerVersion();
    std::regex shape("HTTP/1\\.1 101 Switching Protocols\r\nServer: nginx/1\\." +
                     std::to_string(minor) + "\\." + std::to_string(patch) +
                     "\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                     "[0-9]{2}:[0-9]{2}:[0-9]{2} [^\r\n]+\r\n"
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                     "[A-Za-z0-9_-]{22}==\r\n\r\n");
    EXPECT_TRUE(std::regex_match(Str(rec->written[0]), shape)) << Str(rec->written[0]);
    EXPECT_EQ(Str(rec->written[1]), "first");
    EXPECT_EQ(Str(rec->written[2]), "second");
    EXPECT_LE(minor, 10);
    EXPECT_LE(patch, 11);
  });
}

TEST(HTTPObfs, ClientAndServerCarryAStreamBothWays) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    HTTPObfs c(a, "cdn.example", "8388");
    HTTPObfsServer s(b);
    std::string up(50000, 'u'), down(70000, 'd');
    for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13);
    const std::string head = up.substr(0, 10), rest = up.substr(10);
    CO_ASSERT(co_await Send(c, head));
    CO_ASSERT(co_await Send(c, rest));
    auto got_up = co_await net::nettest::ReadFull(s, up.size(), 4096);
    CO_ASSERT(got_up.has_value());
    EXPECT_EQ(Str(*got_up), up);
    CO_ASSERT(co_await Send(s, down));
    auto got_down = co_await net::nettest::ReadFull(c, down.size(), 1000);
    CO_ASSERT(got_down.has_value());
    EXPECT_EQ(Str(*got_down), down);
  });
}

}  // namespace
}  // namespace orvane::transport::simpleobfs

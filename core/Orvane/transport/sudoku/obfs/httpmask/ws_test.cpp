// The frame stream of the tunnel's WebSocket form against scripted peers: one frame per write and
// per read, masking by side, pings answered while a read waits for data, the close handshake,
// skipped frames, and reads cut short by a deadline at every point of a frame that pick up where
// they stopped.
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "common/net/net_testing.h"
#include "transport/sudoku/obfs/httpmask/ws.h"

namespace orvane::transport::sudoku::httpmask {
namespace {

using net::nettest::RunCo;

// Reads hand out the scripted pieces in order (an error piece fails that one read); writes are
// kept.
class Script final : public net::Conn {
 public:
  explicit Script(net::Executor ex) : ex_(std::move(ex)) {}
  void Bytes(std::vector<uint8_t> b) { items_.emplace_back(std::move(b)); }
  void Err(Error e) { items_.emplace_back(std::move(e)); }
  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (items_.empty()) co_return Fail(net::ErrEOF());
    if (auto* e = std::get_if<Error>(&items_.front())) {
      Error err = *e;
      items_.pop_front();
      co_return Fail(err);
    }
    auto& v = std::get<std::vector<uint8_t>>(items_.front());
    const size_t n = std::min(b.size(), v.size());
    std::copy_n(v.begin(), n, b.begin());
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    if (v.empty()) items_.pop_front();
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  std::vector<std::vector<uint8_t>> writes;

 private:
  net::Executor ex_;
  std::deque<std::variant<std::vector<uint8_t>, Error>> items_;
};

// An unmasked frame as a server sends it.
std::vector<uint8_t> Frame(uint8_t first, std::vector<uint8_t> payload) {
  std::vector<uint8_t> f{first};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

Task<std::string> ReadText(net::Conn& c, size_t cap = 65536) {
  std::vector<uint8_t> b(cap);
  auto r = co_await c.Read(b);
  if (!r) co_return "error: " + r.error().Text();
  co_return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*r));
}

TEST(WSStreamConn, ClientFramesAreMaskedOneAWriteAndTheServerReadsOneFrameAtATime) {
  RunCo([]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto wire = std::make_shared<Script>(ex);
    auto client = std::make_shared<WSStreamConn>(wire, true, clock::System());
    EXPECT_TRUE(co_await client->Write(Text("first")));
    const std::vector<uint8_t> big(300, 'b');
    EXPECT_TRUE(co_await client->Write(big));
    CO_ASSERT_EQ(wire->writes.size(), 2u);
    EXPECT_EQ(wire->writes[0][0], 0x82);
    EXPECT_EQ(wire->writes[0][1], 0x80 | 5);          // masked, 5 bytes
    EXPECT_EQ(wire->writes[1][1], 0x80 | 126);        // masked, 16-bit length
    EXPECT_EQ(wire->writes[1].size(), 2u + 2 + 4 + 300);
    // The same bytes as a server reads them.
    auto back = std::make_shared<Script>(ex);
    for (const auto& w : wire->writes) back->Bytes(w);
    auto server = std::make_shared<WSStreamConn>(back, false, clock::System());
    EXPECT_EQ(co_await ReadText(*server), "first");
    EXPECT_EQ(co_await ReadText(*server), std::string(300, 'b'));
    // Server frames go out unmasked.
    EXPECT_TRUE(co_await server->Write(Text("down")));
    CO_ASSERT_EQ(back->writes.size(), 1u);
    EXPECT_EQ(back->writes[0], Frame(0x82, Text("down")));
  });
}

TEST(WSStreamConn, ControlFramesAndSkippedFrames) {
  RunCo([]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto wire = std::make_shared<Script>(ex);
    wire->Bytes(Frame(0x89, Text("are you there")));  // ping
    wire->Bytes(Frame(0x80, Text("lost")));           // continuation outside a message: skipped
    wire->Bytes(Frame(0x84, Text("rsv")));            // reserved data code: skipped
    wire->Bytes(Frame(0x8A, Text("pong")));           // unsolicited pong: ignored
    wire->Bytes(Frame(0x81, Text("text")));
    wire->Bytes(Frame(0x88, {0x03, 0xe8}));           // close
    auto c = std::make_shared<WSStreamConn>(wire, true, clock::System());
    EXPECT_EQ(co_await ReadText(*c), "text");
    CO_ASSERT_EQ(wire->writes.size(), 1u);
    // The pong echoes the ping's payload, masked as a client must.
    const auto& pong = wire->writes[0];
    CO_ASSERT_EQ(pong.size(), 2u + 4 + 13);
    EXPECT_EQ(pong[0], 0x8A);
    EXPECT_EQ(pong[1], 0x80 | 13);
    std::string body;
    for (size_t i = 0; i < 13; ++i) body.push_back(static_cast<char>(pong[6 + i] ^ pong[2 + (i & 3)]));
    EXPECT_EQ(body, "are you there");
    EXPECT_EQ(co_await ReadText(*c), "error: EOF");
    CO_ASSERT_EQ(wire->writes.size(), 2u);
    EXPECT_EQ(wire->writes[1][0], 0x88);
    EXPECT_EQ(co_await ReadText(*c), "error: EOF");

    auto bad = std::make_shared<Script>(ex);
    bad->Bytes(Frame(0x89, std::vector<uint8_t>(126, 'x')));
    auto b = std::make_shared<WSStreamConn>(bad, false, clock::System());
    EXPECT_EQ(co_await ReadText(*b), "error: websocket error: control frame too long");
    auto cut = std::make_shared<Script>(ex);
    cut->Bytes({0x82, 10, 'a', 'b'});
    auto t = std::make_shared<WSStreamConn>(cut, false, clock::System());
    EXPECT_EQ(co_await ReadText(*t), "ab");
    EXPECT_EQ(co_await ReadText(*t), "error: websocket error: unexpected EOF");
  });
}

TEST(WSStreamConn, AReadCutShortByADeadlineLosesNothing) {
  RunCo([]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Frames: a ping, a masked 200-byte frame with a 16-bit length, a short frame.
    std::vector<uint8_t> stream = Frame(0x89, Text("p"));
    std::vector<uint8_t> payload(200);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    std::vector<uint8_t> masked = {0x82, 0x80 | 126, 0, 200, key[0], key[1], key[2], key[3]};
    for (size_t i = 0; i < payload.size(); ++i) masked.push_back(payload[i] ^ key[i & 3]);
    stream.insert(stream.end(), masked.begin(), masked.end());
    const auto tail = Frame(0x82, Text("end"));
    stream.insert(stream.end(), tail.begin(), tail.end());
    std::vector<uint8_t> want = payload;
    want.insert(want.end(), {'e', 'n', 'd'});
    // A deadline between any two bytes of the stream.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto wire = std::make_shared<Script>(ex);
      wire->Bytes(std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
      wire->Err(net::ErrDeadlineExceeded());
      wire->Bytes(std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
      auto c = std::make_shared<WSStreamConn>(wire, false, clock::System());
      std::vector<uint8_t> got;
      int timeouts = 0;
      std::vector<uint8_t> b(64);
      for (int i = 0; i < 64 && got.size() < want.size(); ++i) {
        auto r = co_await c->Read(b);
        if (!r) {
          EXPECT_TRUE(Is(r.error(), net::ErrDeadlineExceeded())) << r.error().Text();
          ++timeouts;
          continue;
        }
        got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*r));
      }
      EXPECT_EQ(timeouts, 1);
      EXPECT_TRUE(got == want);
    }
  });
}

}  // namespace
}  // namespace orvane::transport::sudoku::httpmask

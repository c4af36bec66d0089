/*
 * Tests that pin the wire format to fixed values and run both ends of the protocol against each
 * other. The lower tests work on keys, metadata blocks and sealed segments in memory, with a pair
 * of ciphers that must advance in step. The session tests join a client and a server by a pipe,
 * with the server in a detached coroutine on the same executor. The clock is passed in as fixed
 * numbers, so slot matching does not depend on when the tests run.
 */
#include "transport/mieru/mieru.h"

#include <gtest/gtest.h>

#include "common/net/io.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::mieru {
namespace {

using net::nettest::RunCo;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Shared by the key and segment tests. With 120-second slots, 1700000000 / 120 is 14166666.67,
// which rounds to slot 14166667.
Key TestKey() { return DeriveKey(HashedPassword("alice", "secret"), 1700000000); }

TEST(MieruKeys, MatchPythonHashlib) {
  // Values computed with Python's hashlib (sha256, pbkdf2_hmac).
  EXPECT_EQ(Hex(HashedPassword("alice", "secret")),
            "67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c");
  EXPECT_EQ(Hex(TestKey()), "5a6f31e64d069e26a69872e574c1fac00d5bad8595de4f01744b11ea596c315a");
  // 1700000000 and 1700000040 fall in the same 2-minute slot; 1700000100 in the next one.
  EXPECT_EQ(DeriveKey(HashedPassword("alice", "secret"), 1700000040), TestKey());
  // This time is exactly half a slot past 14166667, so the check also pins that halves round up,
  // to 14166668.
  EXPECT_NE(DeriveKey(HashedPassword("alice", "secret"), 1700000100), TestKey());
  Nonce n;
  // The hint is computed from bytes 0 to 15 and overwrites bytes 20 to 23, so the nonce must be
  // filled before SetUserHint runs.
  for (int i = 0; i < 24; ++i) n[i] = uint8_t(i);
  SetUserHint(n, "alice");
  EXPECT_EQ(Hex(std::span<const uint8_t>(n).subspan(20)), "4e3b9a70");
  EXPECT_TRUE(MatchesUserHint(n, "alice"));
  EXPECT_FALSE(MatchesUserHint(n, "bob"));
}

TEST(MieruMetadata, RoundTripsBothLayoutsAndRefusesBadOnes) {
  Metadata s{.type = kOpenSessionResponse, .timestamp = 28333333, .session_id = 7, .seq = 1,
             .status = 3, .payload_len = 1024, .suffix_len = 9};
  Metadata d{.type = kDataServerToClient, .timestamp = 5, .session_id = 0x01020304, .seq = 9,
             .unack_seq = 8, .window = 256, .fragment = 2, .prefix_len = 4,
             .payload_len = 32768, .suffix_len = 255};
  // Each sample sets only the fields its own layout carries. A field the layout leaves out would
  // come back as 0 and break the equality.
  for (const auto& m : {s, d}) {
    std::array<uint8_t, 32> b;
    EncodeMetadata(m, b);
    auto got = DecodeMetadata(b);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, m);
  }
  std::array<uint8_t, 32> b;
  EncodeMetadata(d, b);
  // Pins the big-endian data layout: type at byte 0, timestamp at 2, session id at 6, seq at 10,
  // unack_seq at 14, window at 18, fragment at 20, prefix at 21, payload length at 22 and suffix
  // at 24.
  EXPECT_EQ(Hex(std::span<const uint8_t>(b).first(25)),
            "07000000000501020304000000090000000801000204" "8000ff");
  // The edits start from the encoded data block. Its payload length sits in bytes 22 and 23, so
  // 0x80 and 1 give 32769, one over the limit. The session layout keeps the length in bytes 15 and
  // 16, so 4 and 1 give 1025.
  struct Bad {
    std::function<void(std::array<uint8_t, 32>&)> edit;
    const char* text;
  } bad[] = {
      {[](auto& b) { b[0] = 1; }, "mieru: unknown segment type 1"},
      {[](auto& b) { b[0] = 12; }, "mieru: unknown segment type 12"},
      {[](auto& b) { b[0] = kLowEntropyServerToClient; },
       "mieru: low-entropy segments are not built"},
      {[](auto& b) { b[22] = 0x80, b[23] = 1; }, "mieru: data segment payload of 32769 bytes is too long"},
      {[](auto& b) { b[0] = kOpenSessionRequest, b[15] = 4, b[16] = 1; },
       "mieru: session segment payload of 1025 bytes is too long"},
  };
  for (const auto& c : bad) {
    // Each case edits its own copy, so one bad field cannot hide the next.
    auto e = b;
    c.edit(e);
    auto got = DecodeMetadata(e);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(MieruSegment, SealedSegmentOpensOnceAndTamperingFails) {
  Nonce n{};
  // Both ciphers start from the same key and nonce. Each segment moves them on by the same number
  // of steps, so segments must be opened in the order they were sealed.
  auto send = *Cipher::New(TestKey(), n);
  auto recv = *Cipher::New(TestKey(), n);
  std::vector<uint8_t> wire;
  std::vector<uint8_t> payload(5000, 0x5a);
  Metadata m{.type = kDataClientToServer, .session_id = 1, .seq = 0};
  ASSERT_TRUE(AppendSegment(send, m, payload, wire, 7, 3));
  ASSERT_TRUE(AppendSegment(send, m, {}, wire, 0, 0));
  // The first segment takes 48 + 7 + 5016 + 3 = 5074 bytes. The second has no payload and no
  // padding, so it is the 48 bytes of sealed metadata alone, without a second tag.
  EXPECT_EQ(wire.size(), 48 + 7 + 5000 + 16 + 3 + 48);
  // A cut segment asks for more and leaves the nonce unchanged.
  auto cut = DecodeSegment(recv, std::span<const uint8_t>(wire).first(100));
  // 100 bytes cover the sealed metadata but only 52 of the 5026 body bytes, so the shortage lies
  // in the body.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), ErrShortSegment().Text());
  auto a = DecodeSegment(recv, wire);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->payload, payload);
  EXPECT_EQ(a->meta.prefix_len, 7);
  auto b = DecodeSegment(recv, std::span<const uint8_t>(wire).subspan(a->consumed));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_TRUE(b->payload.empty());
  // Replaying the first segment under the advanced nonce fails, as does a flipped payload bit.
  EXPECT_FALSE(DecodeSegment(recv, wire));
  auto fresh = *Cipher::New(TestKey(), n);
  // Byte 10 of the encrypted payload, past the metadata and the prefix. The metadata still opens,
  // so the error has to come from the payload's own tag.
  wire[48 + 7 + 10] ^= 1;
  auto bad = DecodeSegment(fresh, wire);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("payload does not authenticate"), std::string::npos);
}

// Our client against our server over a pipe: the request arrives, data flows both ways in
// pieces larger than one fragment, and the client's close ends the server's reads.
TEST(MieruSession, ClientAndServerExchangeDataAndClose) {
  RunCo([]() -> Task<void> {
    auto [c, s] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto opts = MakeServerOptions({{"bob", "other"}, {"alice", "secret"}}, true);
    const int64_t now = 1700000000;
    // 100000 bytes need four fragments (3 * 32768 + 1696) and 70000 need three (2 * 32768 + 4464).
    std::vector<uint8_t> up(100000), down(70000);
    for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 7);
    for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 13);
    auto ex = co_await net::asio::this_coro::executor;
    // The server coroutine is detached, so the flag is shared and stays valid even if the wait
    // below gives up first.
    auto server_done = std::make_shared<bool>(false);
    net::asio::co_spawn(
        ex,
        [s = s, opts, up, down, server_done]() -> Task<void> {
          // The client's clock is one slot ahead of the server's.
          auto req = co_await ServerHandshake(s, opts, 1700000000 - 120);
          EXPECT_TRUE(req) << req.error().Text();
          // The ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
          // followed by co_return.
          if (!req) co_return;
          EXPECT_EQ(req->user, "alice");
          EXPECT_EQ(req->request.command, kCommandConnect);
          EXPECT_EQ(req->request.target.String(), "example.com:443");
          EXPECT_TRUE(co_await Reply(*req->conn, 0, netip::SocksAddr::Parse("127.0.0.1:1080")));
          std::vector<uint8_t> got(up.size());
          EXPECT_TRUE(co_await net::ReadFull(*req->conn, got));
          EXPECT_EQ(got, up);
          EXPECT_TRUE(co_await req->conn->Write(down));
          std::array<uint8_t, 16> more;
          auto end = co_await req->conn->Read(more);
          EXPECT_FALSE(end);
          if (!end) { EXPECT_EQ(end.error().Text(), net::ErrEOF().Text()); }
          req->conn->Close();
          *server_done = true;
        },
        net::asio::detached);
    // The client's time 1700000060 is slot 14166667 and the server's 1699999880 is slot 14166666,
    // so the server must succeed with a neighbouring slot.
    auto conn = co_await ClientHandshake(c, "alice", "secret", kCommandConnect,
                                         netip::SocksAddr::Parse("example.com:443"), now + 60);
    CO_ASSERT(conn);
    CO_ASSERT(co_await (*conn)->Write(up));
    std::vector<uint8_t> got(down.size());
    CO_ASSERT(co_await net::ReadFull(**conn, got));
    EXPECT_EQ(got, down);
    (*conn)->Close();
    net::asio::steady_timer t(ex);
    // Gives the detached server up to 200 * 10 ms = 2 s to see the close and finish.
    for (int i = 0; i < 200 && !*server_done; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(net::asio::use_awaitable);
    }
    EXPECT_TRUE(*server_done);
  });
}

// Refusals: a wrong password, an unknown user under a mandatory hint, a clock too far off, and
// a server reply code other than success.
TEST(MieruSession, Refusals) {
  // Each row is one handshake against a server that knows only alice. The 600-second row puts the
  // client five slots ahead, outside the slots the server tries.
  struct Case {
    const char* user;
    const char* password;
    int64_t client_time;
    uint8_t reply;
    const char* server_error;  // null: the server accepts
    const char* client_error;
  } cases[] = {
      {"alice", "wrong", 1700000000, 0, "mieru: no user matches the request", nullptr},
      {"carol", "secret", 1700000000, 0, "mieru: no user matches the request", nullptr},
      {"alice", "secret", 1700000000 + 600, 0, "mieru: no user matches the request", nullptr},
      {"alice", "secret", 1700000000, 5, nullptr, "SOCKS error: 5"},
  };
  for (const auto& k : cases) {
    RunCo([&k]() -> Task<void> {
      auto [c, s] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
      auto opts = MakeServerOptions({{"alice", "secret"}}, true);
      auto ex = co_await net::asio::this_coro::executor;
      net::asio::co_spawn(
          ex,
          [s = s, opts, &k]() -> Task<void> {
            auto req = co_await ServerHandshake(s, opts, 1700000000);
            if (k.server_error) {
              EXPECT_FALSE(req);
              if (!req) { EXPECT_EQ(req.error().Text(), k.server_error); }
              // The client is still waiting for a reply, and closing the server's end of the pipe
              // is what makes its handshake fail.
              s->Close();
              co_return;
            }
            EXPECT_TRUE(req);
            if (req) co_await Reply(*req->conn, k.reply, {});
          },
          net::asio::detached);
      auto conn = co_await ClientHandshake(c, k.user, k.password, kCommandConnect,
                                           netip::SocksAddr::Parse("1.2.3.4:80"), k.client_time);
      EXPECT_FALSE(conn);
      // When the server refuses, the client only sees its stream end, so the rows without a
      // client_error check the failure and not its text.
      if (!conn && k.client_error) { EXPECT_EQ(conn.error().Text(), k.client_error); }
    });
  }
}

}  // namespace
}  // namespace orvane::transport::mieru

#include "transport/sudoku/crypto/record.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

namespace orvane::transport::sudoku::crypto {
namespace {

using net::nettest::Pattern;
using net::nettest::RunCo;
using testing::ChunkConn;

const std::vector<uint8_t> kKeyA(32, 0xA1), kKeyB(40, 0xB2), kKeyC(32, 0xC3), kKeyD(32, 0xD4);

uint32_t FrameEpoch(const std::vector<uint8_t>& f) {
  return uint32_t{f[2]} << 24 | uint32_t{f[3]} << 16 | uint32_t{f[4]} << 8 | f[5];
}
uint64_t FrameSeq(const std::vector<uint8_t>& f) {
  uint64_t v = 0;
  for (int i = 6; i < 14; ++i) v = v << 8 | f[i];
  return v;
}
size_t FrameL(const std::vector<uint8_t>& f) { return size_t{f[0]} << 8 | f[1]; }

std::shared_ptr<RecordConn> Must(Result<std::shared_ptr<RecordConn>> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

TEST(RecordConnTest, RecordSizesAndSequence) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    for (const char* method : {"aes-128-gcm", "chacha20-poly1305", ""}) {
      auto sink = std::make_shared<ChunkConn>(ex);
      auto c = Must(RecordConn::New(sink, method, kKeyA, kKeyB));
      CO_ASSERT(c);
      EXPECT_NE(c->send_epoch(), 0u);
      EXPECT_NE(c->send_seq(), 0u);
      auto w0 = co_await c->Write({});
      CO_ASSERT(w0.has_value());
      EXPECT_TRUE(sink->writes.empty());
      CO_ASSERT((co_await c->Write(Pattern(65507))).has_value());
      CO_ASSERT_EQ(sink->writes.size(), 1u);
      EXPECT_EQ(FrameL(sink->writes[0]), 65535u);
      EXPECT_EQ(sink->writes[0].size(), 65537u);
      auto w = co_await c->Write(Pattern(65508));
      CO_ASSERT(w.has_value());
      EXPECT_EQ(*w, 65508u);
      CO_ASSERT_EQ(sink->writes.size(), 3u);
      EXPECT_EQ(FrameL(sink->writes[1]), 65535u);
      EXPECT_EQ(FrameL(sink->writes[2]), 29u);
      const uint64_t s0 = FrameSeq(sink->writes[0]);
      EXPECT_EQ(FrameSeq(sink->writes[1]), s0 + 1);
      EXPECT_EQ(FrameSeq(sink->writes[2]), s0 + 2);
      EXPECT_EQ(FrameEpoch(sink->writes[2]), FrameEpoch(sink->writes[0]));

      // The receiver with the mirrored keys reads it all back.
      auto src = std::make_shared<ChunkConn>(ex);
      for (auto& f : sink->writes) src->Feed(f);
      auto r = Must(RecordConn::New(src, method, kKeyB, kKeyA));
      auto got = co_await net::nettest::ReadFull(*r, 65507 + 65508, 1000);
      CO_ASSERT(got.has_value());
      auto want = Pattern(65507);
      auto second = Pattern(65508);
      want.insert(want.end(), second.begin(), second.end());
      EXPECT_EQ(*got, want);
    }
  });
}

TEST(RecordConnTest, ConstructionErrors) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<ChunkConn>(ex);
    const std::vector<uint8_t> shortkey(5, 1);
    struct Case {
      ConnPtr conn;
      const char* method;
      std::vector<uint8_t> send, recv;
      const char* err;
    } cases[] = {
        {nullptr, "aes-128-gcm", kKeyA, kKeyA, "nil conn"},
        {sink, "aes-128-gcm", shortkey, kKeyA, "invalid send base key: need at least 32 bytes, got 5"},
        {sink, "", kKeyA, {}, "invalid recv base key: need at least 32 bytes, got 0"},
    };
    for (const auto& c : cases) {
      auto r = RecordConn::New(c.conn, c.method, c.send, c.recv);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
    EXPECT_TRUE(RecordConn::New(sink, "none", {}, {}).has_value());
    // An unknown method is refused only when a cipher is needed; the text is compared exactly.
    auto odd = Must(RecordConn::New(sink, "AES-128-GCM", kKeyA, kKeyA));
    auto w = co_await odd->Write(Pattern(3));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Text(), "unsupported cipher: AES-128-GCM");
  });
}

TEST(RecordConnTest, NonePassesThrough) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<ChunkConn>(ex);
    auto c = Must(RecordConn::New(sink, "none", {}, {}));
    CO_ASSERT((co_await c->Write(Pattern(10))).has_value());
    EXPECT_EQ(sink->AllWritten(), Pattern(10));
    sink->Feed(Pattern(4, 9));
    uint8_t b[16];
    auto r = co_await c->Read(b);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(std::vector<uint8_t>(b, b + *r), Pattern(4, 9));
  });
}

// Writes one record per write and returns the frames.
Task<std::vector<std::vector<uint8_t>>> Frames(RecordConn& c, ChunkConn& sink, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const auto d = Pattern(10 + i, static_cast<uint8_t>(i));
    EXPECT_TRUE((co_await c.Write(d)).has_value());
  }
  auto out = std::move(sink.writes);
  sink.writes.clear();
  co_return out;
}

// Feeds frames to a fresh receiver and returns the result of each read.
Task<std::vector<std::string>> Receive(net::Executor ex, const std::vector<std::vector<uint8_t>>& frames) {
  auto src = std::make_shared<ChunkConn>(ex);
  for (const auto& f : frames) src->Feed(f);
  auto r = Must(RecordConn::New(src, "chacha20-poly1305", kKeyB, kKeyA));
  std::vector<std::string> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    uint8_t b[100];
    auto n = co_await r->Read(b);
    out.push_back(n ? "ok " + std::to_string(*n) : n.error().Text());
  }
  co_return out;
}

TEST(RecordConnTest, PositionRules) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<ChunkConn>(ex);
    auto c = Must(RecordConn::New(sink, "chacha20-poly1305", kKeyA, kKeyB));

    c->SetSendPositionForTest(100, 7);
    auto base = co_await Frames(*c, *sink, 2);  // (100, 7), (100, 8)
    const std::vector<std::vector<uint8_t>> in1 = {base[0], base[1], base[1]};
    auto replay = co_await Receive(ex, in1);
    EXPECT_EQ(replay, (std::vector<std::string>{"ok 10", "ok 11", "out of order: epoch=100 got=8 want=9"}));
    const std::vector<std::vector<uint8_t>> in2 = {base[1], base[0]};
    auto reorder = co_await Receive(ex, in2);
    EXPECT_EQ(reorder[1], "out of order: epoch=100 got=7 want=9");

    c->SetSendPositionForTest(99, 1);
    auto older = co_await Frames(*c, *sink, 1);
    const std::vector<std::vector<uint8_t>> in3 = {base[0], older[0]};
    auto resin3 = co_await Receive(ex, in3);
    EXPECT_EQ(resin3[1], "replayed epoch: got 99 want >=100");

    c->SetSendPositionForTest(109, 5);
    auto nine = co_await Frames(*c, *sink, 1);
    const std::vector<std::vector<uint8_t>> in4 = {base[0], nine[0]};
    auto resin4 = co_await Receive(ex, in4);
    EXPECT_EQ(resin4[1], "epoch jump too large: got=9 want<=8");
    c->SetSendPositionForTest(108, 5);
    auto eight = co_await Frames(*c, *sink, 2);
    const std::vector<std::vector<uint8_t>> in5 = {base[0], eight[0], eight[1]};
    auto resin5 = co_await Receive(ex, in5);
    EXPECT_EQ(resin5,
              (std::vector<std::string>{"ok 10", "ok 10", "ok 11"}));

    // Sequence numbers wrap, and the receiver expects the wrapped value.
    c->SetSendPositionForTest(5, ~uint64_t{0});
    auto wrap = co_await Frames(*c, *sink, 2);
    EXPECT_EQ(FrameSeq(wrap[1]), 0u);
    auto reswrap = co_await Receive(ex, wrap);
    EXPECT_EQ(reswrap, (std::vector<std::string>{"ok 10", "ok 11"}));

    // A wrapped epoch counts as a replay.
    c->SetSendPositionForTest(0xFFFFFFFF, 3);
    auto last = co_await Frames(*c, *sink, 1);
    c->SetSendPositionForTest(0, 3);
    auto zero = co_await Frames(*c, *sink, 1);
    const std::vector<std::vector<uint8_t>> in6 = {last[0], zero[0]};
    auto resin6 = co_await Receive(ex, in6);
    EXPECT_EQ(resin6[1],
              "replayed epoch: got 0 want >=4294967295");

    // The header is the nonce and the additional data: altering it fails the open, and the
    // position does not move.
    auto bad = base[1];
    bad[5] ^= 1;  // epoch 101: a valid position, a wrong nonce
    const std::vector<std::vector<uint8_t>> in7 = {base[0], bad, base[1]};
    auto alt = co_await Receive(ex, in7);
    EXPECT_EQ(alt[1].rfind("decryption failed: epoch=101 seq=8: ", 0), 0u) << alt[1];
    EXPECT_EQ(alt[2], "ok 11");
    const std::vector<std::vector<uint8_t>> shortframe = {{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    auto tooshort = co_await Receive(ex, shortframe);
    EXPECT_EQ(tooshort[0], "frame too short");
  });
}

TEST(RecordConnTest, EpochAdvancesAfterThreshold) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<ChunkConn>(ex);
    auto c = Must(RecordConn::New(sink, "aes-128-gcm", kKeyA, kKeyB));
    c->SetSentBytesForTest(kEpochBytes - 15);
    const uint32_t e0 = c->send_epoch();
    CO_ASSERT((co_await c->Write(Pattern(10))).has_value());
    CO_ASSERT((co_await c->Write(Pattern(10))).has_value());  // crosses 32 MiB
    CO_ASSERT((co_await c->Write(Pattern(10))).has_value());
    CO_ASSERT_EQ(sink->writes.size(), 3u);
    EXPECT_EQ(FrameEpoch(sink->writes[1]), e0);
    EXPECT_EQ(FrameEpoch(sink->writes[2]), e0 + 1);
    EXPECT_NE(FrameSeq(sink->writes[2]), FrameSeq(sink->writes[1]) + 1);
    auto src = std::make_shared<ChunkConn>(ex);
    for (auto& f : sink->writes) src->Feed(f);
    auto r = Must(RecordConn::New(src, "aes-128-gcm", kKeyB, kKeyA));
    auto got = co_await net::nettest::ReadFull(*r, 30);
    CO_ASSERT(got.has_value());
  });
}

// A record that opens to no bytes is passed over; the read returns the next record's bytes.
TEST(RecordConnTest, EmptyRecordIsSkipped) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<ChunkConn>(ex);
    auto c = Must(RecordConn::New(sink, "chacha20-poly1305", kKeyA, kKeyB));
    c->SetSendPositionForTest(3, 50);
    auto frames = co_await Frames(*c, *sink, 1);  // (3, 50)
    // Seal an empty record at (3, 51) with the same epoch key.
    const auto key = DeriveEpochKey(kKeyA, 3, "chacha20-poly1305");
    auto aead = ::orvane::crypto::aead::NewChaCha20Poly1305(key);
    CO_ASSERT(aead.has_value());
    std::vector<uint8_t> empty(2 + 12 + 16);
    empty[1] = 28;
    empty[5] = 3;
    empty[13] = 51;
    CO_ASSERT((*aead)->Seal(empty.data() + 2, {}, empty.data() + 14,
                            std::span<const uint8_t>(empty.data() + 2, 12))
                  .has_value());
    c->SetSendPositionForTest(3, 52);
    auto after = co_await Frames(*c, *sink, 1);
    const std::vector<std::vector<uint8_t>> in8 = {empty, after[0]};
    auto got = co_await Receive(ex, in8);
    EXPECT_EQ(got[0], "ok 10");
    (void)frames;
  });
}

// A read the caller cuts short with a deadline (the engine does so after peeking at an inbound
// connection's first bytes) keeps the part of the record that arrived: cut inside the length field
// and inside the body, the next read still opens the record whole, and so does the one after it.
TEST(RecordConnTest, ReadCutShortByADeadlineLosesNothing) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<ChunkConn>(ex);
    auto sender = Must(RecordConn::New(sink, "chacha20-poly1305", kKeyA, kKeyB));
    const auto first = Pattern(3000, 1), second = Pattern(500, 2);
    CO_ASSERT((co_await sender->Write(first)).has_value());
    CO_ASSERT((co_await sender->Write(second)).has_value());
    CO_ASSERT(sink->writes.size() == 2u);
    const std::vector<uint8_t> f1 = sink->writes[0], f2 = sink->writes[1];
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto receiver = Must(RecordConn::New(b, "chacha20-poly1305", kKeyB, kKeyA));
    std::vector<uint8_t> got;
    // Pieces of the two frames, each followed by a read that the deadline cuts short, then the
    // rest and reads without deadline.
    const std::vector<std::pair<size_t, size_t>> cuts = {{0, 1}, {1, 1000}, {1000, f1.size()}};
    for (const auto& [from, to] : cuts) {
      CO_ASSERT((co_await a->Write(std::span<const uint8_t>(f1).subspan(from, to - from))).has_value());
      if (to == f1.size()) break;
      (void)b->SetReadDeadline(orvane::clock::System()->Now() + std::chrono::milliseconds(20));
      std::vector<uint8_t> buf(4096);
      auto n = co_await receiver->Read(buf);
      CO_ASSERT(!n.has_value());
      EXPECT_TRUE(n.error().Timeout()) << n.error().Text();
      (void)b->SetReadDeadline({});
    }
    CO_ASSERT((co_await a->Write(std::span<const uint8_t>(f2).first(7))).has_value());
    (void)b->SetReadDeadline(orvane::clock::System()->Now() + std::chrono::milliseconds(20));
    while (got.size() < first.size()) {
      std::vector<uint8_t> buf(4096);
      auto n = co_await receiver->Read(buf);
      CO_ASSERT(n.has_value());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    std::vector<uint8_t> buf(4096);
    auto cut = co_await receiver->Read(buf);
    CO_ASSERT(!cut.has_value());
    (void)b->SetReadDeadline({});
    CO_ASSERT((co_await a->Write(std::span<const uint8_t>(f2).subspan(7))).has_value());
    auto n = co_await receiver->Read(buf);
    CO_ASSERT(n.has_value());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    std::vector<uint8_t> want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
  });
}

int g_random_calls = 0;
int g_random_fail_after = 1000;
Status CountingRandom(std::span<uint8_t> b) {
  if (g_random_calls++ >= g_random_fail_after) return Fail("entropy gone");
  for (auto& x : b) x = static_cast<uint8_t>(0x5A + g_random_calls);
  return Ok();
}

TEST(RecordConnTest, RekeyResetsBothDirections) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto ca = Must(RecordConn::New(a, "aes-128-gcm", kKeyA, kKeyB));
    auto cb = Must(RecordConn::New(b, "aes-128-gcm", kKeyB, kKeyA));
    CO_ASSERT((co_await ca->Write(Pattern(100))).has_value());
    auto got = co_await net::nettest::ReadFull(*cb, 100);
    CO_ASSERT(got.has_value());
    CO_ASSERT((co_await ca->Rekey(kKeyC, kKeyD)).has_value());
    CO_ASSERT((co_await cb->Rekey(kKeyD, kKeyC)).has_value());
    // Fresh counters: the first record after the rekey is accepted at any position.
    CO_ASSERT((co_await ca->Write(Pattern(300, 5))).has_value());
    auto got2 = co_await net::nettest::ReadFull(*cb, 300);
    CO_ASSERT(got2.has_value());
    EXPECT_EQ(*got2, Pattern(300, 5));
    CO_ASSERT((co_await cb->Write(Pattern(7, 1))).has_value());
    auto got3 = co_await net::nettest::ReadFull(*ca, 7);
    CO_ASSERT(got3.has_value());
    EXPECT_EQ(*got3, Pattern(7, 1));
    auto bad = co_await ca->Rekey(kKeyC, std::vector<uint8_t>(31, 0));
    CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().Text(), "invalid recv base key: need at least 32 bytes, got 31");
  });
}

TEST(RecordConnTest, FailedRandomSource) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<ChunkConn>(ex);
    g_random_calls = 0;
    g_random_fail_after = 0;
    auto r = RecordConn::New(sink, "aes-128-gcm", kKeyA, kKeyB, &CountingRandom);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Text(), "initialize record counters: entropy gone");

    g_random_calls = 0;
    g_random_fail_after = 2;  // construction draws twice; the rekey's draw fails
    auto c = Must(RecordConn::New(sink, "aes-128-gcm", kKeyA, kKeyB, &CountingRandom));
    auto rk = co_await c->Rekey(kKeyC, kKeyD);
    CO_ASSERT(!rk.has_value());
    EXPECT_EQ(rk.error().Text(), "initialize record counters: entropy gone");
    // The connection is failed: nothing goes out under stale counters.
    auto w = co_await c->Write(Pattern(5));
    CO_ASSERT(!w.has_value());
    EXPECT_TRUE(sink->writes.empty());
    uint8_t b[4];
    auto rd = co_await c->Read(b);
    CO_ASSERT(!rd.has_value());

    g_random_calls = 0;
    g_random_fail_after = 2;
    auto e = Must(RecordConn::New(sink, "aes-128-gcm", kKeyA, kKeyB, &CountingRandom));
    e->SetSentBytesForTest(kEpochBytes - 1);
    auto we = co_await e->Write(Pattern(5));
    CO_ASSERT(!we.has_value());
    EXPECT_EQ(we.error().Text(), "rotate record seq: entropy gone");
    EXPECT_EQ(sink->writes.size(), 1u);  // the record itself went out
    g_random_fail_after = 1000;
  });
}

std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  static const char* d = "0123456789abcdef";
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// RFC 8032 test 1: the public key of the secret key, from its reduced scalar and from a split.
TEST(KeyFunctions, RecoverPublicKey) {
  const auto seed = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  uint8_t h[64];
  SHA512(seed.data(), seed.size(), h);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  uint8_t wide[64] = {};
  std::memcpy(wide, h, 32);
  uint8_t s[32];
  crypto_core_ed25519_scalar_reduce(s, wide);
  auto p = RecoverPublicKey(ToHex(s));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(EncodePoint(*p), pub);

  uint8_t r[32], k[32];
  crypto_core_ed25519_scalar_random(r);
  crypto_core_ed25519_scalar_sub(k, s, r);
  auto split = RecoverPublicKey(ToHex(r) + ToHex(k));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(EncodePoint(*split), pub);

  // The clamped scalar itself is above the group order.
  auto clamped = RecoverPublicKey(ToHex(std::span<const uint8_t>(h, 32)));
  ASSERT_FALSE(clamped.has_value());
  EXPECT_EQ(clamped.error().Text().rfind("invalid scalar: ", 0), 0u);
  auto badk = RecoverPublicKey(ToHex(r) + ToHex(std::span<const uint8_t>(h, 32)));
  ASSERT_FALSE(badk.has_value());
  EXPECT_EQ(badk.error().Text().rfind("invalid scalar k: ", 0), 0u);
  auto badr = RecoverPublicKey(ToHex(std::span<const uint8_t>(h, 32)) + ToHex(r));
  ASSERT_FALSE(badr.has_value());
  EXPECT_EQ(badr.error().Text().rfind("invalid scalar r: ", 0), 0u);
  auto len = RecoverPublicKey(ToHex(s).substr(0, 62));
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().Text(), "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  auto hex = RecoverPublicKey("zz" + ToHex(s).substr(2));
  ASSERT_FALSE(hex.has_value());
  EXPECT_EQ(hex.error().Text().rfind("invalid hex: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::transport::sudoku::crypto

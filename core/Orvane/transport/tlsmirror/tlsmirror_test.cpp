#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/tlsmirror/internal.h"

namespace orvane::transport::tlsmirror {
namespace {

using net::Task;
using net::nettest::RunCo;

Bytes Hex(std::string_view h) { return net::nettest::FromHex(h); }
using net::nettest::ToHex;

PrimaryKey TestKey(uint8_t start = 0) {
  PrimaryKey k;
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(start + i);
  return k;
}

Random Fill(uint8_t v) {
  Random r;
  r.fill(v);
  return r;
}

// Known answers computed apart from this code (HKDF-Expand of RFC 5869 with SHA-256 and AES-GCM
// of python3-cryptography) over key 00..1f, client random 11.., server random 22...
TEST(TLSMirrorCrypto, KeyDerivationAndSealingMatchKnownAnswers) {
  const PrimaryKey key = TestKey();
  struct Case {
    std::string_view marker, key, mask;
  } cases[] = {
      {kC2SMarker, "d783b800ad60f60a600f99900fcb529f", "62f3dff2ee98be45b3ef2d46"},
      {kS2CMarker, "68ddff12bb97de50b69a696ebfa9be66", "f14bc8708f94537003d356aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.marker));
    auto d = DeriveEncryptionKey(key, c.marker, Fill(0x11), Fill(0x22));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(ToHex(d->key), c.key);
    EXPECT_EQ(ToHex(d->nonce_mask), c.mask);
  }
  auto w = DeriveSequenceWatermarkingKey(key, kC2SMarker, Fill(0x11), Fill(0x22));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(ToHex(w->key), "443bfa21f481c4af1a94974f90d0de5010d0d95418faafa2991516160a7f050b");
  EXPECT_EQ(ToHex(w->nonce), "4d1e34f7e2febeeab0794baf5917d9e529ced30de0a59c91");

  // The first two records of a direction: nonce counters 0 and 1 XORed into mask bytes 4..11.
  auto d = DeriveEncryptionKey(key, kC2SMarker, Fill(0x11), Fill(0x22));
  auto a = XorNonceAead::New(d->key, d->nonce_mask);
  ASSERT_TRUE(a.has_value());
  Encryptor enc(std::move(*a));
  Bytes r0, r1;
  ASSERT_TRUE(enc.Seal(r0, net::nettest::AsBytes("hidden")).has_value());
  ASSERT_TRUE(enc.Seal(r1, net::nettest::AsBytes("hidden")).has_value());
  EXPECT_EQ(ToHex(r0), "9f7beab18318c8c1f2252cec18e5e8f2838388c2ca60");
  EXPECT_EQ(ToHex(r1), "9b613dada4c35f972397ab1f540d29f41e40a91429ef");

  // The receiver: a foreign record uses up no nonce, so record 0 still opens after it, then 1.
  auto b = XorNonceAead::New(d->key, d->nonce_mask);
  Decryptor dec(std::move(*b));
  Bytes foreign = r0;
  foreign[0] ^= 1;
  EXPECT_FALSE(dec.Open(foreign).has_value());
  EXPECT_FALSE(dec.Open(r1).has_value()) << "record 1 must not open with nonce 0";
  auto p0 = dec.Open(r0);
  ASSERT_TRUE(p0.has_value());
  EXPECT_EQ(std::string(p0->begin(), p0->end()), "hidden");
  auto p1 = dec.Open(r1);
  ASSERT_TRUE(p1.has_value());

  EXPECT_FALSE(DeriveEncryptionKey(Bytes(31), kC2SMarker, Fill(1), Fill(2)).has_value());
  EXPECT_FALSE(XorNonceAead::New(d->key, Bytes(11)).has_value());
}

TEST(TLSMirrorCrypto, NonceCountersAndKeyText) {
  NonceGenerator n;
  EXPECT_EQ(ToHex(n.Next()), "0000000000000000");
  EXPECT_EQ(ToHex(n.Next()), "0100000000000000");
  for (int i = 0; i < 254; ++i) n.Next();
  EXPECT_EQ(ToHex(n.Next()), "0001000000000000") << "the carry moves towards byte 7";
  ExplicitNonceGenerator e;
  EXPECT_EQ(ToHex(e.Next()), "0000000000000001");
  for (int i = 0; i < 254; ++i) e.Next();
  EXPECT_EQ(ToHex(e.Next()), "0000000000000100");

  EXPECT_EQ(DecodePrimaryKey("").error().Text(), "missing tlsmirror primary key");
  for (const char* bad : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",       // unpadded
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",      // 31 bytes
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8-"}) {  // not base64
    auto r = DecodePrimaryKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "tlsmirror primary key must be standard base64 and decode to 32 bytes");
  }
  auto k = DecodePrimaryKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, TestKey());
}

TEST(TLSMirrorCrypto, LengthTrailer) {
  struct Case {
    std::string plaintext_hex;
    std::optional<std::string> chunk_hex;
  } cases[] = {
      {"", std::nullopt},
      {"000000", std::nullopt},
      {"00000000", ""},
      {"00000005", std::nullopt},          // names 5 bytes, holds none
      {"aabb00000002", "aabb"},
      {"aabbccdd00000002", "aabb"},        // bytes between chunk and trailer are ignored
      {"aabbcc00000004", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext_hex);
    const Bytes p = Hex(c.plaintext_hex);
    auto r = UnpackPadding(p);
    ASSERT_EQ(r.has_value(), c.chunk_hex.has_value());
    if (r) {
      EXPECT_EQ(ToHex(*r), *c.chunk_hex);
    }
  }
  EXPECT_EQ(ToHex(PackPadding(Hex("0102"))), "010200000002");
}

TEST(TLSMirrorRecords, FirstRecordPeekAndHelloParsing) {
  struct Case {
    std::string hex;
    Peek want;
  } cases[] = {
      {"16030100", Peek::kNeedMore},
      {"1603010002aa", Peek::kNeedMore},
      {"1603010002aabb", Peek::kComplete},
      {"1703030002aabb", Peek::kBadType},
      {"1604000002aabb", Peek::kBadVersion},
      {"1603044000", Peek::kBadVersion},
      {"1603034001", Peek::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    size_t len = 0;
    EXPECT_EQ(PeekFirstHandshakeRecord(Hex(c.hex), &len), c.want);
  }
  Record sh;
  sh.type = kHandshake;
  sh.fragment.assign(41 + 3, 0);
  sh.fragment[0] = 2;
  for (size_t i = 0; i < 32; ++i) sh.fragment[6 + i] = uint8_t(i);
  sh.fragment[38] = 3;  // a 3-byte session id
  sh.fragment[42] = 0xC0;
  sh.fragment[43] = 0x2F;
  auto p = ParseServerHello(sh);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->cipher_suite, 0xC02F);
  EXPECT_EQ(p->random[31], 31);
  sh.fragment.pop_back();
  EXPECT_FALSE(ParseServerHello(sh).has_value()) << "the suite lies beyond the fragment";
  Record ch;
  ch.fragment.assign(38, 9);
  ch.fragment[0] = 1;
  EXPECT_TRUE(ParseClientRandom(ch).has_value());
  ch.fragment[0] = 2;
  EXPECT_FALSE(ParseClientRandom(ch).has_value());
}

// Encrypted records of real sessions exceed 2^14 (the AEAD's expansion): the mirror reads them up to
// 2^14 + 2048 and refuses a longer one with its header as the raw bytes; a source that ends inside
// a record hands back what it had sent of it.
TEST(TLSMirrorRecords, RecordReaderLimitsAndTruncation) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    struct Case {
      size_t length;     // the header's length
      size_t sent;       // fragment bytes actually sent before the end
      bool record;       // a whole record comes back
      size_t raw;        // raw bytes handed back otherwise
      bool too_large;
    } cases[] = {
        {16384 + 16, 16384 + 16, true, 0, false},
        {kMaxRecordFragment, kMaxRecordFragment, true, 0, false},
        {kMaxRecordFragment + 1, 0, false, 5, true},
        {300, 120, false, 125, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.length);
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      Bytes wire = {kApplicationData, 3, 3, uint8_t(c.length >> 8), uint8_t(c.length)};
      wire.resize(5 + c.sent, 0x42);
      CO_ASSERT((co_await a->Write(wire)).has_value());
      (void)a->Close();
      BufReader r(b);
      auto got = co_await ReadRecord(r);
      EXPECT_EQ(got.record.has_value(), c.record);
      if (got.record) {
        EXPECT_EQ(got.record->fragment.size(), c.length);
      }
      if (!c.record) {
        EXPECT_EQ(got.raw.size(), c.raw);
      }
      EXPECT_EQ(Is(got.err, ErrRecordTooLarge()), c.too_large);
    }
  });
}

// ---- a mirrored session in one process ----

// A TLS server of the engine's own on the far end of a pipe: it answers every read with the same
// bytes (an echo), so the carrier's genuine session goes on while hidden bytes flow.
struct Site {
  std::shared_ptr<component::tls::ServerConfig> cfg;
  std::shared_ptr<size_t> echoed = std::make_shared<size_t>(0);
};

Site NewSite(int max_version) {
  Site s;
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  s.cfg = std::make_shared<component::tls::ServerConfig>();
  s.cfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  s.cfg->max_version = max_version;
  return s;
}

Task<void> ServeSite(net::ConnPtr raw, std::shared_ptr<component::tls::ServerConfig> cfg,
                     std::shared_ptr<size_t> echoed) {
  auto s = component::tls::Conn::Server(raw, cfg);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    *echoed += *n;
    if (!co_await s->Write({buf.data(), *n})) break;
  }
  (void)s->Close();
}

ClientConfig ClientSettings(const Config& c, std::shared_ptr<net::ConnPtr> carrier_out = nullptr) {
  ClientConfig cc;
  cc.config = c;
  cc.server_name = "site.test";
  cc.skip_cert_verify = true;
  auto tls = std::make_shared<component::tls::ClientConfig>();
  tls->server_name = "site.test";
  tls->insecure_skip_verify = true;
  tls->clock = clock::System();
  cc.handshake = [tls, carrier_out](const context::Context&, net::ConnPtr pipe) -> Task<Result<net::ConnPtr>> {
    auto c = component::tls::Conn::Client(pipe, tls);
    if (auto st = co_await c->Handshake(); !st) co_return Fail(st.error());
    if (carrier_out) *carrier_out = c;
    co_return net::ConnPtr(c);
  };
  return cc;
}

struct ServerOutcome {
  Result<net::ConnPtr> hidden = Fail(Error::New("not done"));
  bool done = false;
};

Task<void> RunServer(net::ConnPtr accepted, net::ConnPtr dest, Config cfg,
                     std::shared_ptr<ServerOutcome> out) {
  out->hidden = co_await ServeConnReady(context::Background(), accepted, dest, cfg);
  out->done = true;
}

Task<void> WriteAllOf(net::ConnPtr c, std::shared_ptr<Bytes> b, std::shared_ptr<bool> wrote) {
  *wrote = (co_await c->Write(*b)).has_value();
}

// Echoes the hidden stream back to the client, to its end.
Task<void> EchoHidden(net::ConnPtr c) {
  std::vector<uint8_t> buf(32 * 1024);
  // The first reads under a deadline, as a protocol server reads its request header.
  (void)c->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) {
    auto n = co_await c->Read(buf);
    if (!n || !co_await c->Write({buf.data(), *n})) co_return;
  }
  (void)c->SetReadDeadline({});
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write({buf.data(), *n})) break;
  }
  (void)c->Close();
}

Config Shared(std::string key) {
  Config c;
  c.primary_key = std::move(key);
  c.explicit_nonce_cipher_suites = {0xC02B, 0xC02C, 0xC02F, 0xC030};
  return c;
}

constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A mirror over pipes that has seen both hellos, and the server's hidden connection on it; the
// test plays the client, sealing hidden records with the client's key.
struct HelloedMirror {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  net::ConnPtr client_far, server_far;
  MirrorPtr mirror;
  HiddenConnPtr hidden;
  std::unique_ptr<Encryptor> client_enc;
  std::unique_ptr<Decryptor> client_dec;
};

Task<HelloedMirror> NewHelloedMirror(bool padding = false) {
  HelloedMirror h;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [client_near, client_far] = net::Pipe(ex, h.clk, 1 << 16);
  auto [server_near, server_far] = net::Pipe(ex, h.clk, 1 << 16);
  h.client_far = client_far;
  h.server_far = server_far;
  const context::Context ctx = context::WithClock(context::Background(), h.clk);
  h.mirror = Mirror::New(ctx, client_near, server_near, {});
  Config cfg;
  cfg.primary_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  cfg.transport_layer_padding = padding;
  auto hidden = HiddenConn::New(ctx, h.mirror, TestKey(), true, cfg);
  if (!hidden) co_return h;
  h.hidden = *hidden;
  h.mirror->Start();
  Record ch{.type = kHandshake, .version = {3, 1}, .fragment = Bytes(38, 7)};
  ch.fragment[0] = 1;
  Record sh{.type = kHandshake, .version = {3, 3}, .fragment = Bytes(44, 0)};
  sh.fragment[0] = 2;
  sh.fragment[38] = 3;
  sh.fragment[42] = 0x13;
  sh.fragment[43] = 0x01;
  (void)co_await client_far->Write(EncodeRecord(ch));
  (void)co_await server_far->Write(EncodeRecord(sh));
  for (int i = 0; i < 200 && !h.mirror->HandshakeRandom(); ++i) {
    co_await net::nettest::Sleep(std::chrono::milliseconds(1));
  }
  auto randoms = h.mirror->HandshakeRandom();
  if (!randoms) co_return h;
  auto k = DeriveEncryptionKey(TestKey(), kC2SMarker, randoms->first, randoms->second);
  auto aead = XorNonceAead::New(k->key, k->nonce_mask);
  h.client_enc = std::make_unique<Encryptor>(std::move(*aead));
  auto dk = DeriveEncryptionKey(TestKey(), kS2CMarker, randoms->first, randoms->second);
  auto daead = XorNonceAead::New(dk->key, dk->nonce_mask);
  h.client_dec = std::make_unique<Decryptor>(std::move(*daead));
  co_return h;
}

Record SealedBy(Encryptor& enc, std::string_view text) {
  Record r{.type = kApplicationData, .version = {3, 3}, .fragment = {}};
  (void)enc.Seal(r.fragment, net::nettest::AsBytes(text));
  return r;
}

Record SealedBytes(Encryptor& enc, const Bytes& plaintext) {
  Record r{.type = kApplicationData, .version = {3, 3}, .fragment = {}};
  (void)enc.Seal(r.fragment, plaintext);
  return r;
}

// With the length trailer, a hidden record whose trailer is wrong cannot be told apart from its
// data: rather than go on with a hole in the stream, the connection ends with the trailer's error.
// A good trailer delivers its chunk; an empty chunk is skipped by readers.
TEST(TLSMirrorHiddenConn, ABadLengthTrailerEndsTheConnection) {
  RunCo([&]() -> Task<void> {
    auto h = co_await NewHelloedMirror(true);
    CO_ASSERT(h.hidden != nullptr && h.client_enc != nullptr);
    Record good = SealedBytes(*h.client_enc, Bytes{'o', 'k', 'x', 0, 0, 0, 2});
    auto consumed = co_await h.hidden->HandleInboundRecord(good);
    CO_ASSERT(consumed.has_value() && *consumed);
    Bytes buf(16);
    auto first = co_await h.hidden->Read(buf);
    CO_ASSERT(first.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(*first)), "ok");
    Record empty = SealedBytes(*h.client_enc, Bytes{0, 0, 0, 0});
    consumed = co_await h.hidden->HandleInboundRecord(empty);
    CO_ASSERT(consumed.has_value() && *consumed);
    // "abcd" whose trailer claims 5 bytes.
    Record bad = SealedBytes(*h.client_enc, Bytes{'a', 'b', 'c', 'd', 0, 0, 0, 5});
    consumed = co_await h.hidden->HandleInboundRecord(bad);
    CO_ASSERT(consumed.has_value());
    EXPECT_TRUE(*consumed) << "the bad record must not be forwarded to the carrier's peer";
    auto end = co_await h.hidden->Read(buf);
    CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error().Text(), HiddenConn::ErrInvalidPadding().Text());
    auto write = co_await h.hidden->Write(net::nettest::AsBytes("late"));
    EXPECT_FALSE(write.has_value()) << "the connection was to end";
    (void)h.hidden->Close();
  });
}

Task<void> ReadInto(net::ConnPtr c, std::shared_ptr<std::optional<Result<size_t>>> out,
                    std::shared_ptr<Bytes> buf) {
  *out = co_await c->Read(*buf);
}

// A hidden record that arrives while a read's deadline passes: whichever of the two wins that
// read, the record's bytes are there for the reader (a protocol server stops its reads with a
// past deadline; a chunk dropped then leaves a hole in the stream). The reader runs on an
// io_context of the test's so that the deadline's wake-up and the chunk's reach it in that order.
TEST(TLSMirrorHiddenConn, RecordArrivingAsTheReadDeadlinePassesIsKept) {
  RunCo([&]() -> Task<void> {
    auto h = co_await NewHelloedMirror();
    CO_ASSERT(h.hidden != nullptr && h.client_enc != nullptr);
    boost::asio::io_context reader;
    auto buf = std::make_shared<Bytes>(64);
    auto first = std::make_shared<std::optional<Result<size_t>>>();
    (void)h.hidden->SetReadDeadline(h.clk->Now() + std::chrono::seconds(10));
    runtime::Spawn(reader.get_executor(), ReadInto(h.hidden, first, buf), "reader");
    reader.poll();
    reader.restart();
    CO_ASSERT(!first->has_value());
    // The deadline passes, and before the reader runs again the record has been taken out of
    // the stream.
    (void)h.hidden->SetReadDeadline(h.clk->Now());
    co_await net::nettest::Sleep(std::chrono::milliseconds(2));
    Record rec = SealedBy(*h.client_enc, "first");
    auto consumed = co_await h.hidden->HandleInboundRecord(rec);
    CO_ASSERT(consumed.has_value() && *consumed);
    reader.poll();
    reader.restart();
    CO_ASSERT(first->has_value());
    std::string got;
    if (**first) got.assign(buf->begin(), buf->begin() + long(***first));
    if (got.empty()) {
      CO_ASSERT(!**first);
      EXPECT_TRUE(Is((*first)->error(), net::ErrDeadlineExceeded())) << (*first)->error().Text();
      (void)h.hidden->SetReadDeadline({});
      auto second = std::make_shared<std::optional<Result<size_t>>>();
      runtime::Spawn(reader.get_executor(), ReadInto(h.hidden, second, buf), "reader");
      for (int i = 0; i < 20 && !second->has_value(); ++i) {
        reader.poll();
        reader.restart();
        co_await net::nettest::Sleep(std::chrono::milliseconds(1));
      }
      if (second->has_value() && **second) got.assign(buf->begin(), buf->begin() + long(***second));
      if (!second->has_value()) (void)h.hidden->Close();
      for (int i = 0; i < 50 && !second->has_value(); ++i) {
        reader.poll();
        reader.restart();
        co_await net::nettest::Sleep(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(got, "first") << "the record's bytes were lost with the read that timed out";
    (void)h.hidden->Close();
    reader.poll();
  });
}

Task<void> WriteOnce(net::ConnPtr c, std::shared_ptr<Bytes> b,
                     std::shared_ptr<std::optional<Result<size_t>>> out) {
  *out = co_await c->Write(*b);
}

// What the client end of the pipe got: the plaintexts of the hidden records that opened, in order,
// until one ends with want.
Task<void> OpenHidden(net::ConnPtr from, Decryptor* dec, std::string want, std::shared_ptr<std::string> got) {
  BufReader r(from);
  for (;;) {
    auto rr = co_await ReadRecord(r);
    if (!rr.record) co_return;
    auto opened = dec->Open(rr.record->fragment);
    if (!opened) continue;
    got->append(opened->begin(), opened->end());
    if (got->size() >= want.size() && got->compare(got->size() - want.size(), want.size(), want) == 0) {
      co_return;
    }
  }
}

// A write whose deadline passes while the mirror's queue is full: it returns the count of the
// bytes whose records were queued, the record it had sealed never leaves, and the next write's
// record still opens at the peer (its nonce follows the last record that did leave).
TEST(TLSMirrorHiddenConn, WriteStoppedByItsDeadlineLeavesNoGapInTheRecords) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto h = co_await NewHelloedMirror();
    CO_ASSERT(h.hidden != nullptr && h.client_dec != nullptr);
    // The real server's first encrypted record lets the server's hidden writes go.
    Record real{.type = kApplicationData, .version = {3, 3}, .fragment = Bytes(40, 5)};
    CO_ASSERT((co_await h.server_far->Write(EncodeRecord(real))).has_value());
    // Nobody reads the client's end yet: its pipe and then the mirror's queue fill up.
    auto big = std::make_shared<Bytes>(net::nettest::Pattern(200 * 16384));
    auto wrote = std::make_shared<std::optional<Result<size_t>>>();
    (void)h.hidden->SetWriteDeadline(h.clk->Now() + std::chrono::seconds(10));
    runtime::Spawn(ex, WriteOnce(h.hidden, big, wrote), "writer");
    co_await net::nettest::Sleep(std::chrono::milliseconds(50));
    CO_ASSERT(!wrote->has_value());
    (void)h.hidden->SetWriteDeadline(h.clk->Now());
    for (int i = 0; i < 2000 && !wrote->has_value(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(2));
    CO_ASSERT(wrote->has_value());
    // Records were queued: a short count, not an error.
    CO_ASSERT((*wrote).has_value());
    const size_t count = ***wrote;
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, big->size());
    // The write after it meets the passed deadline at once.
    auto again = co_await h.hidden->Write(net::nettest::AsBytes("x"));
    CO_ASSERT(!again);
    EXPECT_TRUE(Is(again.error(), net::ErrDeadlineExceeded())) << again.error().Text();
    (void)h.hidden->SetWriteDeadline({});
    auto got = std::make_shared<std::string>();
    runtime::Spawn(ex, OpenHidden(h.client_far, h.client_dec.get(), "after", got), "client reader");
    CO_ASSERT((co_await h.hidden->Write(net::nettest::AsBytes("after"))).has_value());
    for (int i = 0; i < 2000; ++i) {
      if (got->size() >= 5 && got->substr(got->size() - 5) == "after") break;
      co_await net::nettest::Sleep(std::chrono::milliseconds(2));
    }
    CO_ASSERT(got->size() >= 5);
    EXPECT_EQ(got->substr(got->size() - 5), "after") << "the record after the stopped write did not open";
    const size_t head = got->size() - 5;
    EXPECT_EQ(head, count) << "the count differs from the bytes that reached the peer";
    EXPECT_TRUE(head <= big->size() && std::memcmp(got->data(), big->data(), head) == 0)
        << "the records that left before the deadline are not the start of the write";
    (void)h.hidden->Close();
  });
}

// Close right after a write that the mirror's queue took whole: the records still queued go out
// to a peer that reads only afterwards, and the mirror ends after the last of them (a carrier that
// holds records back, mKCP with a full window, used to lose the queue's contents here); a peer
// that never reads keeps the mirror only until the flush limit on the connection's clock; with
// nothing queued the mirror ends at once. A write after Close fails.
TEST(TLSMirrorHiddenConn, CloseLetsQueuedRecordsLeaveFirst) {
  struct Case {
    const char* name;
    size_t bytes;     // written before Close
    bool peer_reads;  // the client's end is read after Close
  };
  const Case cases[] = {
      {"queued records reach a late reader", 40 * 16368 + 777, true},
      {"a peer that never reads", 40 * 16368, false},
      {"nothing queued", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto h = co_await NewHelloedMirror();
      CO_ASSERT(h.hidden != nullptr && h.client_dec != nullptr);
      Record real{.type = kApplicationData, .version = {3, 3}, .fragment = Bytes(40, 5)};
      CO_ASSERT((co_await h.server_far->Write(EncodeRecord(real))).has_value());
      const Bytes payload = net::nettest::Pattern(c.bytes);
      if (c.bytes > 0) {
        // More than the pipe holds: most of it waits in the mirror's queue when Write returns.
        auto wrote = co_await h.hidden->Write(payload);
        CO_ASSERT(wrote.has_value());
        CO_ASSERT(*wrote == c.bytes);
      }
      (void)h.hidden->Close();
      auto late = co_await h.hidden->Write(net::nettest::AsBytes("late"));
      CO_ASSERT(!late.has_value());
      EXPECT_TRUE(Is(late.error(), context::Canceled())) << late.error().Text();
      const auto& done = h.mirror->Done();
      if (c.bytes == 0) {
        for (int i = 0; i < 500 && !done->Fired(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(1));
        EXPECT_TRUE(done->Fired()) << "a connection with nothing queued left the mirror running";
        co_return;
      }
      if (!c.peer_reads) {
        co_await net::nettest::Sleep(std::chrono::milliseconds(50));
        EXPECT_FALSE(done->Fired()) << "the mirror ended with records still queued";
        h.clk->Advance(HiddenConn::kCloseFlushLimit - std::chrono::milliseconds(1));
        co_await net::nettest::Sleep(std::chrono::milliseconds(20));
        EXPECT_FALSE(done->Fired()) << "the mirror ended before the flush limit";
        h.clk->Advance(std::chrono::milliseconds(2));
        for (int i = 0; i < 500 && !done->Fired(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(1));
        EXPECT_TRUE(done->Fired()) << "a carrier that takes nothing kept the mirror past the flush limit";
        co_return;
      }
      // The plaintexts arrive in order; the last record is the tail of the payload.
      auto got = std::make_shared<std::string>();
      const std::string want(payload.begin(), payload.end());
      runtime::Spawn(ex, OpenHidden(h.client_far, h.client_dec.get(), want.substr(want.size() - 16), got),
                     "client reader");
      for (int i = 0; i < 2000 && got->size() < want.size(); ++i) {
        co_await net::nettest::Sleep(std::chrono::milliseconds(2));
      }
      EXPECT_EQ(got->size(), want.size()) << "records queued before Close were lost";
      EXPECT_TRUE(*got == want) << "the records after Close are not the written bytes";
      for (int i = 0; i < 500 && !done->Fired(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(1));
      EXPECT_TRUE(done->Fired()) << "the mirror did not end after the last queued record";
    });
  }
}

// A large hidden exchange through both mirrors, over TLS 1.3 and TLS 1.2 with AES-GCM (explicit
// nonces), with and without the length trailer and the watermark; meanwhile the carrier's own
// application data still reaches the real server and comes back, so its session stays valid.
TEST(TLSMirrorSession, HiddenBytesBothWaysWhileTheCarrierSessionStaysValid) {
  struct Case {
    const char* name;
    int max_version;
    bool padding, watermark;
  } cases[] = {
      {"tls13", TLS1_3_VERSION, false, false},
      {"tls12-gcm", TLS1_2_VERSION, false, false},
      {"tls13-padded-watermarked", TLS1_3_VERSION, true, true},
      {"tls12-gcm-padded-watermarked", TLS1_2_VERSION, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Site site = NewSite(c.max_version);
      auto [dest_near, dest_far] = net::Pipe(ex, clock::System(), 1 << 20);
      runtime::Spawn(ex, ServeSite(dest_far, site.cfg, site.echoed), "site");
      auto pair = co_await net::nettest::LoopbackTcpPair();
      Config cfg = Shared(kKeyText);
      cfg.transport_layer_padding = c.padding;
      cfg.sequence_watermarking_enabled = c.watermark;
      auto outcome = std::make_shared<ServerOutcome>();
      runtime::Spawn(ex, RunServer(pair.server, dest_near, cfg, outcome), "server");
      auto carrier = std::make_shared<net::ConnPtr>();
      auto hidden = co_await Dial(context::Background(), pair.client, ClientSettings(cfg, carrier));
      CO_ASSERT(hidden.has_value());
      auto big = std::make_shared<Bytes>(net::nettest::Pattern(3 * 1024 * 1024 + 17));
      auto wrote = std::make_shared<bool>(false);
      runtime::Spawn(ex, WriteAllOf(*hidden, big, wrote), "hidden writer");
      for (int i = 0; i < 400 && !outcome->done; ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
      CO_ASSERT(outcome->done && outcome->hidden.has_value());
      runtime::Spawn(ex, EchoHidden(*outcome->hidden), "echo");
      auto back = co_await net::nettest::ReadFull(**hidden, big->size());
      CO_ASSERT(back.has_value());
      EXPECT_TRUE(*wrote);
      EXPECT_TRUE(*back == *big) << "the hidden stream came back changed";
      // The carrier's own bytes between hidden records: the real server opens them (a hidden
      // record reaching it would have ended its session) and its answer passes the client's
      // mirror, after which the hidden stream still flows.
      CO_ASSERT(*carrier != nullptr);
      CO_ASSERT((co_await (*carrier)->Write(net::nettest::AsBytes("carrier"))).has_value());
      CO_ASSERT((co_await (*hidden)->Write(net::nettest::AsBytes("after"))).has_value());
      auto after = co_await net::nettest::ReadFull(**hidden, 5);
      CO_ASSERT(after.has_value());
      EXPECT_EQ(std::string(after->begin(), after->end()), "after");
      for (int i = 0; i < 200 && *site.echoed < 7; ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
      EXPECT_EQ(*site.echoed, 7u) << "the real server did not get exactly the carrier's bytes";
      (void)(*hidden)->Close();
      (void)(*outcome->hidden)->Close();
    });
  }
}

// A client with another key: its hidden records do not open, go on to the real server, which
// ends the session; the server never reports a hidden connection.
TEST(TLSMirrorSession, AnotherKeyNeverGetsAHiddenConnection) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Site site = NewSite(TLS1_3_VERSION);
    auto [dest_near, dest_far] = net::Pipe(ex, clock::System(), 1 << 20);
    runtime::Spawn(ex, ServeSite(dest_far, site.cfg, site.echoed), "site");
    auto pair = co_await net::nettest::LoopbackTcpPair();
    auto outcome = std::make_shared<ServerOutcome>();
    runtime::Spawn(ex, RunServer(pair.server, dest_near, Shared(kKeyText), outcome), "server");
    auto hidden = co_await Dial(context::Background(), pair.client,
                                ClientSettings(Shared("HxscGxoZGBcWFRQTEhEQDw4NDAsKCQgHBgUEAwIBAAA=")));
    CO_ASSERT(hidden.has_value());
    (void)co_await (*hidden)->Write(net::nettest::AsBytes("let me in"));
    for (int i = 0; i < 400 && !outcome->done; ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    CO_ASSERT(outcome->done);
    EXPECT_FALSE(outcome->hidden.has_value());
    EXPECT_EQ(*site.echoed, 0u);
    std::vector<uint8_t> b(16);
    EXPECT_FALSE((co_await (*hidden)->Read(b)).has_value());
  });
}

TEST(TLSMirrorSession, DialRefusals) {
  RunCo([&]() -> Task<void> {
    auto pair = co_await net::nettest::LoopbackTcpPair();
    struct Case {
      Config cfg;
      std::string server_name;
      bool skip;
      std::string want;
    };
    const Case cases[] = {
        {Shared(""), "site.test", true, "missing tlsmirror primary key"},
        {Shared(kKeyText), "", false, "tlsmirror: server-name is required when certificate verification is enabled"},
    };
    for (const auto& c : cases) {
      ClientConfig cc = ClientSettings(c.cfg);
      cc.server_name = c.server_name;
      cc.skip_cert_verify = c.skip;
      auto r = co_await Dial(context::Background(), pair.client, cc);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
    // Nothing was sent: the connection is still the caller's.
    (void)pair.client->Close();
    std::vector<uint8_t> b(8);
    auto n = co_await pair.server->Read(b);
    EXPECT_FALSE(n.has_value());
  });
}

}  // namespace
}  // namespace orvane::transport::tlsmirror

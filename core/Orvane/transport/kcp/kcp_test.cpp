#include "transport/kcp/kcp.h"

#include <gtest/gtest.h>

#include <random>

#include "transport/kcp/crc.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/twofish.h"
#include "transport/kcp/fec.h"

namespace orvane::transport::kcp {
namespace {

// Two engines joined by a lossy wire on a manual millisecond clock.
struct Wire {
  std::mt19937 rng{7};
  double loss = 0;
  uint32_t delay = 20;  // one way, ms
  struct InFlight {
    uint32_t at;
    int to;
    std::vector<uint8_t> d;
  };
  std::vector<InFlight> flight;
  uint32_t now = 1000;
  std::unique_ptr<Kcp> a, b;

  explicit Wire(double loss_rate) : loss(loss_rate) {
    a = std::make_unique<Kcp>(0x11223344, [this](std::span<uint8_t> d) { Put(1, d); });
    b = std::make_unique<Kcp>(0x11223344, [this](std::span<uint8_t> d) { Put(0, d); });
  }
  void Put(int to, std::span<uint8_t> d) {
    if (std::uniform_real_distribution<>(0, 1)(rng) < loss) return;
    flight.push_back({now + delay, to, std::vector<uint8_t>(d.begin(), d.end())});
  }
  void Step(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      ++now;
      std::vector<InFlight> due, rest;
      for (auto& f : flight) (f.at <= now ? due : rest).push_back(std::move(f));
      flight = std::move(rest);
      for (auto& f : due) (f.to == 0 ? a : b)->Input(f.d);
      a->Update(now);
      b->Update(now);
    }
  }
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& x : v) x = static_cast<uint8_t>(r());
  return v;
}

// Bytes arrive whole and in order in stream and message mode, with and without loss.
TEST(Kcp, DeliversInOrderUnderLoss) {
  struct Case {
    bool stream;
    double loss;
  };
  for (Case c : {Case{true, 0}, Case{true, 0.05}, Case{false, 0}, Case{false, 0.05}}) {
    Wire w(c.loss);
    for (auto* k : {w.a.get(), w.b.get()}) {
      k->SetStream(c.stream);
      k->SetNoDelay(0, 30, 2, 1);
      k->SetWindow(128, 512);
      k->SetMtu(1350);
    }
    auto data = Pattern(300000, 3);
    // Messages of varied sizes, some larger than one segment.
    size_t off = 0, piece = 100;
    std::vector<size_t> sizes;
    while (off < data.size()) {
      size_t n = std::min(piece, data.size() - off);
      ASSERT_EQ(w.a->Send(std::span(data).subspan(off, n)), 0);
      sizes.push_back(n);
      off += n;
      piece = piece * 7 % 9000 + 1;
    }
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(1 << 16);
    for (int t = 0; t < 60000 && got.size() < data.size(); t += 10) {
      w.Step(10);
      int n;
      while ((n = w.b->Recv(buf)) > 0) {
        if (!c.stream) {
          size_t want = sizes.front();
          sizes.erase(sizes.begin());
          ASSERT_EQ(static_cast<size_t>(n), want) << "message boundaries kept";
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
    }
    ASSERT_EQ(got.size(), data.size()) << "stream=" << c.stream << " loss=" << c.loss;
    EXPECT_EQ(got, data);
    if (c.loss > 0) {
      EXPECT_GT(w.a->Retransmits(), 0u);
    }
  }
}

// The round-trip estimate follows the wire and the retransmission timeout is bounded by the
// configured minimum.
TEST(Kcp, RtoFollowsRoundTrip) {
  struct Case {
    int nodelay;
    uint32_t delay;
    uint32_t min_rto;
  };
  for (Case c : {Case{0, 5, 100}, Case{1, 5, 30}, Case{0, 150, 300}}) {
    Wire w(0);
    w.delay = c.delay;
    for (auto* k : {w.a.get(), w.b.get()}) k->SetNoDelay(c.nodelay, 10, 0, 1);
    auto d = Pattern(100, 1);
    std::vector<uint8_t> buf(200);
    for (int i = 0; i < 50; ++i) {
      w.a->Send(d);
      w.Step(50);
      while (w.b->Recv(buf) > 0) {
      }
    }
    EXPECT_NEAR(w.a->Srtt(), 2 * c.delay, 2 * c.delay / 2 + 10);
    EXPECT_GE(w.a->Rto(), c.min_rto);
  }
}

TEST(Kcp, MalformedInputRefused) {
  Kcp k(5, [](std::span<uint8_t>) {});
  std::vector<uint8_t> seg(24, 0);
  seg[0] = 5;
  seg[4] = kCmdPush;
  seg[20] = 10;  // length past the end
  EXPECT_LT(k.Input(seg), 0);
  seg[20] = 0;
  seg[4] = 99;  // unknown command
  EXPECT_LT(k.Input(seg), 0);
  seg[4] = kCmdPush;
  seg[0] = 6;  // another conversation
  EXPECT_LT(k.Input(seg), 0);
}

// Any `data` shards of a group rebuild the others.
TEST(Fec, RecoversAnyMissingShards) {
  for (auto [d, p] : {std::pair{10, 3}, std::pair{3, 2}, std::pair{1, 1}}) {
    FecEncoder enc(d, p);
    FecDecoder dec(d, p);
    std::vector<std::vector<uint8_t>> packets, payloads;
    for (int i = 0; i < d; ++i) {
      auto payload = Pattern(50 + 37 * i, static_cast<uint32_t>(i));
      payloads.push_back(payload);
      std::vector<uint8_t> pkt(kFecHeaderSizePlus2 + payload.size());
      std::copy(payload.begin(), payload.end(), pkt.begin() + kFecHeaderSizePlus2);
      auto parity = enc.Encode(pkt);
      packets.push_back(pkt);
      if (i < d - 1) {
        EXPECT_TRUE(parity.empty());
      } else {
        ASSERT_EQ(parity.size(), static_cast<size_t>(p));
        for (auto& q : parity) packets.push_back(q);
      }
    }
    // Drop the first p data shards: everything else arrives.
    std::vector<std::vector<uint8_t>> recovered;
    for (size_t i = static_cast<size_t>(p); i < packets.size(); ++i) {
      for (auto& r : dec.Decode(packets[i])) recovered.push_back(r);
    }
    ASSERT_EQ(recovered.size(), static_cast<size_t>(p)) << d << "/" << p;
    for (int i = 0; i < p; ++i) EXPECT_EQ(recovered[i], payloads[i]);
  }
}

// The systematic matrix of a (2, 1) code: Vandermonde rows [1 0] [1 1] [1 2] times the inverse
// of the top square give the parity row [3 2] (worked by hand in GF(2^8) mod 0x11d).
TEST(Fec, MatrixKnownRows) {
  ReedSolomon rs(2, 1);
  std::vector<std::vector<uint8_t>> s = {{0x12, 0x34}, {0x0f, 0xf0}, {0, 0}};
  rs.Encode(s);
  EXPECT_EQ(s[2], (std::vector<uint8_t>{0x28, 0xa1}));
}

TEST(Crypt, SealOpenAndCorruption) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 3);
  struct Case {
    const char* name;
    size_t key_len;
  };
  for (Case c : {Case{"none", 0}, Case{"aes", 32}, Case{"aes", 16}, Case{"aes", 24},
                 Case{"3des", 24}, Case{"tea", 16}, Case{"xtea", 16}, Case{"salsa20", 32},
                 Case{"xor", 32}, Case{"blowfish", 32}, Case{"cast5", 16},
                 Case{"twofish", 32}, Case{"twofish", 16}}) {
    auto cr = NewCrypt(c.name, std::span(key).first(c.key_len));
    ASSERT_TRUE(cr) << c.name;
    auto plain = Pattern(333, 9);
    std::vector<uint8_t> pkt(kCryptHeaderSize);
    pkt.insert(pkt.end(), plain.begin(), plain.end());
    SealPacket(*cr, pkt);
    if (std::string(c.name) != "none") {
      EXPECT_NE(std::vector<uint8_t>(pkt.begin() + kCryptHeaderSize, pkt.end()), plain) << c.name;
    }
    auto copy = pkt;
    ASSERT_TRUE(OpenPacket(*cr, copy)) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(copy.begin() + kCryptHeaderSize, copy.end()), plain);
    pkt[100] ^= 1;
    EXPECT_FALSE(OpenPacket(*cr, pkt)) << c.name << " accepts a flipped bit";
  }
  EXPECT_FALSE(NewCrypt("twofish", std::span(key).first(20)));
}

// The legacy block ciphers against their published vectors (Blowfish: Schneier's set, CAST5:
// RFC 2144 appendix B.1 with the 128-bit key).
TEST(Crypt, LegacyBlockKnownAnswers) {
  struct Vector {
    const char* name;
    std::vector<uint8_t> key, plain, cipher;
  };
  for (const Vector& v : std::vector<Vector>{
           {"blowfish", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0},
            {0x4e, 0xf9, 0x97, 0x45, 0x61, 0x98, 0xdd, 0x78}},
           {"blowfish", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
            {0x51, 0x86, 0x6f, 0xd5, 0xb8, 0x5e, 0xcb, 0x8a}},
           {"cast5",
            {0x01, 0x23, 0x45, 0x67, 0x12, 0x34, 0x56, 0x78, 0x23, 0x45, 0x67, 0x89, 0x34, 0x56,
             0x78, 0x9a},
            {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
            {0x23, 0x8b, 0x4f, 0xe5, 0x84, 0x7e, 0x44, 0xb2}},
       }) {
    auto block = Block64(v.name, v.key);
    ASSERT_TRUE(block) << v.name;
    auto b = v.plain;
    block(b.data());
    EXPECT_EQ(b, v.cipher) << v.name;
  }
  // A 32-byte Blowfish key is used whole: it differs from its first 16 bytes.
  std::vector<uint8_t> k32(32, 1), k16(16, 1);
  k32[31] = 2;
  auto a = Block64("blowfish", k32), b = Block64("blowfish", k16);
  std::vector<uint8_t> x(8, 0), y(8, 0);
  a(x.data());
  b(y.data());
  EXPECT_NE(x, y);
}

// Twofish against the vectors of its paper (zero keys of each length and a zero block, then the
// first rows of the 128-bit iterated table, where each ciphertext becomes the next plaintext and
// the one before it the next key).
TEST(Crypt, TwofishKnownAnswers) {
  auto hex = [](const std::vector<uint8_t>& b) {
    std::string s;
    char buf[3];
    for (uint8_t c : b) {
      std::snprintf(buf, sizeof buf, "%02X", c);
      s += buf;
    }
    return s;
  };
  const std::vector<std::pair<size_t, std::string>> zero = {
      {16, "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
      {24, "EFA71F788965BD4453F860178FC19101"},
      {32, "57FF739D4DC92C1BD7FC01700CC8216F"}};
  for (const auto& [n, want] : zero) {
    std::vector<uint8_t> key(n, 0), b(16, 0);
    Twofish(key).EncryptBlock(b.data());
    EXPECT_EQ(hex(b), want) << n;
  }
  std::vector<uint8_t> key(16, 0), pt(16, 0);
  const std::vector<std::string> rows = {"9F589F5CF6122C32B6BFEC2F2AE8C35A",
                                         "D491DB16E7B1C39E86CB086B789F5419",
                                         "019F9809DE1711858FAAC3A3BA20FBC3"};
  for (const auto& want : rows) {
    std::vector<uint8_t> ct = pt;
    Twofish(key).EncryptBlock(ct.data());
    EXPECT_EQ(hex(ct), want);
    key = pt;
    pt = ct;
  }
}

TEST(Crc, KnownAnswers) {
  std::string_view s = "123456789";
  auto b = std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(Crc32Ieee(b), 0xcbf43926u);
  EXPECT_EQ(Crc32c(b), 0xe3069283u);
}

}  // namespace
}  // namespace orvane::transport::kcp

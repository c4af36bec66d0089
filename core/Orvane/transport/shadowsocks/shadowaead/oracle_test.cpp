// The AEADs written out here against independent implementations run at test time: libsodium's
// AEGIS (32-byte tags), an Ascon v1.2 port of the designers' reference, Rabbit from crypto-js
// composed with the Poly1305 AEAD helper of @noble/ciphers, and noble's ChaCha8 for the
// reduced-round ChaCha AEADs. The script and its packages live in tests/npm/aegis-ascon-rabbit
// (installed by scripts/setup.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/aead/aead.h"
#include "transport/shadowsocks/shadowaead/aegis.h"
#include "transport/shadowsocks/shadowaead/ascon.h"
#include "transport/shadowsocks/shadowaead/rabbit.h"

namespace orvane::transport::shadowsocks::shadowaead {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& s) {
  Bytes b;
  if (s == "-") return b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s;
}

struct Case {
  std::string alg;
  Bytes key, nonce, ad, pt, sealed;
};

// The oracle's cases; empty with a reason when node is missing (a skip) or the packages are
// (a failure: the set-up script installs them).
std::vector<Case> OracleCases(std::string* skip, std::string* fail) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    *skip = "node is not installed";
    return {};
  }
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(root ? root : ".") / "tests/npm/aegis-ascon-rabbit";
  if (!std::filesystem::exists(dir / "node_modules")) {
    *fail = "oracle packages missing in " + dir.string() + " (run scripts/setup.sh)";
    return {};
  }
  FILE* p = popen(("node " + (dir / "kat.mjs").string() + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    *fail = "oracle script failed: " + out;
    return {};
  }
  std::vector<Case> cases;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string a, k, nn, ad, pt, s;
    if (!(f >> a >> k >> nn >> ad >> pt >> s)) continue;
    cases.push_back({a, FromHex(k), FromHex(nn), FromHex(ad), FromHex(pt), FromHex(s)});
  }
  return cases;
}

Result<crypto::aead::AeadPtr> Make(const std::string& alg, std::span<const uint8_t> key) {
  if (alg == "ascon128") return NewAscon128(key);
  if (alg == "ascon128a") return NewAscon128a(key);
  if (alg == "rabbit128-poly1305") return NewRabbit128Poly1305(key);
  if (alg == "chacha8-poly1305") return crypto::aead::NewChaCha8Poly1305(key);
  if (alg == "xchacha8-poly1305") return crypto::aead::NewXChaCha8Poly1305(key);
  return Fail("no such algorithm");
}

// Seals to the oracle's bytes, opens them in place, and refuses a flipped ciphertext byte, a
// flipped tag byte and other associated data.
void CheckAead(crypto::aead::Aead& a, const Case& c) {
  ASSERT_EQ(a.NonceSize(), c.nonce.size());
  Bytes out(c.pt.size() + 16);
  auto n = a.Seal(c.nonce.data(), c.pt, out.data(), c.ad);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, out.size());
  EXPECT_EQ(Hex(out), Hex(c.sealed));
  Bytes work = c.sealed;
  auto m = a.Open(c.nonce.data(), work, work.data(), c.ad);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(work.begin(), work.begin() + *m), c.pt);
  for (size_t at : {size_t(0), c.sealed.size() - 1}) {
    Bytes bad = c.sealed;
    bad[at] ^= 0x40;
    Bytes sink(bad.size());
    EXPECT_FALSE(a.Open(c.nonce.data(), bad, sink.data(), c.ad)) << "flipped byte " << at;
  }
  Bytes other_ad = c.ad;
  other_ad.push_back(1);
  Bytes sink(c.sealed.size());
  EXPECT_FALSE(a.Open(c.nonce.data(), c.sealed, sink.data(), other_ad));
}

TEST(AeadOracle, KnownAnswersFromIndependentImplementations) {
  std::string skip, fail;
  const auto cases = OracleCases(&skip, &fail);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(fail.empty()) << fail;
  std::map<std::string, int> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg + " pt " + std::to_string(c.pt.size()) + " ad " +
                 std::to_string(c.ad.size()));
    ++seen[c.alg];
    if (c.alg == "rabbit-stream") {
      Rabbit r(c.key.data(), c.nonce.data());
      Bytes ks(c.sealed.size(), 0);
      // Uneven pieces cross the 16-byte block inside one call and between calls.
      r.Xor(ks.data(), ks.data(), 5);
      r.Xor(ks.data() + 5, ks.data() + 5, 20);
      r.Xor(ks.data() + 25, ks.data() + 25, ks.size() - 25);
      EXPECT_EQ(Hex(ks), Hex(c.sealed));
    } else if (c.alg == "aegis128l-t32" || c.alg == "aegis256-t32") {
      for (bool portable : {false, true}) {
        const detail::AegisParams p{.wide = c.alg == "aegis256-t32", .tag_len = 32,
                                    .portable = portable};
        Bytes out(c.pt.size() + 32);
        detail::AegisSeal(p, c.key.data(), c.nonce.data(), c.ad, c.pt, out.data());
        EXPECT_EQ(Hex(out), Hex(c.sealed)) << (portable ? "portable" : "native");
        Bytes back(c.pt.size());
        EXPECT_TRUE(detail::AegisOpen(p, c.key.data(), c.nonce.data(), c.ad, c.sealed, back.data()));
        EXPECT_EQ(back, c.pt);
        Bytes bad = c.sealed;
        bad[0] ^= 1;
        EXPECT_FALSE(detail::AegisOpen(p, c.key.data(), c.nonce.data(), c.ad, bad, back.data()));
      }
    } else {
      auto a = Make(c.alg, c.key);
      ASSERT_TRUE(a) << c.alg;
      CheckAead(**a, c);
    }
  }
  for (const char* alg : {"aegis128l-t32", "aegis256-t32", "ascon128", "ascon128a",
                          "rabbit128-poly1305", "chacha8-poly1305", "xchacha8-poly1305",
                          "rabbit-stream"}) {
    EXPECT_GT(seen[alg], 0) << "the oracle gave no case of " << alg;
  }
}

Bytes Pattern(size_t n, int m, int a) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * m + a) & 255);
  return b;
}

// The 16-byte tags that the engine uses, from the published test vectors of the AEGIS draft; the
// state they come from is the one checked against libsodium above.
TEST(Aegis, PublishedVectorsWith16ByteTags) {
  Bytes key(16, 0), nonce(16, 0), pt(16, 0);
  key[0] = 0x10;
  key[1] = 0x01;
  nonce[0] = 0x10;
  nonce[2] = 0x02;
  auto a = NewAegis128L(key);
  ASSERT_TRUE(a);
  Bytes out(32);
  ASSERT_TRUE((*a)->Seal(nonce.data(), pt, out.data(), {}));
  EXPECT_EQ(Hex(out), "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a");
}

// The AES-NI and the portable AES round agree, and both AEAD shapes refuse tampering.
TEST(Aegis, NativeAndPortableAgreeAndTamperingIsRefused) {
  for (bool wide : {false, true}) {
    const Bytes key = Pattern(wide ? 32 : 16, 5, 1), nonce = Pattern(wide ? 32 : 16, 9, 2);
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100, 16383}) {
      const Bytes pt = Pattern(len, 3, 4), ad = Pattern(len % 37, 11, 3);
      Bytes x(len + 16), y(len + 16);
      detail::AegisSeal({.wide = wide}, key.data(), nonce.data(), ad, pt, x.data());
      detail::AegisSeal({.wide = wide, .portable = true}, key.data(), nonce.data(), ad, pt,
                        y.data());
      EXPECT_EQ(x, y) << wide << " " << len;
      auto a = wide ? NewAegis256(key) : NewAegis128L(key);
      ASSERT_TRUE(a);
      Bytes s(len + 16);
      ASSERT_TRUE((*a)->Seal(nonce.data(), pt, s.data(), ad));
      EXPECT_EQ(s, x);
      s[len / 2] ^= 0x80;
      Bytes sink(s.size());
      EXPECT_FALSE((*a)->Open(nonce.data(), s, sink.data(), ad));
    }
  }
  EXPECT_FALSE(NewAegis128L(Bytes(32, 0)));
  EXPECT_FALSE(NewAegis256(Bytes(16, 0)));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowaead

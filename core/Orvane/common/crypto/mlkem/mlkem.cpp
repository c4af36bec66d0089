#include "common/crypto/mlkem/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace orvane::crypto::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;

using Poly = std::array<int32_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// ---- hashing -------------------------------------------------------------------------------

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool Digest(const EVP_MD* md, std::initializer_list<Span> parts, uint8_t* out, size_t out_len,
            bool xof) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  for (Span p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  }
  if (xof) return EVP_DigestFinalXOF(ctx.get(), out, out_len) == 1;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == out_len;
}

void Must(bool ok) {
  if (!ok) throw std::runtime_error("mlkem: hash function unavailable");
}

std::array<uint8_t, 32> H(std::initializer_list<Span> parts) {
  std::array<uint8_t, 32> out;
  Must(Digest(EVP_sha3_256(), parts, out.data(), out.size(), false));
  return out;
}

std::array<uint8_t, 64> G(std::initializer_list<Span> parts) {
  std::array<uint8_t, 64> out;
  Must(Digest(EVP_sha3_512(), parts, out.data(), out.size(), false));
  return out;
}

std::array<uint8_t, 32> J(std::initializer_list<Span> parts) {
  std::array<uint8_t, 32> out;
  Must(Digest(EVP_shake256(), parts, out.data(), out.size(), true));
  return out;
}

Bytes Prf(int eta, Span s, uint8_t b) {
  Bytes out(64 * eta);
  Must(Digest(EVP_shake256(), {s, Span(&b, 1)}, out.data(), out.size(), true));
  return out;
}

// ---- polynomial arithmetic -----------------------------------------------------------------

int32_t Mod(int64_t x) {
  int32_t r = static_cast<int32_t>(x % kQ);
  return r < 0 ? r + kQ : r;
}

int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

int32_t PowMod(int32_t base, int e) {
  int64_t r = 1, b = base;
  for (; e > 0; e >>= 1) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
  }
  return static_cast<int32_t>(r);
}

struct Tables {
  std::array<int32_t, 128> zetas;
  std::array<int32_t, 128> gammas;
  Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = PowMod(17, BitRev7(i));
      gammas[i] = PowMod(17, 2 * BitRev7(i) + 1);
    }
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int64_t zeta = T().zetas[i++];
      for (int j = start; j < start + len; ++j) {
        int32_t t = Mod(zeta * f[j + len]);
        f[j + len] = Mod(f[j] - t);
        f[j] = Mod(f[j] + t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int64_t zeta = T().zetas[i--];
      for (int j = start; j < start + len; ++j) {
        int32_t t = f[j];
        f[j] = Mod(t + f[j + len]);
        f[j + len] = Mod(zeta * (f[j + len] - t));
      }
    }
  }
  for (auto& c : f) c = Mod(static_cast<int64_t>(c) * 3303);
}

Poly MulNtt(const Poly& a, const Poly& b) {
  Poly c;
  for (int i = 0; i < 128; ++i) {
    int64_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    c[2 * i] = Mod(a0 * b0 + Mod(a1 * b1) * static_cast<int64_t>(T().gammas[i]));
    c[2 * i + 1] = Mod(a0 * b1 + a1 * b0);
  }
  return c;
}

void AddTo(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = Mod(a[i] + b[i]);
}

// ---- sampling ------------------------------------------------------------------------------

Poly SampleNtt(Span rho, uint8_t j, uint8_t i) {
  uint8_t idx[2] = {j, i};
  Poly a{};
  int n = 0;
  size_t pos = 0;
  Bytes stream;
  size_t len = 168 * 5;
  for (;;) {
    // The XOF output of a longer squeeze extends a shorter one, so a retry continues at pos.
    stream.resize(len);
    Must(Digest(EVP_shake128(), {rho, Span(idx, 2)}, stream.data(), len, true));
    while (pos + 3 <= len && n < kN) {
      int d1 = stream[pos] | ((stream[pos + 1] & 0x0f) << 8);
      int d2 = (stream[pos + 1] >> 4) | (stream[pos + 2] << 4);
      pos += 3;
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
    len *= 2;
  }
}

Poly Cbd(int eta, const Bytes& b) {
  Poly f;
  auto bit = [&](int k) { return (b[k >> 3] >> (k & 7)) & 1; };
  for (int i = 0; i < kN; ++i) {
    int x = 0, y = 0;
    for (int j = 0; j < eta; ++j) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    f[i] = Mod(x - y);
  }
  return f;
}

// ---- encoding ------------------------------------------------------------------------------

void Encode(const Poly& f, int d, uint8_t* out) {
  std::fill(out, out + 32 * d, 0);
  int k = 0;
  for (int i = 0; i < kN; ++i) {
    uint32_t a = static_cast<uint32_t>(f[i]);
    for (int j = 0; j < d; ++j, ++k) out[k >> 3] |= static_cast<uint8_t>(((a >> j) & 1) << (k & 7));
  }
}

Poly Decode(const uint8_t* in, int d) {
  Poly f;
  int k = 0;
  for (int i = 0; i < kN; ++i) {
    uint32_t a = 0;
    for (int j = 0; j < d; ++j, ++k) a |= static_cast<uint32_t>((in[k >> 3] >> (k & 7)) & 1) << j;
    f[i] = d == 12 ? static_cast<int32_t>(a % kQ) : static_cast<int32_t>(a);
  }
  return f;
}

int32_t Compress(int32_t x, int d) {
  uint64_t num = (static_cast<uint64_t>(x) << d) * 2 + kQ;
  return static_cast<int32_t>((num / (2 * kQ)) & ((1u << d) - 1));
}

int32_t Decompress(int32_t y, int d) {
  return static_cast<int32_t>((static_cast<uint64_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// ---- K-PKE ---------------------------------------------------------------------------------

struct PkeKeys {
  Bytes ek;  // 1184
  Bytes dk;  // 1152
};

void ExpandA(Span rho, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j)
      a[i][j] = SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  }
}

PkeKeys PkeKeyGen(Span d) {
  uint8_t kbyte = kK;
  auto g = G({d, Span(&kbyte, 1)});
  Span rho(g.data(), 32), sigma(g.data() + 32, 32);
  std::array<Vec, kK> a;
  ExpandA(rho, a);
  uint8_t n = 0;
  Vec s, e;
  for (int i = 0; i < kK; ++i) s[i] = Cbd(kEta1, Prf(kEta1, sigma, n++));
  for (int i = 0; i < kK; ++i) e[i] = Cbd(kEta1, Prf(kEta1, sigma, n++));
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  PkeKeys keys;
  keys.ek.resize(kEncapsulationKeySize);
  keys.dk.resize(kPolyBytes * kK);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) AddTo(t, MulNtt(a[i][j], s[j]));
    Encode(t, 12, keys.ek.data() + kPolyBytes * i);
    Encode(s[i], 12, keys.dk.data() + kPolyBytes * i);
  }
  std::copy(rho.begin(), rho.end(), keys.ek.begin() + kPolyBytes * kK);
  return keys;
}

Bytes PkeEncrypt(Span ek, Span m, Span r) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = Decode(ek.data() + kPolyBytes * i, 12);
  Span rho = ek.subspan(kPolyBytes * kK, 32);
  std::array<Vec, kK> a;
  ExpandA(rho, a);
  uint8_t n = 0;
  Vec y, e1;
  for (int i = 0; i < kK; ++i) y[i] = Cbd(kEta1, Prf(kEta1, r, n++));
  for (int i = 0; i < kK; ++i) e1[i] = Cbd(kEta2, Prf(kEta2, r, n++));
  Poly e2 = Cbd(kEta2, Prf(kEta2, r, n));
  for (auto& p : y) Ntt(p);
  Bytes c(kCiphertextSize);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) AddTo(u, MulNtt(a[j][i], y[j]));
    InvNtt(u);
    AddTo(u, e1[i]);
    for (auto& x : u) x = Compress(x, kDu);
    Encode(u, kDu, c.data() + 32 * kDu * i);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) AddTo(v, MulNtt(t[j], y[j]));
  InvNtt(v);
  AddTo(v, e2);
  Poly mu = Decode(m.data(), 1);
  for (auto& x : mu) x = Decompress(x, 1);
  AddTo(v, mu);
  for (auto& x : v) x = Compress(x, kDv);
  Encode(v, kDv, c.data() + 32 * kDu * kK);
  return c;
}

std::array<uint8_t, 32> PkeDecrypt(Span dk, Span c) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = Decode(c.data() + 32 * kDu * i, kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    Poly s = Decode(dk.data() + kPolyBytes * i, 12);
    AddTo(w, MulNtt(s, u));
  }
  InvNtt(w);
  Poly v = Decode(c.data() + 32 * kDu * kK, kDv);
  for (auto& x : v) x = Decompress(x, kDv);
  for (int i = 0; i < kN; ++i) w[i] = Compress(Mod(v[i] - w[i]), 1);
  std::array<uint8_t, 32> m;
  Encode(w, 1, m.data());
  return m;
}

bool EncapsulationKeyValid(Span ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  // Every coefficient must already be reduced: decoding then encoding gives the same bytes.
  uint8_t buf[kPolyBytes];
  for (int i = 0; i < kK; ++i) {
    Encode(Decode(ek.data() + kPolyBytes * i, 12), 12, buf);
    if (CRYPTO_memcmp(buf, ek.data() + kPolyBytes * i, kPolyBytes) != 0) return false;
  }
  return true;
}

}  // namespace

Result<KeyPair> KeyFromSeed(Span seed) {
  if (seed.size() != kSeedSize) return Fail("mlkem: invalid seed length");
  Span d = seed.subspan(0, 32), z = seed.subspan(32, 32);
  PkeKeys pke = PkeKeyGen(d);
  KeyPair kp;
  kp.encapsulation_key = pke.ek;
  kp.decapsulation_key = pke.dk;
  auto h = H({pke.ek});
  auto& dk = kp.decapsulation_key;
  dk.insert(dk.end(), pke.ek.begin(), pke.ek.end());
  dk.insert(dk.end(), h.begin(), h.end());
  dk.insert(dk.end(), z.begin(), z.end());
  return kp;
}

Result<std::pair<KeyPair, std::vector<uint8_t>>> GenerateKey() {
  std::vector<uint8_t> seed(kSeedSize);
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Fail("mlkem: random source failed");
  }
  auto kp = KeyFromSeed(seed);
  if (!kp) return Fail(kp.error());
  return std::make_pair(std::move(*kp), std::move(seed));
}

Result<Encapsulation> EncapsulateDeterministic(Span ek, Span m) {
  if (m.size() != 32) return Fail("mlkem: invalid message length");
  if (!EncapsulationKeyValid(ek)) return Fail("mlkem: invalid encapsulation key");
  auto hek = H({ek});
  auto g = G({m, Span(hek)});
  Encapsulation out;
  std::copy(g.begin(), g.begin() + 32, out.shared_key.begin());
  out.ciphertext = PkeEncrypt(ek, m, Span(g.data() + 32, 32));
  return out;
}

Result<Encapsulation> Encapsulate(Span ek) {
  std::array<uint8_t, 32> m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) {
    return Fail("mlkem: random source failed");
  }
  return EncapsulateDeterministic(ek, m);
}

Result<SharedKey> Decapsulate(Span dk, Span c) {
  if (dk.size() != kDecapsulationKeySize) return Fail("mlkem: invalid decapsulation key");
  if (c.size() != kCiphertextSize) return Fail("mlkem: invalid ciphertext length");
  Span dk_pke = dk.subspan(0, kPolyBytes * kK);
  Span ek = dk.subspan(kPolyBytes * kK, kEncapsulationKeySize);
  Span h = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize, 32);
  Span z = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize + 32, 32);
  auto hek = H({ek});
  if (CRYPTO_memcmp(hek.data(), h.data(), 32) != 0) {
    return Fail("mlkem: invalid decapsulation key");
  }
  auto m = PkeDecrypt(dk_pke, c);
  auto g = G({Span(m), h});
  auto k_bar = J({z, c});
  Bytes c2 = PkeEncrypt(ek, m, Span(g.data() + 32, 32));
  bool equal = CRYPTO_memcmp(c2.data(), c.data(), kCiphertextSize) == 0;
  SharedKey out;
  // Select without a branch on the comparison.
  uint8_t mask = static_cast<uint8_t>(-static_cast<int>(equal));
  for (size_t i = 0; i < 32; ++i) out[i] = (g[i] & mask) | (k_bar[i] & ~mask);
  return out;
}

}  // namespace orvane::crypto::mlkem

#include "transport/hysteria2/salamander.h"

#include <openssl/rand.h>

#include <cstring>

namespace orvane::transport::hysteria2 {

namespace {

constexpr std::array<uint64_t, 8> kIV = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

void Compress(std::array<uint64_t, 8>& h, const uint8_t block[128], uint64_t t, bool last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    uint64_t w = 0;
    for (int j = 7; j >= 0; --j) w = (w << 8) | block[i * 8 + j];
    m[i] = w;
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= t;
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 63);
  };
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = kSigma[r];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

class SalamanderConn final : public net::BasicForwardingPacketConn<net::PacketConn> {
 public:
  SalamanderConn(net::PacketConnPtr inner, Salamander s)
      : BasicForwardingPacketConn(std::move(inner)), s_(std::move(s)), rbuf_(65536) {}

  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await next_->ReadFrom(rbuf_);
      if (!r) co_return r;
      if (r->n <= kSalamanderSaltLen) continue;
      const size_t n = r->n - kSalamanderSaltLen;
      if (b.size() >= n) {
        s_.Deobfuscate(std::span(rbuf_).first(r->n), b);
        co_return net::ReadFromResult{n, r->addr};
      }
      // The caller's buffer is short: decode whole, hand over what fits.
      Bytes tmp(n);
      s_.Deobfuscate(std::span(rbuf_).first(r->n), tmp);
      std::memcpy(b.data(), tmp.data(), b.size());
      co_return net::ReadFromResult{b.size(), r->addr};
    }
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    Bytes out(b.size() + kSalamanderSaltLen);
    const size_t n = s_.Obfuscate(b, out);
    auto w = co_await next_->WriteTo(std::span(out).first(n), addr);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  using Bytes = std::vector<uint8_t>;
  Salamander s_;
  Bytes rbuf_;  // only the connection's one reading task uses it
};

}  // namespace

std::array<uint8_t, 32> Blake2b256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint64_t, 8> h = kIV;
  h[0] ^= 0x01010000ULL ^ 32;
  uint8_t block[128];
  size_t fill = 0;
  uint64_t total = 0;
  // Compression is delayed by one block so that the last block gets the final flag.
  auto feed = [&](std::span<const uint8_t> in) {
    for (uint8_t byte : in) {
      if (fill == 128) {
        total += 128;
        Compress(h, block, total, false);
        fill = 0;
      }
      block[fill++] = byte;
    }
  };
  feed(a);
  feed(b);
  total += fill;
  std::memset(block + fill, 0, 128 - fill);
  Compress(h, block, total, true);
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
  return out;
}

Result<Salamander> Salamander::New(std::string password) {
  if (password.size() < kSalamanderMinPSK) return Fail("salamander: password too short");
  return Salamander(std::move(password));
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  RAND_bytes(out.data(), kSalamanderSaltLen);
  const auto key = Blake2b256({reinterpret_cast<const uint8_t*>(psk_.data()), psk_.size()},
                              out.first(kSalamanderSaltLen));
  for (size_t i = 0; i < in.size(); ++i) out[kSalamanderSaltLen + i] = in[i] ^ key[i % 32];
  return in.size() + kSalamanderSaltLen;
}

size_t Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSalamanderSaltLen || out.size() < in.size() - kSalamanderSaltLen) return 0;
  const auto key = Blake2b256({reinterpret_cast<const uint8_t*>(psk_.data()), psk_.size()},
                              in.first(kSalamanderSaltLen));
  const size_t n = in.size() - kSalamanderSaltLen;
  for (size_t i = 0; i < n; ++i) out[i] = in[kSalamanderSaltLen + i] ^ key[i % 32];
  return n;
}

net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr inner, Salamander s) {
  return std::make_shared<SalamanderConn>(std::move(inner), std::move(s));
}

}  // namespace orvane::transport::hysteria2

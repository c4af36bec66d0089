// The primitives of the WireGuard handshake: BLAKE2s (plain and keyed), HMAC-BLAKE2s and the
// HKDF chain built on it, X25519, and the two AEADs (ChaCha20-Poly1305 with the 64-bit counter
// nonce, XChaCha20-Poly1305 for cookies). Hashing is written here; the rest is libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::transport::wireguard {

using Key = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;
using Span = std::span<const uint8_t>;

class Blake2s {
 public:
  // out_len 1..32; key up to 32 bytes (empty: unkeyed).
  explicit Blake2s(size_t out_len = 32, Span key = {});
  void Update(Span data);
  void Final(uint8_t* out);

 private:
  void Compress(bool last);
  uint32_t h_[8];
  uint32_t t_[2] = {0, 0};
  uint8_t buf_[64];
  size_t buflen_ = 0;
  size_t outlen_;
};

Key Hash(Span a, Span b = {});
Bytes16 Mac(Span key, Span data);  // keyed BLAKE2s-128
Key Hmac(Span key, Span data);     // HMAC-BLAKE2s-256
// The KDF of the handshake: n outputs (1..3) from chaining key and input.
void Kdf(Span ck, Span input, Key* o1, Key* o2 = nullptr, Key* o3 = nullptr);

// X25519; false when the result is all zero (a low-order point).
bool DH(Key& out, const Key& priv, const Key& pub);
Key PublicKey(const Key& priv);
Key NewPrivateKey();  // random, clamped

// ChaCha20-Poly1305 with nonce 0^32 || counter (little-endian). out holds in.size()+16.
void Seal(const Key& k, uint64_t counter, Span in, Span ad, uint8_t* out);
bool Open(const Key& k, uint64_t counter, Span in, Span ad, uint8_t* out);
void XSeal(const Key& k, const uint8_t nonce[24], Span in, Span ad, uint8_t* out);
bool XOpen(const Key& k, const uint8_t nonce[24], Span in, Span ad, uint8_t* out);

void RandomBytes(uint8_t* p, size_t n);

}  // namespace orvane::transport::wireguard

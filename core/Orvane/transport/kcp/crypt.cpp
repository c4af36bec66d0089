/*
 * Builds packet ciphers by name and uses them to seal and open datagrams in place, without
 * changing their length. NewCrypt checks the key length and returns an object behind the
 * BlockCrypt interface; SealPacket and OpenPacket work only through that interface. AES and 3DES
 * use OpenSSL's own CFB, while the other block ciphers hand a one-block encryption function to
 * CfbCrypt. Chaining restarts with every call, so datagrams can be lost or reordered without
 * affecting one another.
 */
#include "transport/kcp/crypt.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>

#include "common/bytes/endian.h"
#include "transport/kcp/crc.h"
#include "transport/kcp/twofish.h"

namespace orvane::transport::kcp {

namespace {

// Ciphers with 8-byte blocks read only the first 8 of these bytes.
constexpr std::array<uint8_t, 16> kInitialVector = {167, 115, 79, 156, 18, 172, 27, 1,
                                                     164, 21, 242, 193, 252, 120, 230, 107};

// SealPacket still writes the nonce and checksum with this cipher, so the packet layout stays the
// same and OpenPacket still checks the data.
class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

class XorCrypt final : public BlockCrypt {
 public:
  explicit XorCrypt(std::span<const uint8_t> table) : table_(table.begin(), table.end()) {}
  void Encrypt(std::span<uint8_t> b) override { Apply(b); }
  void Decrypt(std::span<uint8_t> b) override { Apply(b); }

 private:
  void Apply(std::span<uint8_t> b) const {
    // An empty table would make the modulo below divide by zero, so the data is left as it is.
    if (table_.empty()) return;
    // The table repeats from offset 0 on each call: with a 3-byte table, byte 4 is XORed with
    // table_[1].
    for (size_t i = 0; i < b.size(); ++i) b[i] ^= table_[i % table_.size()];
  }
  std::vector<uint8_t> table_;
};

// CFB through OpenSSL (the whole datagram is one message, so the cipher is set up per call).
class EvpCfbCrypt final : public BlockCrypt {
 public:
  EvpCfbCrypt(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
      : cipher_(cipher), key_(key.begin(), key.end()), ctx_(EVP_CIPHER_CTX_new()) {}
  ~EvpCfbCrypt() override { EVP_CIPHER_CTX_free(ctx_); }
  void Encrypt(std::span<uint8_t> b) override { Run(b, 1); }
  void Decrypt(std::span<uint8_t> b) override { Run(b, 0); }

 private:
  void Run(std::span<uint8_t> b, int enc) {
    int n = 0;
    // Setting key and vector again discards the chaining state of the previous datagram. This
    // rewrites ctx_, so calls on one object must not overlap.
    EVP_CipherInit_ex(ctx_, cipher_, nullptr, key_.data(), kInitialVector.data(), enc);
    // CFB acts as a stream cipher: output is as long as input and nothing is held back, so no
    // final call is needed.
    EVP_CipherUpdate(ctx_, b.data(), &n, b.data(), static_cast<int>(b.size()));
  }
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  EVP_CIPHER_CTX* ctx_;
};

// CFB over an N-byte block function (TEA, XTEA, Blowfish, CAST5: 8 bytes, big-endian words;
// Twofish: 16 bytes).
template <size_t N>
class CfbCrypt final : public BlockCrypt {
 public:
  using Block = std::function<void(uint8_t*)>;
  explicit CfbCrypt(Block block) : block_(std::move(block)) {}
  void Encrypt(std::span<uint8_t> b) override { Run(b, true); }
  void Decrypt(std::span<uint8_t> b) override { Run(b, false); }

 private:
  void Run(std::span<uint8_t> b, bool enc) {
    uint8_t reg[N];
    std::memcpy(reg, kInitialVector.data(), N);
    for (size_t off = 0; off < b.size(); off += N) {
      // The block function runs in its encrypting direction for decryption too, because CFB only
      // XORs its output with the data.
      block_(reg);
      // The last block may be short: 20 bytes with N = 8 are handled as 8, 8 and 4, without
      // padding.
      size_t n = std::min<size_t>(N, b.size() - off);
      for (size_t i = 0; i < n; ++i) {
        // The register must take the ciphertext in both directions. When decrypting, it is saved
        // in c before the next line overwrites it with plaintext.
        uint8_t c = enc ? (b[off + i] ^= reg[i]) : b[off + i];
        if (!enc) b[off + i] ^= reg[i];
        reg[i] = c;
      }
    }
  }
  Block block_;
};
using Cfb64Crypt = CfbCrypt<8>;

// Each loop pass updates both halves and counts as two rounds, so rounds = 16 gives 8 passes. The
// key must hold at least 16 bytes.
Cfb64Crypt::Block Tea(std::span<const uint8_t> key, int rounds) {
  std::array<uint32_t, 4> k{};
  for (int i = 0; i < 4; ++i) k[i] = bytes::LoadBE32(key.data() + 4 * i);
  // The key words are captured by value, so the function does not depend on the caller's key
  // buffer.
  return [k, rounds](uint8_t* b) {
    uint32_t v0 = bytes::LoadBE32(b), v1 = bytes::LoadBE32(b + 4), sum = 0;
    for (int i = 0; i < rounds / 2; ++i) {
      sum += 0x9e3779b9;
      v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
      v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    bytes::StoreBE32(b, v0);
    bytes::StoreBE32(b + 4, v1);
  };
}

Cfb64Crypt::Block Xtea(std::span<const uint8_t> key) {
  std::array<uint32_t, 4> k{};
  for (int i = 0; i < 4; ++i) k[i] = bytes::LoadBE32(key.data() + 4 * i);
  return [k](uint8_t* b) {
    uint32_t v0 = bytes::LoadBE32(b), v1 = bytes::LoadBE32(b + 4), sum = 0;
    for (int i = 0; i < 32; ++i) {
      // The order around the sum update matters, as sum also selects the key word. In the first
      // pass v0 uses k[0] with sum 0, then v1 uses k[3], since bits 11 and 12 of 0x9e3779b9 are
      // both set.
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
      sum += 0x9e3779b9;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    bytes::StoreBE32(b, v0);
    bytes::StoreBE32(b + 4, v1);
  };
}

// A 64-bit block cipher of OpenSSL's legacy provider (Blowfish, CAST5), loaded into a library
// context of this cipher's own so that the process's default context keeps only the default
// provider.
class LegacyBlock {
 public:
  static std::shared_ptr<LegacyBlock> New(const char* name, std::span<const uint8_t> key) {
    // The object exists before any OpenSSL call, so an early return lets the destructor release
    // whatever was obtained so far.
    auto b = std::shared_ptr<LegacyBlock>(new LegacyBlock());
    b->lib_ = OSSL_LIB_CTX_new();
    if (!b->lib_) return nullptr;
    b->legacy_ = OSSL_PROVIDER_load(b->lib_, "legacy");
    b->cipher_ = b->legacy_ ? EVP_CIPHER_fetch(b->lib_, name, nullptr) : nullptr;
    b->ctx_ = EVP_CIPHER_CTX_new();
    if (!b->cipher_ || !b->ctx_) return nullptr;
    // The order is required: the cipher is chosen first, then the key length is set, and only then
    // is the key read, at that length.
    if (EVP_EncryptInit_ex(b->ctx_, b->cipher_, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(b->ctx_, static_cast<int>(key.size())) != 1 ||
        EVP_EncryptInit_ex(b->ctx_, nullptr, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(b->ctx_, 0) != 1) {
      return nullptr;
    }
    return b;
  }
  ~LegacyBlock() {
    // The context and cipher go before the provider and library context they came from.
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    OSSL_LIB_CTX_free(lib_);
  }
  // The cipher is fetched in ECB mode, so no chaining carries over and the context keyed once in
  // New serves every block.
  void Encrypt(uint8_t* b) {
    int n = 0;
    EVP_EncryptUpdate(ctx_, b, &n, b, 8);
  }

 private:
  LegacyBlock() = default;
  OSSL_LIB_CTX* lib_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

BlockCryptPtr LegacyCfb(std::string_view name, std::span<const uint8_t> key) {
  auto block = Block64(name, key);
  // Without this check an empty function would be wrapped and would throw at the first block
  // instead of making NewCrypt return null.
  if (!block) return nullptr;
  return std::make_shared<Cfb64Crypt>(std::move(block));
}

class Salsa20Crypt final : public BlockCrypt {
 public:
  explicit Salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  void Encrypt(std::span<uint8_t> b) override { Run(b); }
  void Decrypt(std::span<uint8_t> b) override { Run(b); }

 private:
  void Run(std::span<uint8_t> b) {
    // The first 8 bytes are the nonce and stay readable, since the receiver needs them to derive
    // the keystream. With nothing after them there is nothing to encrypt.
    if (b.size() <= 8) return;
    crypto_stream_salsa20_xor(b.data() + 8, b.data() + 8, b.size() - 8, b.data(), key_);
  }
  uint8_t key_[32];
};

}  // namespace

std::function<void(uint8_t*)> Block64(std::string_view name, std::span<const uint8_t> key) {
  const char* fetch = name == "blowfish" ? "BF-ECB" : name == "cast5" ? "CAST5-ECB" : nullptr;
  if (!fetch) return nullptr;
  auto block = LegacyBlock::New(fetch, key);
  if (!block) return nullptr;
  // The captured pointer keeps the keyed cipher alive as long as a copy of the function exists;
  // the copies share one context.
  return [block](uint8_t* b) { block->Encrypt(b); };
}

BlockCryptPtr NewCrypt(std::string_view name, std::span<const uint8_t> key) {
  if (name == "none") return std::make_shared<NoneCrypt>();
  if (name == "xor") return std::make_shared<XorCrypt>(key);
  if (name == "aes") {
    switch (key.size()) {
      case 16: return std::make_shared<EvpCfbCrypt>(EVP_aes_128_cfb128(), key);
      case 24: return std::make_shared<EvpCfbCrypt>(EVP_aes_192_cfb128(), key);
      case 32: return std::make_shared<EvpCfbCrypt>(EVP_aes_256_cfb128(), key);
      default: return nullptr;
    }
  }
  if (name == "3des" && key.size() == 24) {
    return std::make_shared<EvpCfbCrypt>(EVP_des_ede3_cfb64(), key);
  }
  if (name == "tea" && key.size() == 16) return std::make_shared<Cfb64Crypt>(Tea(key, 16));
  if (name == "xtea" && key.size() == 16) return std::make_shared<Cfb64Crypt>(Xtea(key));
  if (name == "salsa20" && key.size() == 32) return std::make_shared<Salsa20Crypt>(key);
  if (name == "blowfish" && key.size() >= 4 && key.size() <= 56) return LegacyCfb(name, key);
  if (name == "cast5" && key.size() == 16) return LegacyCfb(name, key);
  if (name == "twofish" && (key.size() == 16 || key.size() == 24 || key.size() == 32)) {
    auto t = std::make_shared<const Twofish>(key);
    return std::make_shared<CfbCrypt<16>>([t](uint8_t* b) { t->EncryptBlock(b); });
  }
  // A known name with an unsupported key length also ends here, such as "tea" with 24 bytes.
  return nullptr;
}

// The datagram must already have room for the 20 header bytes. The checksum is written before
// encryption, so it is encrypted with the data for the ciphers that cover that range.
void SealPacket(BlockCrypt& c, std::span<uint8_t> d) {
  RAND_bytes(d.data(), kNonceSize);
  uint32_t crc = Crc32Ieee(d.subspan(kCryptHeaderSize));
  for (int i = 0; i < 4; ++i) d[kNonceSize + i] = uint8_t(crc >> (8 * i));
  c.Encrypt(d);
}

// The buffer is decrypted before the check, so after a checksum mismatch it no longer holds the
// received bytes.
bool OpenPacket(BlockCrypt& c, std::span<uint8_t> d) {
  if (d.size() < kCryptHeaderSize) return false;
  c.Decrypt(d);
  uint32_t want = uint32_t(d[16]) | uint32_t(d[17]) << 8 | uint32_t(d[18]) << 16 |
                  uint32_t(d[19]) << 24;
  uint32_t got = Crc32Ieee(d.subspan(kCryptHeaderSize));
  return want == got;
}

}  // namespace orvane::transport::kcp

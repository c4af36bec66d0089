/*
 * Implements the packet protections behind PacketCipher and the factory that picks one by
 * algorithm name. Frame builds the plain packet for each Seal, which then encrypts it and adds a
 * tag where the cipher has one. On the receiving side Rest must run before Open for the same
 * packet: it checks the length and, except in the null cipher, keeps it in len_ for Open. Open
 * verifies the tag, decrypts in place and lets Payload strip the padding. Nonces or keystream
 * positions move from packet to packet, so one object serves one direction and takes its packets
 * in order.
 */
#include "transport/ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::transport::ssh {

namespace {

const Error& ErrBadLength() {
  static const Error e = Error::New("ssh: invalid packet length");
  return e;
}
const Error& ErrBadPadding() {
  static const Error e = Error::New("ssh: invalid packet padding");
  return e;
}

// Appends packet_length, padding_length, payload and padding, the padded part (from byte
// `clear` on) a multiple of block; returns the offset of the packet in out.
size_t Frame(std::span<const uint8_t> payload, size_t block, size_t clear, Bytes& out) {
  size_t pad = block - ((5 + payload.size() - clear) % block);
  if (pad < 4) pad += block;
  const size_t start = out.size();
  out.resize(start + 5 + payload.size() + pad);
  uint8_t* p = out.data() + start;
  // packet_length counts the padding_length byte, the payload and the padding, but not its own
  // four bytes or a MAC.
  bytes::StoreBE32(p, static_cast<uint32_t>(1 + payload.size() + pad));
  p[4] = static_cast<uint8_t>(pad);
  if (!payload.empty()) std::memcpy(p + 5, payload.data(), payload.size());
  randombytes_buf(p + 5 + payload.size(), pad);
  return start;
}

// The payload of a plain packet (length, padding length, payload, padding).
Result<std::span<uint8_t>> Payload(std::span<uint8_t> packet) {
  const uint32_t len = bytes::LoadBE32(packet.data());
  const uint8_t pad = packet[4];
  if (pad < 4 || size_t{pad} + 1 > len) return Fail(ErrBadPadding());
  return packet.subspan(5, len - pad - 1);
}

// The minimum of 5 is the padding_length byte plus four bytes of padding. The upper limit is
// tested before the sum, so len + 4 cannot overflow. With block 8, a length of 12 passes when
// clear is 0 (16 bytes), while clear 4 needs a length such as 16.
Result<uint32_t> CheckLength(uint32_t len, size_t block, size_t clear) {
  if (len < 1 + 4 || len > kMaxPacketLength || (len + 4 - clear) % block != 0) {
    return Fail(ErrBadLength());
  }
  return len;
}

class NullCipher final : public PacketCipher {
 public:
  void Seal(uint32_t, std::span<const uint8_t> payload, Bytes& out) override {
    Frame(payload, 8, 0, out);
  }
  size_t FirstSize() const override { return 4; }
  Result<size_t> Rest(uint32_t, std::span<uint8_t> first) override {
    const uint32_t len = bytes::LoadBE32(first.data());
    // Peers pad the first packets to their own block size: take any multiple of 8.
    auto l = CheckLength(len, 8, 0);
    if (!l) return Fail(l.error());
    // The length field has already been read, and there is no MAC, so exactly len bytes remain.
    return size_t{len};
  }
  Result<std::span<uint8_t>> Open(uint32_t, std::span<uint8_t> packet) override {
    return Payload(packet);
  }
};

// ChaCha20 with its 64-bit counter and 64-bit nonce run through OpenSSL's implementation (the
// fastest here): its 16-byte IV is the low counter word, then the high counter word (0) and the
// nonce; Poly1305 from libsodium.
class ChaChaPoly final : public PacketCipher {
 public:
  explicit ChaChaPoly(std::span<const uint8_t> key)
      : main_(EVP_CIPHER_CTX_new()), header_(EVP_CIPHER_CTX_new()) {
    // sodium_init picks libsodium's fastest Poly1305 for this CPU (idempotent).
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    // The first 32 key bytes encrypt the packet body and yield the Poly1305 key; the last 32
    // encrypt only the length. Both contexts are set up for encryption in either direction,
    // because ChaCha20 XORs the same keystream both ways.
    EVP_EncryptInit_ex(main_, EVP_chacha20(), nullptr, key.data(), nullptr);
    EVP_EncryptInit_ex(header_, EVP_chacha20(), nullptr, key.data() + 32, nullptr);
  }
  ~ChaChaPoly() override {
    EVP_CIPHER_CTX_free(main_);
    EVP_CIPHER_CTX_free(header_);
  }

  void Seal(uint32_t seq, std::span<const uint8_t> payload, Bytes& out) override {
    const size_t start = Frame(payload, 8, 4, out);
    const size_t len = out.size() - start;
    out.resize(out.size() + 16);
    uint8_t* p = out.data() + start;
    // The tag covers the encrypted length and the encrypted body, so both must be encrypted before
    // it is computed. The body starts at counter 1 because block 0 of the same keystream supplies
    // the Poly1305 key.
    Xor(header_, seq, 0, p, 4);
    uint8_t poly[32];
    PolyKey(seq, poly);
    Xor(main_, seq, 1, p + 4, len - 4);
    crypto_onetimeauth_poly1305(p + len, p, len, poly);
  }
  size_t FirstSize() const override { return 4; }
  Result<size_t> Rest(uint32_t seq, std::span<uint8_t> first) override {
    // The length is decrypted in a copy: Open still needs the encrypted bytes in the buffer to
    // verify the tag over them.
    uint8_t plain[4];
    std::memcpy(plain, first.data(), 4);
    Xor(header_, seq, 0, plain, 4);
    auto l = CheckLength(bytes::LoadBE32(plain), 8, 4);
    if (!l) return Fail(l.error());
    len_ = *l;
    return size_t{len_} + 16;
  }
  Result<std::span<uint8_t>> Open(uint32_t seq, std::span<uint8_t> packet) override {
    uint8_t poly[32];
    PolyKey(seq, poly);
    const size_t n = 4 + size_t{len_};
    if (crypto_onetimeauth_poly1305_verify(packet.data() + n, packet.data(), n, poly) != 0) {
      return Fail(ErrMacMismatch());
    }
    // Once the tag has matched, the encrypted length is replaced by the plain one, since Payload
    // reads it from the packet.
    bytes::StoreBE32(packet.data(), len_);
    Xor(main_, seq, 1, packet.data() + 4, len_);
    return Payload(packet.first(n));
  }

 private:
  // Encrypts or decrypts n bytes in place. The sequence number is the nonce, big-endian in the
  // last four IV bytes: seq 258 gives 0, 0, 1, 2 there. Passing only an IV to the init call keeps
  // the key and restarts the keystream at counter, so calls do not depend on one another.
  static void Xor(EVP_CIPHER_CTX* ctx, uint32_t seq, uint32_t counter, uint8_t* p, size_t n) {
    uint8_t iv[16] = {};
    iv[0] = static_cast<uint8_t>(counter);
    iv[1] = static_cast<uint8_t>(counter >> 8);
    iv[2] = static_cast<uint8_t>(counter >> 16);
    iv[3] = static_cast<uint8_t>(counter >> 24);
    bytes::StoreBE32(iv + 12, seq);
    int k = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, p, &k, p, static_cast<int>(n));
  }
  void PolyKey(uint32_t seq, uint8_t key[32]) {
    // XORing the keystream into zeros leaves the keystream itself, whose first 32 bytes are the
    // one-time key for this packet.
    std::memset(key, 0, 32);
    Xor(main_, seq, 0, key, 32);
  }
  EVP_CIPHER_CTX* main_;
  EVP_CIPHER_CTX* header_;
  // Plain packet_length of the packet being read, set by Rest and used by Open.
  uint32_t len_ = 0;
};

class AesGcm final : public PacketCipher {
 public:
  AesGcm(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt)
      : ctx_(EVP_CIPHER_CTX_new()) {
    std::memcpy(iv_, iv.data(), 12);
    // Any size but 16 selects AES-256; NewPacketCipher lets only 16 and 32 through.
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  }
  ~AesGcm() override { EVP_CIPHER_CTX_free(ctx_); }

  void Seal(uint32_t, std::span<const uint8_t> payload, Bytes& out) override {
    const size_t start = Frame(payload, 16, 4, out);
    const size_t len = out.size() - start;
    out.resize(out.size() + 16);
    uint8_t* p = out.data() + start;
    int n = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, 1);
    // A null output buffer feeds the four length bytes in as additional authenticated data: they
    // stay readable on the wire but are covered by the tag.
    EVP_CipherUpdate(ctx_, nullptr, &n, p, 4);
    EVP_CipherUpdate(ctx_, p + 4, &n, p + 4, static_cast<int>(len - 4));
    EVP_CipherFinal_ex(ctx_, p + len, &n);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, p + len);
    Next();
  }
  size_t FirstSize() const override { return 4; }
  Result<size_t> Rest(uint32_t, std::span<uint8_t> first) override {
    auto l = CheckLength(bytes::LoadBE32(first.data()), 16, 4);
    if (!l) return Fail(l.error());
    len_ = *l;
    return size_t{len_} + 16;
  }
  Result<std::span<uint8_t>> Open(uint32_t, std::span<uint8_t> packet) override {
    uint8_t* p = packet.data();
    int n = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, 0);
    EVP_CipherUpdate(ctx_, nullptr, &n, p, 4);
    EVP_CipherUpdate(ctx_, p + 4, &n, p + 4, static_cast<int>(len_));
    // The expected tag has to be set before the final call, which does the comparison. The body
    // has been overwritten with plaintext by then, so the payload is handed out only after that
    // call succeeds.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, p + 4 + len_);
    if (EVP_CipherFinal_ex(ctx_, p + 4 + len_, &n) != 1) return Fail(ErrMacMismatch());
    Next();
    return Payload(packet.first(4 + len_));
  }

 private:
  // The invocation counter: the last 8 bytes of the nonce, big-endian, one step per packet.
  void Next() {
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }
  EVP_CIPHER_CTX* ctx_;
  uint8_t iv_[12];
  uint32_t len_ = 0;
};

class AesCtrHmac final : public PacketCipher {
 public:
  AesCtrHmac(std::span<const uint8_t> key, std::span<const uint8_t> iv,
             std::span<const uint8_t> mac_key, const char* digest, size_t mac_len, bool etm,
             bool encrypt)
      : ctx_(EVP_CIPHER_CTX_new()), mac_len_(mac_len), etm_(etm) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ctr()
                          : key.size() == 24 ? EVP_aes_192_ctr()
                                             : EVP_aes_256_ctr();
    // The IV is given once here. Later updates continue the same keystream across packets, so
    // every encrypted byte must go through ctx_ exactly once and in order.
    EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mctx_ = EVP_MAC_CTX_new(mac_);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(mctx_, mac_key.data(), mac_key.size(), params);
  }
  ~AesCtrHmac() override {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_MAC_CTX_free(mctx_);
    EVP_MAC_free(mac_);
  }

  void Seal(uint32_t seq, std::span<const uint8_t> payload, Bytes& out) override {
    const size_t start = Frame(payload, 16, etm_ ? 4 : 0, out);
    const size_t len = out.size() - start;
    out.resize(out.size() + mac_len_);
    uint8_t* p = out.data() + start;
    int n = 0;
    // With etm_ the MAC covers the clear length and the ciphertext, so encryption comes first.
    // Otherwise it covers the plaintext, and must be taken before the in-place encryption destroys
    // it.
    if (etm_) {
      EVP_CipherUpdate(ctx_, p + 4, &n, p + 4, static_cast<int>(len - 4));
      Mac(seq, {p, len}, p + len);
    } else {
      Mac(seq, {p, len}, p + len);
      EVP_CipherUpdate(ctx_, p, &n, p, static_cast<int>(len));
    }
  }
  size_t FirstSize() const override { return etm_ ? 4 : 16; }
  Result<size_t> Rest(uint32_t, std::span<uint8_t> first) override {
    // In the classic order the length is itself encrypted, so a whole AES block is decrypted to
    // read it. Open then resumes at byte 16, as a second pass over these bytes would put the
    // keystream out of step.
    if (!etm_) {
      int n = 0;
      EVP_CipherUpdate(ctx_, first.data(), &n, first.data(), 16);
    }
    auto l = CheckLength(bytes::LoadBE32(first.data()), 16, etm_ ? 4 : 0);
    if (!l) return Fail(l.error());
    len_ = *l;
    // FirstSize bytes are already in hand. In the classic order with a 32-byte MAC, a length of 28
    // leaves 28 + 4 + 32 - 16 = 48 bytes to read.
    return size_t{len_} + 4 + mac_len_ - FirstSize();
  }
  Result<std::span<uint8_t>> Open(uint32_t seq, std::span<uint8_t> packet) override {
    uint8_t* p = packet.data();
    const size_t n = 4 + size_t{len_};
    uint8_t want[64];
    int k = 0;
    if (etm_) {
      Mac(seq, {p, n}, want);
      if (CRYPTO_memcmp(want, p + n, mac_len_) != 0) return Fail(ErrMacMismatch());
      EVP_CipherUpdate(ctx_, p + 4, &k, p + 4, static_cast<int>(len_));
    } else {
      // n is a multiple of 16 and at least 16 after CheckLength, so the subtraction cannot wrap; a
      // one-block packet has nothing left to decrypt.
      EVP_CipherUpdate(ctx_, p + 16, &k, p + 16, static_cast<int>(n - 16));
      Mac(seq, {p, n}, want);
      if (CRYPTO_memcmp(want, p + n, mac_len_) != 0) return Fail(ErrMacMismatch());
    }
    return Payload(packet.first(n));
  }

 private:
  // The sequence number is authenticated but not sent, so a packet that is dropped, repeated or
  // moved fails to verify. Init with a null key rewinds the context and keeps the key and digest
  // set in the constructor.
  void Mac(uint32_t seq, std::span<const uint8_t> data, uint8_t* out) {
    uint8_t s[4];
    bytes::StoreBE32(s, seq);
    size_t n = 0;
    EVP_MAC_init(mctx_, nullptr, 0, nullptr);
    EVP_MAC_update(mctx_, s, 4);
    EVP_MAC_update(mctx_, data.data(), data.size());
    EVP_MAC_final(mctx_, out, &n, 64);
  }

  EVP_CIPHER_CTX* ctx_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* mctx_ = nullptr;
  size_t mac_len_;
  bool etm_;
  uint32_t len_ = 0;
};

struct MacSpec {
  std::string_view name;
  const char* digest;
  size_t len;
  bool etm;
};
// Each name in MacAlgorithms needs a row here, or SpecOf rejects it after it has been negotiated.
const MacSpec kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 32, true},
    {"hmac-sha2-512-etm@openssh.com", "SHA512", 64, true},
    {"hmac-sha2-256", "SHA256", 32, false},
    {"hmac-sha2-512", "SHA512", 64, false},
};
const MacSpec* FindMac(std::string_view m) {
  for (const auto& s : kMacs) {
    if (s.name == m) return &s;
  }
  return nullptr;
}

}  // namespace

const Error& ErrMacMismatch() {
  static const Error e = Error::New("ssh: message authentication failed");
  return e;
}

const std::vector<std::string>& CipherAlgorithms() {
  static const std::vector<std::string> v = {
      "chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
      "aes128-ctr", "aes192-ctr", "aes256-ctr"};
  return v;
}

const std::vector<std::string>& MacAlgorithms() {
  static const std::vector<std::string> v = {"hmac-sha2-256-etm@openssh.com",
                                             "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                                             "hmac-sha2-512"};
  return v;
}

Result<CipherSpec> SpecOf(std::string_view cipher, std::string_view mac) {
  // The ciphers with their own tag return before mac is looked at, so its value does not matter
  // for them.
  if (cipher == "chacha20-poly1305@openssh.com") return CipherSpec{64, 0, 0, true};
  if (cipher == "aes128-gcm@openssh.com") return CipherSpec{16, 12, 0, true};
  if (cipher == "aes256-gcm@openssh.com") return CipherSpec{32, 12, 0, true};
  size_t key = cipher == "aes128-ctr" ? 16 : cipher == "aes192-ctr" ? 24 : cipher == "aes256-ctr" ? 32 : 0;
  if (key == 0) return Fail(Errorf("ssh: unsupported cipher %s", std::string(cipher)));
  const MacSpec* m = FindMac(mac);
  if (!m) return Fail(Errorf("ssh: unsupported MAC %s", std::string(mac)));
  return CipherSpec{key, 16, m->len, false};
}

PacketCipherPtr NewNullCipher() { return std::make_unique<NullCipher>(); }

Result<PacketCipherPtr> NewPacketCipher(std::string_view cipher, std::string_view mac, bool encrypt,
                                        std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                        std::span<const uint8_t> mac_key) {
  auto spec = SpecOf(cipher, mac);
  if (!spec) return Fail(spec.error());
  // The constructors read fixed amounts from these spans, such as 64 key bytes for ChaChaPoly and
  // 12 IV bytes for AesGcm, so the sizes must be settled before one is built.
  if (key.size() != spec->key || iv.size() != spec->iv || mac_key.size() != spec->mac_key) {
    return Fail("ssh: wrong key size");
  }
  if (cipher == "chacha20-poly1305@openssh.com") return PacketCipherPtr(new ChaChaPoly(key));
  if (spec->aead) return PacketCipherPtr(new AesGcm(key, iv, encrypt));
  // Cannot be null here: SpecOf has already found the same name.
  const MacSpec* m = FindMac(mac);
  return PacketCipherPtr(new AesCtrHmac(key, iv, mac_key, m->digest, m->len, m->etm, encrypt));
}

}  // namespace orvane::transport::ssh

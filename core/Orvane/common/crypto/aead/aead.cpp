/*
 * Builds ciphers behind the Aead interface in two ways: EvpAead and its subclass XChaChaAead drive
 * OpenSSL contexts, while ChaChaRoundsPoly1305 and its extended-nonce wrapper assemble the
 * construction by hand so the round count can vary. The public New functions check the key length
 * first and then hand the key to one of these classes. In the OpenSSL classes a message runs in a
 * fixed order: nonce, CCM length if needed, additional data, payload, tag. Both 24-byte-nonce
 * classes derive a subkey from the first 16 nonce bytes and pass the last 8 on to the
 * 12-byte-nonce cipher.
 */
#include "common/crypto/aead/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium/core.h>
#include <sodium/crypto_onetimeauth_poly1305.h>

#include <climits>
#include <cstring>

#include "common/crypto/cipher/stream.h"

namespace orvane::crypto::aead {

// One shared object, so callers can tell a rejected message from a library fault by testing the
// returned error with Is against this one.
const Error& ErrOpen() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

namespace {

constexpr size_t kTag = 16;

using cipher::LibraryFault;

// Null when the library cannot provide the cipher; fetched once per process.
const EVP_CIPHER* Fetch(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// Selects the cipher in CipherFor, and later tells SealWith, OpenWith and MakeCtx whether to take
// the extra steps that CCM needs.
enum class Kind { kGcm, kCcm, kChaCha };

// The first call fetches all seven ciphers, whichever kind was asked for, and they are kept for
// the life of the process. A length other than 16 or 24 falls through to the 256-bit cipher, so
// AES callers must have passed CheckAesKey first. The result is null when the fetch failed, which
// Init turns into an error.
const EVP_CIPHER* CipherFor(Kind kind, size_t key_len) {
  static const EVP_CIPHER* gcm128 = Fetch("AES-128-GCM");
  static const EVP_CIPHER* gcm192 = Fetch("AES-192-GCM");
  static const EVP_CIPHER* gcm256 = Fetch("AES-256-GCM");
  static const EVP_CIPHER* ccm128 = Fetch("AES-128-CCM");
  static const EVP_CIPHER* ccm192 = Fetch("AES-192-CCM");
  static const EVP_CIPHER* ccm256 = Fetch("AES-256-CCM");
  static const EVP_CIPHER* chacha = Fetch("ChaCha20-Poly1305");
  switch (kind) {
    case Kind::kGcm:
      return key_len == 16 ? gcm128 : key_len == 24 ? gcm192 : gcm256;
    case Kind::kCcm:
      return key_len == 16 ? ccm128 : key_len == 24 ? ccm192 : ccm256;
    case Kind::kChaCha:
      return chacha;
  }
  return nullptr;
}

// OpenSSL gives a null data pointer meanings of its own (with CCM, a null input with an output
// is not data, so no tag is made; a null output with an input is additional data, so nothing is
// verified), and an empty span's data() may be null. Empty messages point here instead.
const uint8_t kNoInput[1] = {};

// One keyed context per direction; per message only the nonce is set.
class EvpAead : public Aead {
 public:
  // Fetches the cipher and keys both contexts; a failure is the library's.
  static Result<AeadPtr> Make(Kind kind, std::span<const uint8_t> key) {
    // The object is owned before Init runs, so if keying fails halfway the destructor frees
    // whichever context already exists; the other is still null, which EVP_CIPHER_CTX_free
    // accepts.
    std::unique_ptr<EvpAead> a(new EvpAead(kind));
    if (auto s = a->Init(key); !s) return Fail(s.error());
    return AeadPtr(std::move(a));
  }
  ~EvpAead() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  // A copy would hold the same raw context pointers and free them a second time.
  EvpAead(const EvpAead&) = delete;
  EvpAead& operator=(const EvpAead&) = delete;

  size_t NonceSize() const override { return 12; }

  // Nonces are passed through without any record of earlier ones, so the caller must never seal
  // two messages with the same nonce under one key.
  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    return SealWith(enc_, nonce, plaintext, out, ad);
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    return OpenWith(dec_, nonce, ciphertext, out, ad);
  }

 protected:
  explicit EvpAead(Kind kind) : kind_(kind) {}

  // Stores each context as soon as it is made, so a failure on the second leaves the first to the
  // destructor. It runs once per object: another run would overwrite the pointers without freeing
  // the old contexts.
  Status Init(std::span<const uint8_t> key) {
    const EVP_CIPHER* cipher = CipherFor(kind_, key.size());
    if (cipher == nullptr) return Fail(LibraryFault("cipher fetch"));
    if (auto c = MakeCtx(cipher, key.data(), 1); !c) {
      return Fail(c.error());
    } else {
      enc_ = *c;
    }
    if (auto c = MakeCtx(cipher, key.data(), 0); !c) {
      return Fail(c.error());
    } else {
      dec_ = *c;
    }
    return Ok();
  }

  EVP_CIPHER_CTX* EncCtx() { return enc_; }
  EVP_CIPHER_CTX* DecCtx() { return dec_; }

  // Rekey replaces the key of one context (XChaCha's per-message subkey).
  static Status Rekey(EVP_CIPHER_CTX* ctx, const uint8_t* key, int enc) {
    // The null cipher and null nonce leave the cipher choice and its settings alone and replace
    // the key only. The nonce follows in SealWith or OpenWith.
    if (EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, enc, nullptr) != 1)
      return Fail(LibraryFault("rekey"));
    return Ok();
  }

  // Expects a context that already holds its key. For a 100-byte plaintext, total ends at 100, the
  // tag goes to out + 100 and the result is 116.
  Result<size_t> SealWith(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, std::span<const uint8_t> in,
                          uint8_t* out, std::span<const uint8_t> ad) {
    // OpenSSL takes lengths as int, and the returned size includes the tag. The longest accepted
    // plaintext is therefore 2147483631 bytes, which gives 2147483647 with the tag.
    if (in.size() > INT_MAX - kTag) return Fail(Error::New("cipher: message too long"));
    const int n = static_cast<int>(in.size());
    const uint8_t* src = n > 0 ? in.data() : kNoInput;
    int outl = 0;
    // Setting the nonce alone starts a new message under the key already in the context, so no key
    // setup is repeated here.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 1, nullptr) != 1)
      return Fail(LibraryFault("seal nonce"));
    // Both pointers null: CCM's message length, which it needs before the additional data.
    if (kind_ == Kind::kCcm && EVP_CipherUpdate(ctx, nullptr, &outl, nullptr, n) != 1)
      return Fail(LibraryFault("seal length"));
    // The null output marks this input as additional data, and it has to go in before any payload.
    // An empty span is skipped because its pointer may be null too, and two null pointers mean
    // something else to the library.
    if (!ad.empty() &&
        EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1)
      return Fail(LibraryFault("seal additional data"));
    int total = 0;
    // CCM computes its tag in this call, so it runs for an empty message too.
    if (n > 0 || kind_ == Kind::kCcm) {
      if (EVP_CipherUpdate(ctx, out, &outl, src, n) != 1) return Fail(LibraryFault("seal"));
      total = outl;
    }
    // For GCM and ChaCha20-Poly1305 this completes the tag, so it must come before the tag is
    // read. These modes do not pad, so it adds no bytes and total stays at the plaintext length.
    if (EVP_CipherFinal_ex(ctx, out + total, &outl) != 1) return Fail(LibraryFault("seal final"));
    total += outl;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, out + total) != 1)
      return Fail(LibraryFault("seal tag"));
    return static_cast<size_t>(total) + kTag;
  }

  // Splits the input into ciphertext and trailing tag: 116 bytes give n = 100 and a tag at offset
  // 100. Decryption writes to out before the tag has been confirmed, so the contents of out count
  // only when a length is returned.
  Result<size_t> OpenWith(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, std::span<const uint8_t> in,
                          uint8_t* out, std::span<const uint8_t> ad) {
    // An input too short to hold a tag, or too long for an int, gets the same error as a forged
    // one and never reaches the library. The check also keeps the subtraction below from wrapping.
    if (in.size() < kTag || in.size() > INT_MAX) return Fail(ErrOpen());
    const int n = static_cast<int>(in.size() - kTag);
    // An empty message may come with no output memory; the library still needs a real address.
    uint8_t scratch[1];
    uint8_t* dst = n > 0 ? out : scratch;
    // The tag is copied out first: decrypting in place may not overwrite it, but the caller's
    // buffer is theirs to reuse.
    uint8_t tag[kTag];
    std::memcpy(tag, in.data() + n, kTag);
    int outl = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 0, nullptr) != 1)
      return Fail(LibraryFault("open nonce"));
    // The expected tag is set before any ciphertext because CCM compares it while decrypting; the
    // other ciphers need it only by the final call.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1)
      return Fail(LibraryFault("open tag"));
    if (kind_ == Kind::kCcm) {
      if (EVP_CipherUpdate(ctx, nullptr, &outl, nullptr, n) != 1)
        return Fail(LibraryFault("open length"));
      if (!ad.empty() &&
          EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1)
        return Fail(LibraryFault("open additional data"));
      // CCM verifies inside the update call and has no final step.
      if (EVP_CipherUpdate(ctx, dst, &outl, in.data(), n) != 1) {
        // A rejected message is an ordinary outcome, so the entry it leaves in OpenSSL's
        // per-thread error queue is dropped and cannot be mistaken for the cause of a later
        // failure.
        ERR_clear_error();
        // Wipes whatever unverified plaintext was written. When opening in place this also
        // destroys the caller's ciphertext, so the same buffer cannot be tried again.
        if (n > 0) std::memset(out, 0, static_cast<size_t>(n));
        return Fail(ErrOpen());
      }
      return static_cast<size_t>(n);
    }
    if (!ad.empty() &&
        EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1)
      return Fail(LibraryFault("open additional data"));
    int total = 0;
    if (n > 0) {
      if (EVP_CipherUpdate(ctx, dst, &outl, in.data(), n) != 1) return Fail(LibraryFault("open"));
      total = outl;
    }
    // The tag comparison happens here for GCM and ChaCha20-Poly1305; up to this point the bytes in
    // out are unverified.
    if (EVP_CipherFinal_ex(ctx, dst + total, &outl) != 1) {
      ERR_clear_error();
      if (n > 0) std::memset(out, 0, static_cast<size_t>(n));
      return Fail(ErrOpen());
    }
    return static_cast<size_t>(n);
  }

 private:
  // Works in three steps: choose the cipher, set the CCM lengths, then load the key. On success
  // the caller owns the context; on failure it is freed here and only an error comes back.
  Result<EVP_CIPHER_CTX*> MakeCtx(const EVP_CIPHER* cipher, const uint8_t* key, int enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return Fail(LibraryFault("cipher context"));
    // The key is left out of this call so that the CCM settings below can be made before it is
    // loaded.
    bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) == 1;
    // CCM defaults to a 7-byte nonce and needs the tag length before the key.
    if (ok && kind_ == Kind::kCcm)
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, nullptr) == 1;
    if (ok) ok = EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, enc, nullptr) == 1;
    if (!ok) {
      EVP_CIPHER_CTX_free(ctx);
      return Fail(LibraryFault("cipher key"));
    }
    return ctx;
  }

  Kind kind_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// Uses the same OpenSSL cipher as the 12-byte-nonce form, but changes its key as the nonce prefix
// changes. Init first loads the long-term key into both contexts; no message is processed under
// it, because both Held records start invalid and the first Derive on each side replaces it.
class XChaChaAead final : public EvpAead {
 public:
  static Result<AeadPtr> Make(std::span<const uint8_t> key) {
    std::unique_ptr<XChaChaAead> a(new XChaChaAead(key));
    if (auto s = a->Init(key); !s) return Fail(s.error());
    return AeadPtr(std::move(a));
  }
  // The long-term key stays in the object because every new nonce prefix needs it to derive a
  // subkey, so it is wiped when the object goes.
  ~XChaChaAead() override { OPENSSL_cleanse(key_, sizeof key_); }

  size_t NonceSize() const override { return 24; }

  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    uint8_t inner[12];
    if (auto s = Derive(EncCtx(), 1, nonce, inner); !s) return Fail(s.error());
    return SealWith(EncCtx(), inner, plaintext, out, ad);
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    uint8_t inner[12];
    if (auto s = Derive(DecCtx(), 0, nonce, inner); !s) return Fail(s.error());
    return OpenWith(DecCtx(), inner, ciphertext, out, ad);
  }

 private:
  explicit XChaChaAead(std::span<const uint8_t> key) : EvpAead(Kind::kChaCha) {
    std::memcpy(key_, key.data(), 32);
  }

  // The subkey depends on the nonce's first 16 bytes only: a context keeps the one it holds
  // while they stay the same (counting nonces change the last bytes).
  Status Derive(EVP_CIPHER_CTX* ctx, int enc, const uint8_t* nonce, uint8_t inner[12]) {
    // Each direction has its own record because each context has its own key: opening a message
    // with another prefix leaves the sealing subkey in place.
    Held& held = enc ? held_enc_ : held_dec_;
    // The inner nonce changes with every message, so it is built before the early return. For
    // nonce bytes 0x40 to 0x57 it is four zero bytes followed by 0x50 to 0x57.
    std::memset(inner, 0, 4);
    std::memcpy(inner + 4, nonce + 16, 8);
    if (held.valid && std::memcmp(held.prefix, nonce, 16) == 0) return Ok();
    // Cleared before the key changes: if Rekey fails, the context's key can no longer be matched
    // to the old prefix, and the next call has to derive again.
    held.valid = false;
    uint8_t subkey[32];
    cipher::HChaCha20(subkey, key_, nonce);
    auto s = Rekey(ctx, subkey, enc);
    // Wiped before the status is looked at, so the failure path leaves no subkey on the stack
    // either.
    OPENSSL_cleanse(subkey, sizeof subkey);
    if (!s) return s;
    std::memcpy(held.prefix, nonce, 16);
    held.valid = true;
    return s;
  }

  struct Held {
    uint8_t prefix[16] = {};
    bool valid = false;
  };
  uint8_t key_[32];
  Held held_enc_, held_dec_;
};

// Keeps only the key and round count; each call builds its own stream and MAC state. StartMac must
// run before stream.Xor in both directions, because taking block 0 for the MAC key is what moves
// the stream on to block 1 for the payload.
class ChaChaRoundsPoly1305 final : public Aead {
 public:
  ChaChaRoundsPoly1305(std::span<const uint8_t> key, int rounds) : rounds_(rounds) {
    // sodium_init picks libsodium's fastest Poly1305 for this CPU (idempotent, thread-safe).
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    // Copies 32 bytes without looking at key.size(), so the length must be settled before
    // construction.
    std::memcpy(key_, key.data(), 32);
  }
  ~ChaChaRoundsPoly1305() override { OPENSSL_cleanse(key_, sizeof key_); }

  size_t NonceSize() const override { return 12; }

  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    cipher::ChaCha stream(key_, {nonce, 12}, rounds_);
    crypto_onetimeauth_poly1305_state mac;
    StartMac(stream, mac, ad);
    // Encrypts first because the MAC covers the ciphertext, which FinishMac then reads back from
    // out. This also makes sealing in place work, as the plaintext is no longer needed by then.
    stream.Xor(out, plaintext.data(), plaintext.size());
    FinishMac(mac, {out, plaintext.size()}, ad.size(), out + plaintext.size());
    return plaintext.size() + kTag;
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    if (ciphertext.size() < kTag) return Fail(ErrOpen());
    size_t n = ciphertext.size() - kTag;
    cipher::ChaCha stream(key_, {nonce, 12}, rounds_);
    crypto_onetimeauth_poly1305_state mac;
    StartMac(stream, mac, ad);
    uint8_t tag[kTag];
    FinishMac(mac, ciphertext.first(n), ad.size(), tag);
    // The tag is checked over the ciphertext before anything is decrypted, so a rejected message
    // leaves out untouched, unlike OpenWith, which zeroes it. The comparison takes the same time
    // wherever the first difference lies.
    if (CRYPTO_memcmp(tag, ciphertext.data() + n, kTag) != 0) return Fail(ErrOpen());
    stream.Xor(out, ciphertext.data(), n);
    return n;
  }

 private:
  // Fills the MAC input up to a multiple of 16: a length of 20 adds 12 zero bytes, while 0 or 32
  // adds none.
  static void Pad16(crypto_onetimeauth_poly1305_state& mac, size_t len) {
    static const uint8_t zeros[16] = {};
    if (len % 16 != 0) crypto_onetimeauth_poly1305_update(&mac, zeros, 16 - len % 16);
  }
  // The Poly1305 key is the first half of block 0; the payload starts at block 1.
  static void StartMac(cipher::ChaCha& stream, crypto_onetimeauth_poly1305_state& mac,
                       std::span<const uint8_t> ad) {
    uint8_t block0[64];
    stream.Block(block0);
    crypto_onetimeauth_poly1305_init(&mac, block0);
    OPENSSL_cleanse(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&mac, ad.data(), ad.size());
    Pad16(mac, ad.size());
  }
  // Adds the padded ciphertext and then one block with both lengths as 64-bit little-endian
  // numbers. With 12 bytes of additional data and 114 of ciphertext, lens[0] is 12 and lens[8] is
  // 114. The lengths are needed because zero padding alone would not tell data that ends in zeros
  // from shorter data.
  static void FinishMac(crypto_onetimeauth_poly1305_state& mac, std::span<const uint8_t> ct,
                        size_t ad_len, uint8_t tag[16]) {
    crypto_onetimeauth_poly1305_update(&mac, ct.data(), ct.size());
    Pad16(mac, ct.size());
    uint8_t lens[16];
    uint64_t a = ad_len, c = ct.size();
    for (int i = 0; i < 8; ++i) {
      lens[i] = uint8_t(a >> (8 * i));
      lens[8 + i] = uint8_t(c >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&mac, lens, 16);
    crypto_onetimeauth_poly1305_final(&mac, tag);
  }

  uint8_t key_[32];
  int rounds_;
};

// XChaCha over the written-out ChaCha: a subkey by HChaCha of the same rounds per message, then
// the RFC 8439 construction with nonce 0000 || nonce[16:24].
class XChaChaRoundsPoly1305 final : public Aead {
 public:
  XChaChaRoundsPoly1305(std::span<const uint8_t> key, int rounds) : rounds_(rounds) {
    std::memcpy(key_, key.data(), 32);
  }
  ~XChaChaRoundsPoly1305() override { OPENSSL_cleanse(key_, sizeof key_); }

  size_t NonceSize() const override { return 24; }

  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    uint8_t inner[12];
    auto a = Inner(nonce, inner);
    return a.Seal(inner, plaintext, out, ad);
  }
  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    uint8_t inner[12];
    auto a = Inner(nonce, inner);
    return a.Open(inner, ciphertext, out, ad);
  }

 private:
  // Fills inner and returns a cipher keyed for this one message. Unlike XChaChaAead it remembers
  // no prefix, so the subkey is derived again on every call.
  ChaChaRoundsPoly1305 Inner(const uint8_t* nonce, uint8_t inner[12]) const {
    uint8_t subkey[32];
    cipher::HChaCha(subkey, key_, nonce, rounds_);
    ChaChaRoundsPoly1305 a({subkey, 32}, rounds_);
    // Safe to wipe at this point because the constructor above has copied the subkey into the new
    // object, which clears its own copy when destroyed.
    OPENSSL_cleanse(subkey, sizeof subkey);
    std::memset(inner, 0, 4);
    std::memcpy(inner + 4, nonce + 16, 8);
    return a;
  }

  uint8_t key_[32];
  int rounds_;
};

// Admits just the three AES key sizes, which is what lets CipherFor treat anything but 16 and 24
// as 32.
Status CheckAesKey(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(cipher::AesKeySizeError(key.size()));
  return Ok();
}

// The name only goes into the error text and has no effect on the check.
Status CheckChaChaKey(std::span<const uint8_t> key, const char* name) {
  if (key.size() != 32) return Fail(Errorf("%s: bad key length", name));
  return Ok();
}

}  // namespace

Result<AeadPtr> NewAesGcm(std::span<const uint8_t> key) {
  if (auto s = CheckAesKey(key); !s) return Fail(s.error());
  return EvpAead::Make(Kind::kGcm, key);
}

Result<AeadPtr> NewAesCcm(std::span<const uint8_t> key) {
  if (auto s = CheckAesKey(key); !s) return Fail(s.error());
  return EvpAead::Make(Kind::kCcm, key);
}

Result<AeadPtr> NewChaCha20Poly1305(std::span<const uint8_t> key) {
  if (auto s = CheckChaChaKey(key, "chacha20poly1305"); !s) return Fail(s.error());
  return EvpAead::Make(Kind::kChaCha, key);
}

Result<AeadPtr> NewXChaCha20Poly1305(std::span<const uint8_t> key) {
  if (auto s = CheckChaChaKey(key, "chacha20poly1305"); !s) return Fail(s.error());
  return XChaChaAead::Make(key);
}

Result<AeadPtr> NewChaCha8Poly1305(std::span<const uint8_t> key) {
  if (auto s = CheckChaChaKey(key, "chacha8poly1305"); !s) return Fail(s.error());
  return AeadPtr(new ChaChaRoundsPoly1305(key, 8));
}

Result<AeadPtr> NewXChaCha8Poly1305(std::span<const uint8_t> key) {
  if (auto s = CheckChaChaKey(key, "xchacha8poly1305"); !s) return Fail(s.error());
  return AeadPtr(new XChaChaRoundsPoly1305(key, 8));
}

namespace detail {
// Takes the key unchecked and returns a plain pointer instead of a Result, so the caller must
// supply 32 bytes; the same holds for the extended-nonce form below.
AeadPtr NewChaChaRoundsPoly1305(std::span<const uint8_t> key, int rounds) {
  return AeadPtr(new ChaChaRoundsPoly1305(key, rounds));
}
AeadPtr NewXChaChaRoundsPoly1305(std::span<const uint8_t> key, int rounds) {
  return AeadPtr(new XChaChaRoundsPoly1305(key, rounds));
}
}  // namespace detail

}  // namespace orvane::crypto::aead

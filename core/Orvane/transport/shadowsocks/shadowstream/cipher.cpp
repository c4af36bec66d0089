#include "transport/shadowsocks/shadowstream/cipher.h"

#include <openssl/crypto.h>

#include "common/crypto/kdf/kdf.h"

namespace orvane::transport::shadowsocks::shadowstream {
namespace cc = crypto::cipher;

namespace {

class KeyHolder : public Cipher {
 public:
  explicit KeyHolder(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {}
  ~KeyHolder() override { OPENSSL_cleanse(key_.data(), key_.size()); }

 protected:
  std::vector<uint8_t> key_;
};

class ChaChaCipher final : public KeyHolder {
 public:
  ChaChaCipher(std::span<const uint8_t> key, size_t iv_size) : KeyHolder(key), iv_size_(iv_size) {}
  Result<StreamPtr> Decrypter(std::span<const uint8_t> iv) const override { return Make(iv); }
  Result<StreamPtr> Encrypter(std::span<const uint8_t> iv) const override { return Make(iv); }
  size_t IVSize() const override { return iv_size_; }

 private:
  Result<StreamPtr> Make(std::span<const uint8_t> iv) const {
    iv = iv.first(iv_size_);
    return iv_size_ == 24 ? cc::NewXChaCha20(key_, iv) : cc::NewChaCha20(key_, iv);
  }
  size_t iv_size_;
};

class AesCipher final : public KeyHolder {
 public:
  AesCipher(std::span<const uint8_t> key, bool cfb) : KeyHolder(key), cfb_(cfb) {}
  Result<StreamPtr> Decrypter(std::span<const uint8_t> iv) const override {
    return cfb_ ? cc::NewAesCfb(key_, iv.first(16), false) : cc::NewAesCtr(key_, iv.first(16));
  }
  Result<StreamPtr> Encrypter(std::span<const uint8_t> iv) const override {
    return cfb_ ? cc::NewAesCfb(key_, iv.first(16), true) : cc::NewAesCtr(key_, iv.first(16));
  }
  size_t IVSize() const override { return 16; }

 private:
  bool cfb_;
};

class Rc4Md5Cipher final : public KeyHolder {
 public:
  using KeyHolder::KeyHolder;
  Result<StreamPtr> Decrypter(std::span<const uint8_t> iv) const override { return Make(iv); }
  Result<StreamPtr> Encrypter(std::span<const uint8_t> iv) const override { return Make(iv); }
  size_t IVSize() const override { return 16; }

 private:
  Result<StreamPtr> Make(std::span<const uint8_t> iv) const {
    uint8_t k[16];
    if (auto st = crypto::kdf::Md5(k, key_, iv.first(16)); !st) return Fail(st.error());
    auto s = cc::NewRc4(k);
    OPENSSL_cleanse(k, sizeof k);
    return s;
  }
};

Status CheckAes(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(cc::AesKeySizeError(key.size()));
  return Ok();
}

}  // namespace

Error KeySizeError(size_t need) { return Errorf("key size error: need %d bytes", need); }

Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<ChaChaCipher>(key, 8));
}
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<ChaChaCipher>(key, 12));
}
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<ChaChaCipher>(key, 24));
}
Result<CipherPtr> AESCTR(std::span<const uint8_t> key) {
  if (auto s = CheckAes(key); !s) return Fail(s.error());
  return CipherPtr(std::make_shared<AesCipher>(key, false));
}
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) {
  if (auto s = CheckAes(key); !s) return Fail(s.error());
  return CipherPtr(std::make_shared<AesCipher>(key, true));
}
CipherPtr RC4MD5(std::span<const uint8_t> key) { return std::make_shared<Rc4Md5Cipher>(key); }

}  // namespace orvane::transport::shadowsocks::shadowstream

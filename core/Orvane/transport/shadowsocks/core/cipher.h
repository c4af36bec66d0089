// The Shadowsocks cipher registry: a method name and a password (or key) become a ready cipher
// that wraps stream and packet connections with the matching framing, and the password-to-key
// derivation Kdf that the ShadowsocksR plugins share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace orvane::transport::shadowsocks::core {

class Cipher {
 public:
  enum class Kind { kAead, kStream, kDummy };
  virtual ~Cipher() = default;
  virtual Kind kind() const = 0;
  // Wraps a packet connection so that every datagram is sealed or encrypted.
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr c) const = 0;
  // Wraps a stream connection so that both directions are framed; nothing is sent or read yet.
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// An AEAD method: the family of the AEAD framing and the key it was built from.
class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<uint8_t> key)
      : cipher_(std::move(c)), key_(std::move(key)) {}
  Kind kind() const override { return Kind::kAead; }
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const shadowaead::CipherPtr& family() const { return cipher_; }
  std::span<const uint8_t> Key() const { return key_; }
  size_t KeySize() const { return cipher_->KeySize(); }
  size_t SaltSize() const { return cipher_->SaltSize(); }

 private:
  shadowaead::CipherPtr cipher_;
  std::vector<uint8_t> key_;
};

// A stream-cipher method: the cipher of the IV-prefixed framing and its key.
class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<uint8_t> key)
      : cipher_(std::move(c)), key_(std::move(key)) {}
  Kind kind() const override { return Kind::kStream; }
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const shadowstream::CipherPtr& family() const { return cipher_; }
  std::span<const uint8_t> Key() const { return key_; }
  size_t IVSize() const { return cipher_->IVSize(); }

 private:
  shadowstream::CipherPtr cipher_;
  std::vector<uint8_t> key_;
};

// The pass-through: connections are returned unchanged.
class DummyCipher final : public Cipher {
 public:
  Kind kind() const override { return Kind::kDummy; }
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override { return c; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// PickCipher selects a method by name (case-insensitive, with aliases). An empty key is derived
// from the password with Kdf; a given key must have the method's key length. Errors: "cipher not
// supported", "key size error: need N bytes".
Result<CipherPtr> PickCipher(std::string_view method, std::span<const uint8_t> key,
                             std::string_view password);

// Kdf is EVP_BytesToKey with MD5, one iteration and no salt.
std::vector<uint8_t> Kdf(std::string_view password, size_t key_len);

// The canonical method names of both tables, AEAD first (for tests and listings).
std::vector<std::string_view> AeadMethods();
std::vector<std::string_view> StreamMethods();

}  // namespace orvane::transport::shadowsocks::core

/*
 * Turns a method name into a ready cipher object by way of constant tables. PickCipher upper-cases
 * the name, maps an alias to its table name, settles the key and calls the entry's factory; the
 * resulting family is kept in an AeadCipher or StreamCipher beside the key. Those objects later
 * wrap connections, passing their family to each wrapper. The tables never change, so no call has
 * to come before another.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/crypto/kdf/kdf.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/shadowsocks/shadowstream/conn.h"

namespace orvane::transport::shadowsocks::core {

namespace {

// One row of a method table. The name must be upper case, because PickCipher upper-cases its input
// before an exact comparison. make receives just the key, so where rows share a factory, as AESGCM
// does for 16, 24 and 32 bytes, the key length alone tells the variants apart.
template <class Family>
struct Entry {
  std::string_view name;
  size_t key_size;
  Result<Family> (*make)(std::span<const uint8_t>);
};

using AeadEntry = Entry<shadowaead::CipherPtr>;
using StreamEntry = Entry<shadowstream::CipherPtr>;

// Has exactly the signature that Entry::make points to, since a function pointer converts neither
// arguments nor results.
Result<shadowstream::CipherPtr> Rc4Md5(std::span<const uint8_t> key) {
  return shadowstream::RC4MD5(key);
}

// Built once, never changed: a constant table.
constexpr AeadEntry kAead[] = {
    {"AEAD_AES_128_GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, shadowaead::AESCCM},
    {"AEAD_AES_128_GCM_SIV", 16, shadowaead::AESGCMSIV},
    {"AEAD_AES_256_GCM_SIV", 32, shadowaead::AESGCMSIV},
    {"AEAD_AEGIS_128L", 16, shadowaead::Aegis128L},
    {"AEAD_AEGIS_256", 32, shadowaead::Aegis256},
    {"AEAD_ASCON128", 16, shadowaead::Ascon128},
    {"AEAD_ASCON128A", 16, shadowaead::Ascon128a},
    {"AEAD_RABBIT128_POLY1305", 16, shadowaead::Rabbit128Poly1305},
};

constexpr StreamEntry kStream[] = {
    {"RC4-MD5", 16, Rc4Md5},
    {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},
    {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},
    {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},
    {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, shadowstream::Xchacha20},
};

// Both sides are upper case, and the right side must be a name in kAead; otherwise the lookup ends
// in "cipher not supported".
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
    {"AES-128-GCM-SIV", "AEAD_AES_128_GCM_SIV"},
    {"AES-256-GCM-SIV", "AEAD_AES_256_GCM_SIV"},
    {"AEGIS-128L", "AEAD_AEGIS_128L"},
    {"AEGIS-256", "AEAD_AEGIS_256"},
    {"ASCON128", "AEAD_ASCON128"},
    {"ASCON128A", "AEAD_ASCON128A"},
    {"RABBIT128-POLY1305", "AEAD_RABBIT128_POLY1305"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
};

// The result points into the constant table, so it stays valid for the whole run; null means no
// exact match.
template <class E, size_t N>
const E* Find(const E (&table)[N], std::string_view name) {
  for (const auto& e : table) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

std::vector<uint8_t> Kdf(std::string_view password, size_t key_len) {
  return crypto::kdf::BytesToKeyMd5(password, key_len);
}

Result<CipherPtr> PickCipher(std::string_view method, std::span<const uint8_t> key,
                             std::string_view password) {
  std::string name(method);
  // toupper is undefined for negative values, so each char is taken as unsigned first.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Answered before any key handling, so key and password have no effect on this method.
  if (name == "DUMMY") return CipherPtr(std::make_shared<DummyCipher>());
  // "aes-128-gcm" arrives here as "AES-128-GCM" and leaves as "AEAD_AES_128_GCM"; a name that is
  // no alias passes unchanged.
  for (const auto& [alias, real] : kAliases) {
    if (name == alias) {
      name = real;
      break;
    }
  }
  std::vector<uint8_t> k(key.begin(), key.end());
  if (const auto* e = Find(kAead, name)) {
    if (k.empty()) k = Kdf(password, e->key_size);
    // Matters for a given key: 17 bytes for a 16-byte method stop here, before the factory runs.
    if (k.size() != e->key_size) return Fail(shadowaead::KeySizeError(e->key_size));
    auto family = e->make(k);
    if (!family) return Fail(family.error());
    // The factory has already read k, so its buffer can now move into the cipher object.
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*family), std::move(k)));
  }
  if (const auto* e = Find(kStream, name)) {
    if (k.empty()) k = Kdf(password, e->key_size);
    if (k.size() != e->key_size) return Fail(shadowstream::KeySizeError(e->key_size));
    auto family = e->make(k);
    if (!family) return Fail(family.error());
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*family), std::move(k)));
  }
  return Fail("cipher not supported");
}

net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr c) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(c), cipher_);
}
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), cipher_);
}
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr c) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(c), cipher_);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), cipher_);
}

// The views refer to string literals in kAead, so they outlive the vector. Aliases and DUMMY are
// not listed.
std::vector<std::string_view> AeadMethods() {
  std::vector<std::string_view> v;
  for (const auto& e : kAead) v.push_back(e.name);
  return v;
}

std::vector<std::string_view> StreamMethods() {
  std::vector<std::string_view> v;
  for (const auto& e : kStream) v.push_back(e.name);
  return v;
}

}  // namespace orvane::transport::shadowsocks::core

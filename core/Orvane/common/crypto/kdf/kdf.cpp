#include "common/crypto/kdf/kdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "common/crypto/cipher/stream.h"

namespace orvane::crypto::kdf {
namespace {

const EVP_MD* Sha1() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
const EVP_MD* Md5Md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace

Status HkdfSha1(std::span<uint8_t> out, std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info) {
  constexpr size_t kHash = 20;
  if (out.size() > 255 * kHash) return Fail("hkdf: entropy limit reached");
  if (Sha1() == nullptr) return Fail(cipher::LibraryFault("hkdf hash fetch"));
  uint8_t zero_salt[kHash] = {};
  if (salt.empty()) salt = zero_salt;
  // Extract, then Expand with the one-shot HMAC: cheaper than a KDF context per datagram.
  uint8_t prk[EVP_MAX_MD_SIZE];
  unsigned prk_len = 0;
  if (HMAC(Sha1(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk,
           &prk_len) == nullptr)
    return Fail(cipher::LibraryFault("hkdf extract"));
  uint8_t t[kHash + 256 + 1];
  uint8_t block[kHash];
  size_t prev = 0;
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    // T(i) = HMAC(PRK, T(i-1) || info || i); info is bounded by the buffer below.
    std::vector<uint8_t> big;
    uint8_t* msg = t;
    size_t msg_len = prev + info.size() + 1;
    if (msg_len > sizeof t) {
      big.resize(msg_len);
      msg = big.data();
    }
    std::memcpy(msg, block, prev);
    if (!info.empty()) std::memcpy(msg + prev, info.data(), info.size());
    msg[prev + info.size()] = static_cast<uint8_t>(i);
    unsigned len = 0;
    if (HMAC(Sha1(), prk, static_cast<int>(prk_len), msg, msg_len, block, &len) == nullptr) {
      OPENSSL_cleanse(prk, sizeof prk);
      return Fail(cipher::LibraryFault("hkdf expand"));
    }
    size_t take = std::min<size_t>(kHash, out.size() - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
    prev = kHash;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(block, sizeof block);
  return Ok();
}

Status Md5(uint8_t out[16], std::span<const uint8_t> a, std::span<const uint8_t> b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, Md5Md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(cipher::LibraryFault("md5"));
  return Ok();
}

std::vector<uint8_t> BytesToKeyMd5(std::string_view password, size_t key_len) {
  std::vector<uint8_t> out;
  out.reserve(key_len + 16);
  std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  uint8_t digest[16];
  while (out.size() < key_len) {
    std::span<const uint8_t> prev;
    if (!out.empty()) prev = std::span<const uint8_t>(out.data() + out.size() - 16, 16);
    if (!Md5(digest, prev, pw)) return {};
    out.insert(out.end(), digest, digest + 16);
  }
  out.resize(key_len);
  return out;
}

}  // namespace orvane::crypto::kdf

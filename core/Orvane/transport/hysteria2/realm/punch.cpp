#include "transport/hysteria2/realm/punch.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace orvane::transport::hysteria2::realm {

namespace {

constexpr size_t kSigned = 21;

std::array<uint8_t, 32> Mac(std::span<const uint8_t> signed_part, const PunchKey& key) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), signed_part.data(),
       signed_part.size(), out.data(), &len);
  return out;
}

}  // namespace

std::vector<uint8_t> EncodePunch(PunchDirection dir, const PunchNonce& nonce, const PunchKey& key) {
  std::vector<uint8_t> out(kPunchMagic.begin(), kPunchMagic.end());
  out.push_back(static_cast<uint8_t>(dir));
  out.insert(out.end(), nonce.begin(), nonce.end());
  const auto mac = Mac(out, key);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

bool LooksLikePunch(std::span<const uint8_t> b) {
  return b.size() == kPunchSize && std::equal(kPunchMagic.begin(), kPunchMagic.end(), b.begin());
}

std::optional<PunchNonce> PunchNonceOf(std::span<const uint8_t> b, PunchDirection dir) {
  if (!LooksLikePunch(b) || b[4] != static_cast<uint8_t>(dir)) return std::nullopt;
  PunchNonce n{};
  std::copy(b.begin() + 5, b.begin() + kSigned, n.begin());
  return n;
}

bool VerifyPunch(std::span<const uint8_t> b, PunchDirection dir, const PunchNonce& nonce,
                 const PunchKey& key) {
  auto n = PunchNonceOf(b, dir);
  if (!n || *n != nonce) return false;
  const auto want = Mac(b.first(kSigned), key);
  return CRYPTO_memcmp(want.data(), b.data() + kSigned, want.size()) == 0;
}

}  // namespace orvane::transport::hysteria2::realm

#include "component/tls/client/jls.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace orvane::component::tls::client {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr size_t kTagLen = 16;

// AES-256-GCM with the 32-byte nonce, no additional data: seal (16 bytes in, 32 out) or open.
bool Gcm(bool seal, const std::array<uint8_t, 32>& key, const std::array<uint8_t, 32>& nonce,
         std::span<const uint8_t> in, uint8_t* out) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return false;
  const int enc = seal ? 1 : 0;
  if (EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    return false;
  }
  if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) return false;
  const size_t body = seal ? in.size() : in.size() - kTagLen;
  int n = 0;
  if (EVP_CipherUpdate(c.get(), out, &n, in.data(), static_cast<int>(body)) != 1) return false;
  if (seal) {
    int f = 0;
    if (EVP_CipherFinal_ex(c.get(), out + n, &f) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out + body) == 1;
  }
  uint8_t tag[kTagLen];
  std::memcpy(tag, in.data() + body, kTagLen);
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1) return false;
  int f = 0;
  return EVP_CipherFinal_ex(c.get(), out + n, &f) == 1;
}

// The downgrade sentinels of RFC 8446 4.1.3 and the last 8 bytes of the HelloRetryRequest random.
bool ReservedTail(std::span<const uint8_t, 32> r) {
  static constexpr uint8_t kDown1[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};
  static constexpr uint8_t kDown0[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x00};
  static constexpr uint8_t kHrr[8] = {0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  const uint8_t* tail = r.data() + 24;
  return std::memcmp(tail, kDown1, 8) == 0 || std::memcmp(tail, kDown0, 8) == 0 ||
         std::memcmp(tail, kHrr, 8) == 0;
}

}  // namespace

const Error& ErrJlsAuthenticationFailed() {
  static const Error e = Error::New("tls: jls authentication failed");
  return e;
}

const Error& ErrJlsNotAuthenticated() {
  static const Error e = Error::New("tls: jls client not authenticated");
  return e;
}

std::array<uint8_t, 32> JlsHash(std::string_view text, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int n = 0;
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, text.data(), text.size());
  EVP_DigestUpdate(c, data.data(), data.size());
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

Result<Bytes> JlsHelloAuthData(std::span<const uint8_t> m, uint8_t type) {
  if (m.size() <= 37 || m[0] != type ||
      (size_t{m[1]} << 16 | size_t{m[2]} << 8 | m[3]) + 4 != m.size()) {
    return Fail(type == 1 ? "jls: invalid client hello" : "jls: invalid server hello");
  }
  Bytes out(m.begin(), m.end());
  std::memset(out.data() + 6, 0, 32);
  return out;
}

Result<std::array<uint8_t, 32>> JlsBuildFakeRandom(
    std::string_view username, std::string_view password, std::span<const uint8_t> seed,
    const std::function<Status(std::span<uint8_t>)>& random_source,
    std::span<const uint8_t> auth_data) {
  if (seed.size() != 16) return Fail("jls: random seed must be 16 bytes");
  const auto key = JlsHash(password, auth_data);
  const auto nonce = JlsHash(username, auth_data);
  std::array<uint8_t, 16> s{};
  std::memcpy(s.data(), seed.data(), 16);
  std::array<uint8_t, 32> out{};
  for (;;) {
    if (!Gcm(true, key, nonce, s, out.data())) return Fail("jls: sealing the random failed");
    if (!ReservedTail(out)) return out;
    if (auto st = random_source(s); !st) return Fail(st.error());
  }
}

bool JlsCheckFakeRandom(std::string_view username, std::string_view password,
                        std::span<const uint8_t> random, std::span<const uint8_t> auth_data) {
  if (random.size() != 32) return false;
  const auto key = JlsHash(password, auth_data);
  const auto nonce = JlsHash(username, auth_data);
  uint8_t plain[16];
  return Gcm(false, key, nonce, random, plain);
}

}  // namespace orvane::component::tls::client

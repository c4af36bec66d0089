// HMAC through OpenSSL's MAC interface, with OpenVPN's digest names (MD5, SHA1, SHA256, SHA384,
// SHA512), which are also OpenSSL's.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace orvane::transport::openvpn {

class Hmac {
 public:
  Hmac(const std::string& digest, std::span<const uint8_t> key) : digest_(digest) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_.data(), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, key.data(), key.size(), params);
    size_ = EVP_MAC_CTX_get_mac_size(ctx_);
  }
  ~Hmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  size_t Size() const { return size_; }
  // The MAC of the concatenated parts into out (Size() bytes).
  void Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
    EVP_MAC_init(ctx_, nullptr, 0, nullptr);
    for (auto p : parts) EVP_MAC_update(ctx_, p.data(), p.size());
    size_t n = 0;
    EVP_MAC_final(ctx_, out, &n, size_);
  }
  std::vector<uint8_t> Sum(std::initializer_list<std::span<const uint8_t>> parts) {
    std::vector<uint8_t> out(size_);
    Sum(parts, out.data());
    return out;
  }

 private:
  std::string digest_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  size_t size_ = 0;
};

}  // namespace orvane::transport::openvpn

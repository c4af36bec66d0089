// A stand-in for the Shadowsocks cipher registry in tests, fuzzing and benchmarks: it accepts the
// registry's method names and aliases (any case) with any password, and refuses everything else.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "common/convert/convert.h"

namespace orvane::common::convert {

class FakeShadowsocksMethods final : public ShadowsocksMethodChecker {
 public:
  bool Accepts(std::string_view method, std::string_view) const override {
    static constexpr std::string_view kNames[] = {"AEAD_AES_128_GCM",
                                                  "AEAD_AES_192_GCM",
                                                  "AEAD_AES_256_GCM",
                                                  "AEAD_CHACHA20_POLY1305",
                                                  "AEAD_XCHACHA20_POLY1305",
                                                  "AEAD_CHACHA8_POLY1305",
                                                  "AEAD_XCHACHA8_POLY1305",
                                                  "AEAD_AES_128_CCM",
                                                  "AEAD_AES_192_CCM",
                                                  "AEAD_AES_256_CCM",
                                                  "RC4-MD5",
                                                  "AES-128-CTR",
                                                  "AES-192-CTR",
                                                  "AES-256-CTR",
                                                  "AES-128-CFB",
                                                  "AES-192-CFB",
                                                  "AES-256-CFB",
                                                  "CHACHA20",
                                                  "CHACHA20-IETF",
                                                  "XCHACHA20",
                                                  "AES-128-GCM",
                                                  "AES-192-GCM",
                                                  "AES-256-GCM",
                                                  "AES-128-CCM",
                                                  "AES-192-CCM",
                                                  "AES-256-CCM",
                                                  "CHACHA20-IETF-POLY1305",
                                                  "XCHACHA20-IETF-POLY1305",
                                                  "CHACHA8-IETF-POLY1305",
                                                  "XCHACHA8-IETF-POLY1305",
                                                  "DUMMY"};
    std::string upper(method);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::find(std::begin(kNames), std::end(kNames), upper) != std::end(kNames);
  }
};

}  // namespace orvane::common::convert

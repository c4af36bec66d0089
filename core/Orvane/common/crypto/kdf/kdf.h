// Key derivations of the legacy proxy protocols: HKDF over SHA-1 and OpenSSL's EVP_BytesToKey
// with MD5 (one iteration, no salt), which turns a password into a key of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::crypto::kdf {

// Key derivations run for every connection's salt or IV, so a failure inside the hash library
// is logged and returned, never thrown.
//
// HkdfSha1 fills out with HKDF-SHA1(ikm, salt, info) (RFC 5869). An empty salt means a salt of
// zero bytes, which HKDF treats as a block of zeros. out may be at most 255 * 20 bytes.
Status HkdfSha1(std::span<uint8_t> out, std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info);

// BytesToKeyMd5 returns key_len bytes: D1 = MD5(password), Di = MD5(Di-1 || password), joined;
// no bytes at all when the hash library fails (callers then refuse the key's length).
std::vector<uint8_t> BytesToKeyMd5(std::string_view password, size_t key_len);

// Md5 of the concatenation of two inputs.
Status Md5(uint8_t out[16], std::span<const uint8_t> a, std::span<const uint8_t> b = {});

}  // namespace orvane::crypto::kdf

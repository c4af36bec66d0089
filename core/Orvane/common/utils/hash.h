// Content digests and the process-wide string hash.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::utils {

// The MD5 digest of some content. The all-zero value means no digest has been taken yet.
class HashType {
 public:
  HashType() = default;
  explicit HashType(const std::array<uint8_t, 16>& md5) : md5_(md5) {}

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lowercase hex digits, first byte first.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Reads 32 hex digits of either case. Fails with "invalid hash length" unless half the length
  // (rounded down) is 16, and with the hex reader's error for a bad digit or a 33rd character.
  // On failure the value is unchanged.
  Status UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes; any other length fails with "invalid hash length".
  Status UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr size_t Len() { return 16; }
  bool IsValid() const { return md5_ != std::array<uint8_t, 16>{}; }

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  std::array<uint8_t, 16> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
inline HashType MakeHash(std::string_view data) {
  return MakeHash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// MapHash is a seeded 64-bit hash of a text. Equal texts hash equally within one run; the seed is
// drawn at random once per process, so values are never stored.
uint64_t MapHash(std::string_view s);
// The 8 bytes of MapHash(s), least significant first.
std::array<uint8_t, 8> GlobalID(std::string_view s);

}  // namespace orvane::utils

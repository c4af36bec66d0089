#include "common/utils/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/bytes/hex.h"

namespace orvane::utils {
namespace {

using bytes::HexValue;

// Reads 32 hex digits, skipping hyphens at the given text positions (none for the plain form).
std::optional<UUID> ReadHex(std::string_view s, bool hyphens) {
  UUID u;
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexValue(s[pos]), lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

}  // namespace

std::string UUID::String() const {
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    orvane::bytes::AppendHexByte(s, bytes[i]);
  }
  return s;
}

namespace {
// Random bytes drawn from the random source in batches, per thread: one draw costs the source's
// own checks (a system call among them) whatever its size, and every connection takes two
// identifiers.
struct RandomBatch {
  std::array<uint8_t, 16 * 16> bytes{};
  size_t used = bytes.size();
};
thread_local RandomBatch tl_random;
}  // namespace

UUID NewUUIDV4() {
  UUID u;
  auto& b = tl_random;
  if (b.used == b.bytes.size()) {
    if (RAND_bytes(b.bytes.data(), static_cast<int>(b.bytes.size())) != 1) {
      throw std::runtime_error("the random source failed");
    }
    b.used = 0;
  }
  std::memcpy(u.bytes.data(), b.bytes.data() + b.used, 16);
  // Each byte is given out once.
  std::memset(b.bytes.data() + b.used, 0, 16);
  b.used += 16;
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.bytes.data(), ns.bytes.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
  UUID u;
  std::copy(digest, digest + 16, u.bytes.begin());
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

std::optional<UUID> ParseUUID(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.starts_with(kUrn)) {
    s.remove_prefix(kUrn.size());
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  if (s.size() == 36) return ReadHex(s, true);
  if (s.size() == 32) return ReadHex(s, false);
  return std::nullopt;
}

UUID UUIDMap(std::string_view s) {
  if (auto u = ParseUUID(s)) return *u;
  return NewUUIDV5(kNilUUID, s);
}

}  // namespace orvane::utils

#include "common/net/wrap/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "common/base64/base64.h"

namespace orvane::net::wrap {

void MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  uint8_t* b = payload.data();
  size_t n = payload.size();
  // Key bytes in little-endian order at every 4-byte offset; word-wide XOR needs the same byte
  // layout in memory, which a little-endian load of the doubled key gives.
  std::array<uint8_t, 4> kb{uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16),
                            uint8_t(key >> 24)};
  uint64_t k64;
  std::memcpy(&k64, kb.data(), 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&k64) + 4, kb.data(), 4);
  auto xor8 = [&](size_t count) {
    for (; n >= count; n -= count, b += count) {
      for (size_t i = 0; i < count; i += 8) {
        uint64_t v;
        std::memcpy(&v, b + i, 8);
        v ^= k64;
        std::memcpy(b + i, &v, 8);
      }
    }
  };
  if (n >= 8) {
    xor8(128);
    xor8(64);
    xor8(32);
    xor8(16);
    xor8(8);
  }
  if (n >= 4) {
    uint32_t k32, v;
    std::memcpy(&k32, kb.data(), 4);
    std::memcpy(&v, b, 4);
    v ^= k32;
    std::memcpy(b, &v, 4);
    b += 4;
    n -= 4;
  }
  for (size_t i = 0; i < n; ++i) b[i] ^= kb[i];  // every block above kept the key aligned
}

std::string GetWebSocketSecAccept(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<uint8_t, 60> in{};
  std::memcpy(in.data(), client_key.data(), std::min<size_t>(client_key.size(), 24));
  std::memcpy(in.data() + 24, kGuid.data(), kGuid.size());
  std::array<uint8_t, SHA_DIGEST_LENGTH> sum{};
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), sum.data(), &len, EVP_sha1(), nullptr);
  return base64::Encode(base64::kStdEncoding,
                        std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

}  // namespace orvane::net::wrap

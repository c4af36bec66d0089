// Gecko: the second obfuscation a Hysteria 2 connection may ask for. It pads every datagram to a
// size drawn from a range; its packet format has no public description, so this engine takes and
// checks the size settings and refuses the obfuscation itself.
#pragma once

#include <cstdint>

#include "common/errors/error.h"

namespace orvane::transport::hysteria2 {

inline constexpr int64_t kGeckoDefaultMinPacket = 512;
inline constexpr int64_t kGeckoDefaultMaxPacket = 1200;
inline constexpr int64_t kGeckoLargestPacket = 2048;

struct GeckoSizes {
  int64_t min = kGeckoDefaultMinPacket;
  int64_t max = kGeckoDefaultMaxPacket;
};

// 0 takes the default; the result must hold 0 < min <= max <= 2048.
inline Result<GeckoSizes> CheckGeckoSizes(int64_t min, int64_t max) {
  GeckoSizes s;
  if (min != 0) s.min = min;
  if (max != 0) s.max = max;
  if (s.min <= 0 || s.min > s.max || s.max > kGeckoLargestPacket)
    return Fail("gecko: invalid packet size range");
  return s;
}

// What a client or server asking for Gecko gets: the size error, else the refusal by name.
inline Error RefuseGecko(int64_t min, int64_t max) {
  auto sizes = CheckGeckoSizes(min, max);
  if (!sizes) return sizes.error();
  return Error::New("hysteria2: gecko obfuscation is not built yet");
}

}  // namespace orvane::transport::hysteria2

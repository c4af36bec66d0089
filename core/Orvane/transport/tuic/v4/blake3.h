// The BLAKE3 hash (unkeyed, 32 bytes of output): what turns a v4 token text into the 32-byte
// token on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane::transport::tuic::v4 {

std::array<uint8_t, 32> Blake3(std::span<const uint8_t> input);

}  // namespace orvane::transport::tuic::v4

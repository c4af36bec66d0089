// Bech32 (BIP 173) text encoding of binary data under a human-readable prefix, as used for keys.
//
// Unlike BIP 173 the length of the text is not limited to 90 characters: key formats carry long
// post-quantum public keys. Texts must be all lower case or all upper case; the prefix is returned
// as written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::crypto::bech32 {

struct Decoded {
  std::string hrp;
  std::vector<uint8_t> data;
};

// Encode returns hrp + "1" + data + checksum; upper case when the prefix is upper case.
Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data);
Result<Decoded> Decode(std::string_view text);

}  // namespace orvane::crypto::bech32

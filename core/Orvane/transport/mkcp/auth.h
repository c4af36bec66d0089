// Protection of mKCP datagrams: the checksum authenticator (no secret: FNV-1a over the length
// and the text, then an XOR chain over the whole buffer) or AES-128-GCM under a key from the
// seed (the first 16 bytes of SHA-256 of it).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::mkcp {

// "mkcp: invalid auth".
const Error& ErrInvalidAuth();

class Security {
 public:
  virtual ~Security() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // Appends the sealed plaintext to out.
  virtual void Seal(std::vector<uint8_t>& out, std::span<const uint8_t> nonce,
                    std::span<const uint8_t> plain) const = 0;
  // Opens in place; the plaintext is a part of sealed.
  virtual Result<std::span<uint8_t>> Open(std::span<const uint8_t> nonce,
                                          std::span<uint8_t> sealed) const = 0;
};
using SecurityPtr = std::shared_ptr<const Security>;

SecurityPtr NewSimpleAuthenticator();
// The seed cipher; an error from making the cipher is returned as it comes.
Result<SecurityPtr> NewSeedCipher(std::string_view seed);

}  // namespace orvane::transport::mkcp

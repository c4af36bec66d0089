// Decryption of configuration texts and provider payloads in the ASCII-armored age format.
//
// DecryptBytes passes any payload that does not start with the armor header through unchanged;
// an armored payload is decrypted with the identities parsed from the given identity texts
// (X25519 "AGE-SECRET-KEY-1..." and post-quantum ML-KEM-768 + X25519 "AGE-SECRET-KEY-PQ-1...").
// The plain text is held in memory, so it is bounded by kMaxPlaintextSize.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::component::age {

inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorFooter = "-----END AGE ENCRYPTED FILE-----";
inline constexpr size_t kMaxPlaintextSize = 64u << 20;

// Identity: a secret key that may unwrap the file key from a recipient stanza.
class Identity {
 public:
  virtual ~Identity() = default;
  // Unwrap returns the file key, a nil-valued result with no error when the stanza is not for
  // this identity, or an error when the stanza is for this kind of identity but malformed.
  struct Stanza {
    std::string type;
    std::vector<std::string> args;
    std::vector<uint8_t> body;
  };
  virtual Result<std::vector<uint8_t>> Unwrap(const Stanza& s) const = 0;
};
using IdentityPtr = std::shared_ptr<const Identity>;

Result<std::vector<IdentityPtr>> ParseIdentities(std::string_view text);

// The error of the first identity text that does not parse; nil when all parse.
Error VeritySecretKeys(const std::vector<std::string>& texts);

Result<std::string> DecryptBytes(std::string_view payload,
                                 const std::vector<std::string>& identities);

}  // namespace orvane::component::age

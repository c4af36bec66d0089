// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203.
//
// Keys are made from a 64-byte seed (d || z) so that an identity can be stored as its seed;
// Encapsulate draws its 32-byte message from the system's random source. SHA3 and SHAKE come from
// OpenSSL. Decapsulation checks the key's embedded hash and compares ciphertexts in constant time;
// a ciphertext that does not re-encrypt yields the implicit-rejection key, as the standard asks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors/error.h"

namespace orvane::crypto::mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedKeySize = 32;
inline constexpr size_t kSeedSize = 64;

using SharedKey = std::array<uint8_t, kSharedKeySize>;

struct KeyPair {
  std::vector<uint8_t> encapsulation_key;  // 1184 bytes
  std::vector<uint8_t> decapsulation_key;  // 2400 bytes
};

struct Encapsulation {
  SharedKey shared_key{};
  std::vector<uint8_t> ciphertext;  // 1088 bytes
};

// KeyFromSeed derives the key pair of a 64-byte seed d || z (ML-KEM.KeyGen_internal).
Result<KeyPair> KeyFromSeed(std::span<const uint8_t> seed);
// GenerateKey draws a fresh seed; the seed is returned too so that it can be stored.
Result<std::pair<KeyPair, std::vector<uint8_t>>> GenerateKey();

// EncapsulateDeterministic uses the given 32-byte message m (ML-KEM.Encaps_internal); for tests
// and known answers. Encapsulate draws m at random.
Result<Encapsulation> EncapsulateDeterministic(std::span<const uint8_t> encapsulation_key,
                                               std::span<const uint8_t> m);
Result<Encapsulation> Encapsulate(std::span<const uint8_t> encapsulation_key);

Result<SharedKey> Decapsulate(std::span<const uint8_t> decapsulation_key,
                              std::span<const uint8_t> ciphertext);

}  // namespace orvane::crypto::mlkem

// The ECHConfigList format of encrypted client hello (configuration version 0xfe0d): a parser that
// names the malformed field, for the client's settings and the DNS log text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace orvane::component::ech {

inline constexpr uint16_t kECHVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  bool operator==(const ECHCipher&) const = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  bool operator==(const ECHExtension&) const = default;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // version, length and content
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// "tls: malformed ECHConfig, invalid %s field", or "tls: malformed ECHConfig" without a field.
Error EchConfigErr(const std::string& field);

// The configurations of a list, in order; those of other versions are skipped.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);
// One configuration from the start of data: (skipped, configuration).
Result<std::pair<bool, ECHConfig>> ParseECHConfig(std::span<const uint8_t> data);

}  // namespace orvane::component::ech

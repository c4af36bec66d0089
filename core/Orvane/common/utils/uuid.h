// UUIDs in the layout of RFC 4122.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The canonical text: 36 lowercase characters with hyphens.
  std::string String() const;
  int Version() const { return bytes[6] >> 4; }
  friend bool operator==(const UUID&, const UUID&) = default;
};

inline constexpr UUID kNilUUID{};

// A random UUID (version 4) from the cryptographic random source.
UUID NewUUIDV4();
// The name-based UUID (version 5): SHA-1 of the namespace's bytes and the name.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// Reads a UUID text: the 36-character form, 32 hex digits, either in braces, or either after
// "urn:uuid:"; hex digits of either case.
std::optional<UUID> ParseUUID(std::string_view s);
// A UUID text maps to itself; any other text to the version-5 UUID of the nil namespace and the
// text, so every text has a stable UUID of its own.
UUID UUIDMap(std::string_view s);

}  // namespace orvane::utils

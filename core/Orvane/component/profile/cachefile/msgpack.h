// The byte form of the cache's records: MessagePack maps keyed by field name, in field order, no
// field left out; times as the MessagePack timestamp extension (type -1) in its shortest form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/utils/hash.h"

namespace orvane::component::profile::cachefile {

// Wall-clock time with nanoseconds; the epoch value is the zero time.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// What is kept per downloaded resource.
struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  WallTime Time{};
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

// What is kept per storage key; Data is absent (nil) or bytes.
struct StorageData {
  std::optional<std::string> Data;
  WallTime Time{};
  friend bool operator==(const StorageData&, const StorageData&) = default;
};

std::string Encode(const EtagWithHash& r);
std::string Encode(const StorageData& r);

// Keys are matched by exact name, other keys are skipped. On failure *out keeps the fields read
// before the error (the rest stay as they were).
Status Decode(std::string_view data, EtagWithHash* out);
Status Decode(std::string_view data, StorageData* out);

}  // namespace orvane::component::profile::cachefile

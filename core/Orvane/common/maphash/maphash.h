// Seeds and seeded 64-bit hashes for the engine's hash tables.
//
// MakeSeed draws a fresh non-zero seed; Comparable hashes any key a table may use under a seed:
// texts by their bytes, integers and other plain values by their object bytes, and types that
// offer `uint64_t HashValue(uint64_t seed) const` by that member (addresses hash their fields).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::maphash {

// MakeSeed returns a random 64-bit value that is never 0.
uint64_t MakeSeed();

// Bytes hashes a run of bytes under a seed.
uint64_t Bytes(uint64_t seed, const void* data, size_t len);

template <class K>
uint64_t Comparable(uint64_t seed, const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    std::string_view s = key;
    return Bytes(seed, s.data(), s.size());
  } else if constexpr (requires {
                         { key.HashValue(seed) } -> std::convertible_to<uint64_t>;
                       }) {
    return key.HashValue(seed);
  } else {
    static_assert(std::has_unique_object_representations_v<K>,
                  "key type needs HashValue(seed) or a plain byte representation");
    return Bytes(seed, &key, sizeof(K));
  }
}

}  // namespace orvane::maphash

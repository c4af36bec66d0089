/*
 * Draws seeds from the operating system and hashes byte runs with seeded XXH3.
 */
#include "common/maphash/maphash.h"

#include <sys/random.h>
#include <xxhash.h>

#include <random>

namespace orvane::maphash {

uint64_t MakeSeed() {
  for (;;) {
    uint64_t v = 0;
    // If the call fails or falls short, two random_device draws fill the halves instead.
    if (getrandom(&v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v))) {
      std::random_device rd;
      v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    if (v != 0) return v;
  }
}

uint64_t Bytes(uint64_t seed, const void* data, size_t len) {
  return XXH3_64bits_withSeed(data, len, seed);
}

}  // namespace orvane::maphash

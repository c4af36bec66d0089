// BLAKE3: the hash, its keyed form and its key-derivation form, with output of any length.
//
// A portable implementation of the published algorithm (one chunk at a time, a stack of chaining
// values for the tree). Hasher takes input in pieces; the one-shot helpers cover the usual calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::crypto::blake3 {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kOutSize = 32;

class Hasher {
 public:
  // Plain hashing.
  Hasher();
  // Keyed hashing with a 32-byte key.
  explicit Hasher(const uint8_t key[kKeySize]);
  // Key derivation: the context (any bytes) selects the derived key; the key material is then
  // given with Update.
  static Hasher DeriveKey(std::span<const uint8_t> context);

  void Update(std::span<const uint8_t> in);
  // Writes out.size() bytes of output (the extendable output from its start); the hasher can go
  // on taking input afterwards.
  void Finalize(std::span<uint8_t> out) const;

 private:
  Hasher(const uint32_t key[8], uint32_t flags);
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64];
    size_t block_len = 0;
    size_t blocks_done = 0;
    uint32_t flags = 0;
    size_t Len() const { return blocks_done * 64 + block_len; }
  };
  void ResetChunk(uint64_t counter);
  void PushCv(const uint32_t cv[8], uint64_t total_chunks);

  uint32_t key_[8];
  uint32_t flags_;
  Chunk chunk_;
  uint32_t stack_[54][8];
  size_t stack_len_ = 0;
};

// BLAKE3 of in, out.size() bytes.
void Hash(std::span<const uint8_t> in, std::span<uint8_t> out);
std::array<uint8_t, kOutSize> Hash(std::span<const uint8_t> in);
// The derived key of material under context, out.size() bytes.
void DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material,
               std::span<uint8_t> out);

}  // namespace orvane::crypto::blake3

/*
 * Computes BLAKE3 one 1,024-byte chunk at a time. Update compresses a full block or closes a full
 * chunk only once more input arrives, because the last block of a node needs other flags. Closed
 * chunks go as chaining values to PushCv, which merges them on a stack of finished subtrees.
 * Finalize copies the open chunk into an Output and folds the stack into it, leaving the hasher
 * unchanged. Plain, keyed and key-derivation hashing share this path and differ in the starting
 * key words and flags.
 */
#include "common/crypto/blake3/blake3.h"

#include <algorithm>
#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::crypto::blake3 {

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Each flag is its own bit, so they can be combined with OR into the last state word.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

// n must be 1 to 31, since a shift by 32 is undefined.
inline uint32_t Rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 output words.
void Compress(const uint32_t cv[8], const uint8_t block[kBlockLen], uint64_t counter,
              uint32_t block_len, uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = bytes::LoadLE32(block + 4 * i);
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                    cv[4],  cv[5],  cv[6],  cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    block_len, flags};
  for (int r = 0; r < 7; ++r) {
    // Four calls mix the columns of the 4x4 state, the next four its diagonals.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (r < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  // The first eight words are the chaining value; the other eight serve longer root output. out
  // must not overlap cv, because out[i] is written before cv[i] is read.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// What the last compression of a node takes: it gives the chaining value, or as the root any
// number of output bytes.
struct Output {
  uint32_t cv[8];
  uint8_t block[kBlockLen];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t w[16];
    Compress(cv, block, counter, block_len, flags, w);
    std::memcpy(out, w, 32);
  }
  // The output block number n takes the place of the node's counter: 131 bytes need blocks 0, 1
  // and 2, the last giving 3 bytes. An empty out does no compression.
  void Root(std::span<uint8_t> out) const {
    uint64_t n = 0;
    for (size_t at = 0; at < out.size(); ++n) {
      uint32_t w[16];
      Compress(cv, block, n, block_len, flags | kRoot, w);
      for (int i = 0; i < 16 && at < out.size(); ++i) {
        for (int k = 0; k < 4 && at < out.size(); ++k) out[at++] = static_cast<uint8_t>(w[i] >> (8 * k));
      }
    }
  }
};

Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                    uint32_t flags) {
  Output o{};
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) {
      o.block[4 * i + k] = static_cast<uint8_t>(left[i] >> (8 * k));
      o.block[32 + 4 * i + k] = static_cast<uint8_t>(right[i] >> (8 * k));
    }
  }
  // A parent starts from the key words; its children enter through the block, left one first.
  std::memcpy(o.cv, key, 32);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = kParent | flags;
  return o;
}

}  // namespace

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const uint8_t key[kKeySize]) : flags_(kKeyedHash) {
  for (int i = 0; i < 8; ++i) key_[i] = bytes::LoadLE32(key + 4 * i);
  ResetChunk(0);
}

Hasher::Hasher(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  ResetChunk(0);
}

// Hashes the context under its own flag, then uses the 32-byte result as key words of a second
// hasher that takes the material.
Hasher Hasher::DeriveKey(std::span<const uint8_t> context) {
  Hasher c(kIv, kDeriveKeyContext);
  c.Update(context);
  uint8_t ck[kKeySize];
  c.Finalize(ck);
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = bytes::LoadLE32(ck + 4 * i);
  return Hasher(words, kDeriveKeyMaterial);
}

// counter is the index of the new chunk. The block is zeroed because a short last block is
// compressed with zero padding.
void Hasher::ResetChunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  std::memset(chunk_.block, 0, sizeof chunk_.block);
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
  chunk_.flags = flags_;
}

// total_chunks counts the chunk being pushed and must not be 0, or the loop would never end.
void Hasher::PushCv(const uint32_t cv_in[8], uint64_t total_chunks) {
  uint32_t cv[8];
  std::memcpy(cv, cv_in, sizeof cv);
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    // With total_chunks = 4 (binary 100) two merges run: chunk 3 with 4, then the pair 1-2 with
    // 3-4. The popped entry is older, so it is the left child.
    --stack_len_;
    ParentOutput(stack_[stack_len_], cv, key_, flags_).ChainingValue(cv);
    total_chunks >>= 1;
  }
  // The stack now has one entry per set bit of the chunk count: 7 chunks leave subtrees of 4, 2
  // and 1.
  std::memcpy(stack_[stack_len_++], cv, sizeof cv);
}

void Hasher::Update(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  size_t n = in.size();
  while (n > 0) {
    // After exactly 1,024 bytes the chunk stays open, so Finalize can still make it the root.
    if (chunk_.Len() == kChunkLen) {
      Output o{};
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, chunk_.block, kBlockLen);
      o.counter = chunk_.counter;
      o.block_len = static_cast<uint32_t>(chunk_.block_len);
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      uint32_t cv[8];
      o.ChainingValue(cv);
      const uint64_t total = chunk_.counter + 1;
      PushCv(cv, total);
      ResetChunk(total);
    }
    if (chunk_.block_len == kBlockLen) {
      uint32_t w[16];
      Compress(chunk_.cv, chunk_.block, chunk_.counter, kBlockLen,
               chunk_.flags | (chunk_.blocks_done == 0 ? kChunkStart : 0), w);
      std::memcpy(chunk_.cv, w, 32);
      ++chunk_.blocks_done;
      std::memset(chunk_.block, 0, sizeof chunk_.block);
      chunk_.block_len = 0;
    }
    const size_t take = std::min(kBlockLen - chunk_.block_len, n);
    const size_t room = kChunkLen - chunk_.Len();
    // Both limits are above zero after the two steps before, so each pass consumes input.
    const size_t t = std::min(take, room);
    std::memcpy(chunk_.block + chunk_.block_len, p, t);
    chunk_.block_len += t;
    p += t;
    n -= t;
  }
}

void Hasher::Finalize(std::span<uint8_t> out) const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv, 32);
  std::memcpy(o.block, chunk_.block, kBlockLen);
  o.counter = chunk_.counter;
  o.block_len = static_cast<uint32_t>(chunk_.block_len);
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
  // The top of the stack is the newest and smallest subtree, so the running node becomes the right
  // child each time. With 3 chunks, the merged pair 1-2 is joined to open chunk 3, and that parent
  // is the root.
  for (size_t i = stack_len_; i > 0; --i) {
    uint32_t cv[8];
    o.ChainingValue(cv);
    o = ParentOutput(stack_[i - 1], cv, key_, flags_);
  }
  o.Root(out);
}

void Hash(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Hasher h;
  h.Update(in);
  h.Finalize(out);
}

std::array<uint8_t, kOutSize> Hash(std::span<const uint8_t> in) {
  std::array<uint8_t, kOutSize> out{};
  Hash(in, out);
  return out;
}

void DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material,
               std::span<uint8_t> out) {
  Hasher h = Hasher::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace orvane::crypto::blake3

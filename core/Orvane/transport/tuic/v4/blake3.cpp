#include "transport/tuic/v4/blake3.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane::transport::tuic::v4 {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kBlockLen = 64, kChunkLen = 1024;

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void G(Words16& s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

Words16 Compress(const Words8& cv, const Words16& block, uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIV[0], kIV[1], kIV[2], kIV[3], static_cast<uint32_t>(counter),
               static_cast<uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    Words16 p;
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 First8(const Words16& w) {
  Words8 o;
  std::copy_n(w.begin(), 8, o.begin());
  return o;
}

Words16 BlockWords(const uint8_t* b) {
  Words16 w;
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
           uint32_t{b[4 * i + 3]} << 24;
  }
  return w;
}

struct Output {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
  Words8 ChainingValue() const { return First8(Compress(cv, block, counter, block_len, flags)); }
};

struct ChunkState {
  Words8 cv;
  uint64_t counter = 0;
  uint8_t block[kBlockLen] = {};
  size_t block_len = 0;
  size_t blocks_compressed = 0;

  size_t Len() const { return kBlockLen * blocks_compressed + block_len; }
  uint32_t StartFlag() const { return blocks_compressed == 0 ? kChunkStart : 0; }
  void Update(const uint8_t* in, size_t n) {
    while (n) {
      if (block_len == kBlockLen) {
        cv = First8(Compress(cv, BlockWords(block), counter, kBlockLen, StartFlag()));
        ++blocks_compressed;
        std::memset(block, 0, sizeof block);
        block_len = 0;
      }
      size_t take = std::min(kBlockLen - block_len, n);
      std::memcpy(block + block_len, in, take);
      block_len += take;
      in += take;
      n -= take;
    }
  }
  Output Out() const {
    return {cv, BlockWords(block), counter, static_cast<uint32_t>(block_len),
            StartFlag() | kChunkEnd};
  }
};

Output ParentOutput(const Words8& l, const Words8& r) {
  Words16 b;
  std::copy(l.begin(), l.end(), b.begin());
  std::copy(r.begin(), r.end(), b.begin() + 8);
  Words8 key;
  std::copy(std::begin(kIV), std::end(kIV), key.begin());
  return {key, b, 0, kBlockLen, kParent};
}

}  // namespace

std::array<uint8_t, 32> Blake3(std::span<const uint8_t> input) {
  Words8 key;
  std::copy(std::begin(kIV), std::end(kIV), key.begin());
  ChunkState cs;
  cs.cv = key;
  std::vector<Words8> stack;
  const uint8_t* p = input.data();
  size_t n = input.size();
  while (n) {
    if (cs.Len() == kChunkLen) {
      Words8 chunk_cv = cs.Out().ChainingValue();
      uint64_t total = cs.counter + 1;
      while ((total & 1) == 0) {
        chunk_cv = ParentOutput(stack.back(), chunk_cv).ChainingValue();
        stack.pop_back();
        total >>= 1;
      }
      stack.push_back(chunk_cv);
      ChunkState next;
      next.cv = key;
      next.counter = cs.counter + 1;
      cs = next;
    }
    size_t take = std::min(kChunkLen - cs.Len(), n);
    cs.Update(p, take);
    p += take;
    n -= take;
  }
  Output out = cs.Out();
  for (size_t i = stack.size(); i > 0; --i) out = ParentOutput(stack[i - 1], out.ChainingValue());
  Words16 w = Compress(out.cv, out.block, 0, out.block_len, out.flags | kRoot);
  std::array<uint8_t, 32> h{};
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) h[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  }
  return h;
}

}  // namespace orvane::transport::tuic::v4

// Shared parts of the ShadowsocksR obfs and protocol plugins: HMAC-MD5 and HMAC-SHA1, MD5 and
// SHA-1 digests, CRC-32 and Adler-32, the two random sources (cryptographic bytes for keys,
// fillers and identities; a fast generator for lengths and picks) and the xorshift128+ generator
// whose sequence both ends of a connection reproduce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::transport::ssr::tools {

using Bytes = std::vector<uint8_t>;

Bytes HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);   // 16 bytes
Bytes HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);  // 20 bytes
Bytes MD5Sum(std::span<const uint8_t> data);
Bytes SHA1Sum(std::span<const uint8_t> data);

uint32_t Crc32(std::span<const uint8_t> data);    // IEEE
uint32_t Adler32(std::span<const uint8_t> data);

// Cryptographic random bytes (aborts the process if the system source fails).
void RandBytes(std::span<uint8_t> out);
// Fast pseudo-random draws for camouflage choices.
uint64_t RandU64();
// Uniform in [0, n) (n > 0).
uint64_t RandIntn(uint64_t n);
// Uniform in [lo, hi].
inline int64_t RandRange(int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(RandIntn(static_cast<uint64_t>(hi - lo + 1)));
}
// Uniform in [0, 1) from 53 bits of a 64-bit draw.
inline double RandFloat() {
  return static_cast<double>(RandU64() & ((uint64_t{1} << 53) - 1)) * (1.0 / 9007199254740992.0);
}

// Constant-time comparison of two equal-length byte ranges (false when lengths differ).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

class XorShift128Plus {
 public:
  uint64_t Next() {
    uint64_t a = s_[0];
    const uint64_t b = s_[1];
    s_[0] = b;
    a ^= a << 23;
    s_[1] = a ^ (a >> 17) ^ b ^ (b >> 26);
    return s_[1] + b;
  }
  // Loads the state from the first 16 bytes (shorter input reads as zero-padded).
  void InitFromBin(std::span<const uint8_t> bin);
  // As InitFromBin with bytes 0-1 replaced by n (u16 little-endian), then 4 steps.
  void InitFromBinAndLength(std::span<const uint8_t> bin, int n);
  std::array<uint64_t, 2> State() const { return {s_[0], s_[1]}; }

 private:
  uint64_t s_[2] = {0, 0};
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline void Append(Bytes& b, std::span<const uint8_t> x) { b.insert(b.end(), x.begin(), x.end()); }

// Received bytes with a read position: complete units are consumed from the front.
class Buffer {
 public:
  std::span<const uint8_t> Bytes() const { return {data_.data() + off_, data_.size() - off_}; }
  const uint8_t* data() const { return data_.data() + off_; }
  size_t Len() const { return data_.size() - off_; }
  void Write(std::span<const uint8_t> b) {
    if (off_ > 0 && off_ == data_.size()) Reset();
    data_.insert(data_.end(), b.begin(), b.end());
  }
  void Advance(size_t n) {
    off_ += n;
    if (off_ >= data_.size()) Reset();
  }
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

}  // namespace orvane::transport::ssr::tools

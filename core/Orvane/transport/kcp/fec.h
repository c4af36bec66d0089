// Forward error correction of KCP datagrams: Reed-Solomon over GF(2^8) (polynomial 0x11d,
// systematic matrix from a Vandermonde matrix), applied per group of data shards.
//
// FEC packet (integers little-endian):
//   seqid u32 | flag u16 (0xf1 data, 0xf2 parity) | data: size u16 (payload + 2) | payload
//                                                   parity: parity bytes
// seqid counts every shard, data and parity alike; shard i of group g has seqid
// g * (data + parity) + i (modulo the largest multiple of the group size that fits 32 bits).
// Parity is computed over the data shards from their size field on, zero-padded to the longest.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace orvane::transport::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr uint16_t kFecTypeData = 0xf1;
inline constexpr uint16_t kFecTypeParity = 0xf2;

class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // shards: data then parity, each of the same length; fills the parity shards.
  void Encode(std::vector<std::vector<uint8_t>>& shards) const;
  // Rebuilds missing data shards (present[i] false) from any `data` present shards of equal
  // length. False when fewer than `data` shards are present.
  bool Reconstruct(std::vector<std::vector<uint8_t>>& shards, std::vector<bool>& present) const;

 private:
  int data_, parity_;
  std::vector<std::vector<uint8_t>> matrix_;  // (data + parity) x data
  std::vector<std::array<uint8_t, 256>> parity_rows_;  // products of each parity coefficient
};

// Adds FEC headers to outgoing datagrams and makes the parity packets of each full group.
class FecEncoder {
 public:
  FecEncoder(int data, int parity);
  // packet: kFecHeaderSizePlus2 free bytes, then the payload. Fills the header; returns the
  // parity packets that this data shard completes (none until the group is full).
  std::vector<std::vector<uint8_t>> Encode(std::span<uint8_t> packet);

 private:
  ReedSolomon rs_;
  uint32_t next_ = 0;
  uint32_t paws_;
  int count_ = 0;
  size_t max_size_ = 0;
  std::vector<std::vector<uint8_t>> shards_;
};

// Collects shards per group and returns the payloads of data shards that parity recovers.
class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  // packet: a whole FEC packet (header included). Returns recovered payloads (each without its
  // size field). A malformed packet is ignored.
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> packet);

 private:
  struct Group {
    std::vector<std::vector<uint8_t>> shards;
    std::vector<bool> present;
    int count = 0;
    bool done = false;
  };
  ReedSolomon rs_;
  int shard_size_;
  uint32_t paws_;
  std::map<uint32_t, Group> groups_;  // by group number
};

// The payload of a data shard (after the size field), or none when the size field is invalid.
std::optional<std::span<const uint8_t>> DataShardPayload(std::span<const uint8_t> packet);

}  // namespace orvane::transport::kcp

/*
 * Protects groups of datagrams with parity shards and rebuilds lost data shards from them. Byte
 * arithmetic in GF(2^8) goes through log and exp tables, and ReedSolomon builds its coding matrix
 * on top of it. FecEncoder numbers packets, keeps a copy of each data shard and emits parity when
 * a group is full. FecDecoder derives group and position from the sequence number, so both ends
 * must use the same shard counts. Encoder and decoder keep state between calls.
 */
#include "transport/kcp/fec.h"

#include <algorithm>
#include <array>

#include "common/bytes/endian.h"

namespace orvane::transport::kcp {

namespace {

struct Tables {
  std::array<uint8_t, 256> log{};
  // The powers are stored twice so that Mul can add two logs, at most 254 + 254 = 508, without a
  // modulo.
  std::array<uint8_t, 510> exp{};
  Tables() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      exp[i + 255] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Reduces the product back to 8 bits: 128 doubled is 0x100, which becomes 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

uint8_t Mul(uint8_t a, uint8_t b) {
  // Zero has no logarithm; its table entry is just the initial 0, so it must be handled before the
  // lookup.
  if (a == 0 || b == 0) return 0;
  return T().exp[T().log[a] + T().log[b]];
}
// The divisor must not be zero. Logs wrap modulo 255: 1 / 2 gives 0 - 1 = -1, which becomes 254.
uint8_t Div(uint8_t a, uint8_t b) {
  if (a == 0) return 0;
  int l = int(T().log[a]) - int(T().log[b]);
  if (l < 0) l += 255;
  return T().exp[l];
}
uint8_t Exp(uint8_t a, int n) {
  // This test comes first so that 0 to the power 0 is 1, which makes row 0 of the Vandermonde
  // matrix 1, 0, 0 and so on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  return T().exp[(int(T().log[a]) * n) % 255];
}

using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan inversion of a square matrix; false when singular.
bool Invert(Matrix m, Matrix& inv) {
  // m is a by-value copy and is reduced to the identity; the same row operations turn inv from the
  // identity into the inverse.
  size_t n = m.size();
  inv.assign(n, std::vector<uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1;
  for (size_t c = 0; c < n; ++c) {
    // Looks for a row with a nonzero entry in this column, since the pivot is used as a divisor.
    size_t r = c;
    while (r < n && m[r][c] == 0) ++r;
    if (r == n) return false;
    std::swap(m[r], m[c]);
    std::swap(inv[r], inv[c]);
    // Copied because the loop overwrites m[c][c] with 1 on the way.
    uint8_t d = m[c][c];
    for (size_t j = 0; j < n; ++j) {
      m[c][j] = Div(m[c][j], d);
      inv[c][j] = Div(inv[c][j], d);
    }
    for (size_t i = 0; i < n; ++i) {
      if (i == c || m[i][c] == 0) continue;
      uint8_t f = m[i][c];
      for (size_t j = 0; j < n; ++j) {
        // Subtraction in this field is XOR, so this clears column c in row i.
        m[i][j] ^= Mul(f, m[c][j]);
        inv[i][j] ^= Mul(f, inv[c][j]);
      }
    }
  }
  return true;
}

// The products c * x for every x: one lookup per byte.
std::array<uint8_t, 256> MulRow(uint8_t c) {
  std::array<uint8_t, 256> r{};
  for (int x = 0; x < 256; ++x) r[x] = Mul(c, static_cast<uint8_t>(x));
  return r;
}

// dst ^= row * src
void MulAdd(const std::array<uint8_t, 256>& row, std::span<const uint8_t> src,
            std::span<uint8_t> dst) {
  size_t n = std::min(src.size(), dst.size());
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

void MulAdd(uint8_t c, std::span<const uint8_t> src, std::span<uint8_t> dst) {
  if (c == 0) return;
  MulAdd(MulRow(c), src, dst);
}

// Sequence numbers wrap at a multiple of the group size, so a new cycle starts at position 0 of a
// group. For 13 shards the limit is 4294967287.
uint32_t Paws(int shard_size) {
  return 0xffffffffu / static_cast<uint32_t>(shard_size) * static_cast<uint32_t>(shard_size);
}

}  // namespace

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  int total = data + parity;
  Matrix vm(total, std::vector<uint8_t>(data));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) vm[r][c] = Exp(static_cast<uint8_t>(r), c);
  }
  Matrix top(vm.begin(), vm.begin() + data), inv;
  // Multiplying by the inverse of the top square turns the first data rows into the identity, so
  // data shards travel unchanged. Row numbers are cast to bytes and must stay distinct, which
  // limits the total to 256 shards.
  Invert(top, inv);
  matrix_.assign(total, std::vector<uint8_t>(data, 0));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      for (int k = 0; k < data; ++k) v ^= Mul(vm[r][k], inv[k][c]);
      matrix_[r][c] = v;
    }
  }
  for (int p = 0; p < parity; ++p) {
    // The row order is parity first, then data, matching the index p * data_ + d in Encode.
    for (int d = 0; d < data; ++d) parity_rows_.push_back(MulRow(matrix_[data + p][d]));
  }
}

void ReedSolomon::Encode(std::vector<std::vector<uint8_t>>& shards) const {
  for (int p = 0; p < parity_; ++p) {
    auto& out = shards[data_ + p];
    // MulAdd accumulates, so leftovers of an earlier group must be cleared first.
    std::fill(out.begin(), out.end(), 0);
    for (int d = 0; d < data_; ++d) {
      MulAdd(parity_rows_[static_cast<size_t>(p * data_ + d)], shards[d], out);
    }
  }
}

bool ReedSolomon::Reconstruct(std::vector<std::vector<uint8_t>>& shards,
                              std::vector<bool>& present) const {
  std::vector<int> rows;
  // Takes the first data_ present shards in index order. With 2 data and 1 parity shard and shard
  // 0 lost, rows is {1, 2}.
  for (int i = 0; i < data_ + parity_ && static_cast<int>(rows.size()) < data_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (static_cast<int>(rows.size()) < data_) return false;
  bool missing = false;
  for (int i = 0; i < data_; ++i) missing |= !present[i];
  if (!missing) return true;
  Matrix sub(data_), inv;
  for (int i = 0; i < data_; ++i) sub[i] = matrix_[rows[i]];
  if (!Invert(sub, inv)) return false;
  size_t len = shards[rows[0]].size();
  for (int i = 0; i < data_; ++i) {
    if (present[i]) continue;
    std::vector<uint8_t> out(len, 0);
    // Column k of the inverse belongs to shard rows[k]. Only missing shards are replaced, so the
    // inputs stay intact throughout the loop.
    for (int k = 0; k < data_; ++k) MulAdd(inv[i][k], shards[rows[k]], out);
    shards[i] = std::move(out);
    present[i] = true;
  }
  return true;
}

FecEncoder::FecEncoder(int data, int parity)
    : rs_(data, parity), paws_(Paws(data + parity)), shards_(data + parity) {}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<uint8_t> packet) {
  auto put32 = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  };
  put32(packet.data(), next_);
  packet[4] = uint8_t(kFecTypeData);
  packet[5] = uint8_t(kFecTypeData >> 8);
  // The size counts its own two bytes: a 108-byte packet with 100 payload bytes stores 102.
  size_t size = packet.size() - kFecHeaderSize;
  packet[6] = uint8_t(size);
  packet[7] = uint8_t(size >> 8);
  next_ = (next_ + 1) % paws_;
  // Copied after the size field is written, because parity must cover that field for the decoder
  // to find the payload length.
  shards_[count_].assign(packet.begin() + kFecHeaderSize, packet.end());
  max_size_ = std::max(max_size_, size);
  std::vector<std::vector<uint8_t>> out;
  if (++count_ < rs_.DataShards()) return out;
  int total = rs_.DataShards() + rs_.ParityShards();
  // Brings data and parity shards to one length; zero padding does not affect the stored sizes.
  for (int i = 0; i < total; ++i) shards_[i].resize(max_size_, 0);
  rs_.Encode(shards_);
  for (int p = 0; p < rs_.ParityShards(); ++p) {
    std::vector<uint8_t> pkt(kFecHeaderSize + max_size_);
    put32(pkt.data(), next_);
    pkt[4] = uint8_t(kFecTypeParity);
    pkt[5] = uint8_t(kFecTypeParity >> 8);
    std::copy(shards_[rs_.DataShards() + p].begin(), shards_[rs_.DataShards() + p].end(),
              pkt.begin() + kFecHeaderSize);
    next_ = (next_ + 1) % paws_;
    out.push_back(std::move(pkt));
  }
  count_ = 0;
  max_size_ = 0;
  return out;
}

FecDecoder::FecDecoder(int data, int parity)
    : rs_(data, parity), shard_size_(data + parity), paws_(Paws(data + parity)) {}

std::optional<std::span<const uint8_t>> DataShardPayload(std::span<const uint8_t> packet) {
  if (packet.size() < kFecHeaderSizePlus2) return std::nullopt;
  size_t size = packet[6] | size_t(packet[7]) << 8;
  // The size includes its own field, so it is at least 2. Bytes beyond it are ignored, and the
  // result is a view into packet.
  if (size < 2 || size > packet.size() - kFecHeaderSize) return std::nullopt;
  return packet.subspan(kFecHeaderSizePlus2, size - 2);
}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> packet) {
  std::vector<std::vector<uint8_t>> out;
  if (packet.size() < kFecHeaderSizePlus2) return out;
  uint32_t seq = bytes::LoadLE32(packet.data());
  uint16_t flag = static_cast<uint16_t>(packet[4] | packet[5] << 8);
  if (flag != kFecTypeData && flag != kFecTypeParity) return out;
  if (seq >= paws_) return out;
  uint32_t group = seq / static_cast<uint32_t>(shard_size_);
  int index = static_cast<int>(seq % static_cast<uint32_t>(shard_size_));
  // The type must agree with the position. With 10 + 3 shards, sequence number 27 is group 2,
  // index 1, and so must be data.
  if ((flag == kFecTypeData) != (index < rs_.DataShards())) return out;
  // Keep a bounded window of groups: the oldest goes when too many are open.
  constexpr size_t kMaxGroups = 64;
  auto [it, fresh] = groups_.try_emplace(group);
  Group& g = it->second;
  if (fresh) {
    g.shards.resize(shard_size_);
    g.present.assign(shard_size_, false);
    // The group just inserted is never evicted, which keeps the reference g valid.
    while (groups_.size() > kMaxGroups) {
      // The lowest group number is the oldest (a wrap of the 32-bit counter only costs one
      // window of recovery).
      auto victim = groups_.begin() == it ? std::next(groups_.begin()) : groups_.begin();
      groups_.erase(victim);
    }
  }
  // Drops duplicates and shards that arrive after the group is finished.
  if (g.done || g.present[index]) return out;
  g.shards[index].assign(packet.begin() + kFecHeaderSize, packet.end());
  g.present[index] = true;
  ++g.count;
  if (g.count < rs_.DataShards()) return out;
  bool missing = false;
  for (int i = 0; i < rs_.DataShards(); ++i) missing |= !g.present[i];
  if (!missing) {
    g.done = true;
    return out;
  }
  // All present shards padded to the longest (the parity length).
  size_t len = 0;
  for (int i = 0; i < shard_size_; ++i) {
    if (g.present[i]) len = std::max(len, g.shards[i].size());
  }
  // Reconstruct marks rebuilt shards as present, so the earlier state is kept to tell which
  // payloads to return.
  std::vector<bool> had = g.present;
  for (int i = 0; i < shard_size_; ++i) {
    if (g.present[i]) g.shards[i].resize(len, 0);
  }
  if (!rs_.Reconstruct(g.shards, g.present)) return out;
  g.done = true;
  for (int i = 0; i < rs_.DataShards(); ++i) {
    if (had[i]) continue;
    const auto& s = g.shards[i];
    if (s.size() < 2) continue;
    // A rebuilt shard begins with its size field, which removes the padding: a size of 102 yields
    // bytes 2 to 101.
    size_t size = s[0] | size_t(s[1]) << 8;
    if (size < 2 || size > s.size()) continue;
    out.emplace_back(s.begin() + 2, s.begin() + static_cast<ptrdiff_t>(size));
  }
  // A finished group keeps only its mark.
  g.shards.clear();
  g.shards.resize(shard_size_);
  return out;
}

}  // namespace orvane::transport::kcp

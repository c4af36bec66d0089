// Variable-length integers and packet numbers of the QUIC wire, with a bounded reader and an
// appending writer that every codec of this package is built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::transport::quic::wire {

// The largest value a variable-length integer holds (2^62 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of v takes: 1, 2, 4 or 8 (v must be <= kMaxVarint).
constexpr size_t VarintSize(uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
}

// A cursor over untrusted bytes: every read checks the bytes left and fails (std::nullopt or
// false) without moving when they are too few, so a parser built on it can neither overrun nor
// loop on a hostile length.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  size_t Left() const { return in_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Empty() const { return pos_ == in_.size(); }
  std::span<const uint8_t> Rest() const { return in_.subspan(pos_); }

  std::optional<uint8_t> U8();
  std::optional<uint16_t> U16();
  std::optional<uint32_t> U32();
  // A big-endian unsigned integer of n (1..8) bytes.
  std::optional<uint64_t> Uint(size_t n);
  std::optional<uint64_t> Varint();
  // Like Varint, and reports how many bytes the encoding took.
  std::optional<uint64_t> Varint(size_t* encoded_len);
  std::optional<std::span<const uint8_t>> Bytes(size_t n);
  bool Skip(size_t n);

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Appends to a byte vector.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Uint(uint64_t v, size_t n);
  // The shortest encoding of v; v above kMaxVarint is a programming error.
  void Varint(uint64_t v);
  // v in exactly n (1, 2, 4 or 8) bytes, for length fields reserved before their value is known.
  void VarintN(uint64_t v, size_t n);
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

// Writes v as a variable-length integer of n bytes at p (p must hold n bytes).
void PutVarint(uint8_t* p, uint64_t v, size_t n);

// Packet numbers travel truncated to 1..4 bytes: the sender picks enough bytes for the receiver
// to reconstruct the number from the largest it has acknowledged.
// Bytes needed to send full_pn when the peer has acknowledged largest_acked (-1: none yet).
size_t PacketNumberLength(int64_t full_pn, int64_t largest_acked);
// The full packet number closest to the next expected one (largest_pn + 1; largest_pn -1 when
// nothing was received) whose low pn_len bytes are truncated.
int64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t pn_len);

}  // namespace orvane::transport::quic::wire

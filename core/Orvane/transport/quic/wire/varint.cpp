/*
 * Turns integers into QUIC wire bytes and back, on top of a bounded cursor and a growing vector.
 * Reads test the bytes left before touching them and move pos_ after that, while varint writes
 * funnel through PutVarint, which checks value and width. The two packet-number functions are a
 * stateless pair: the length the sender picks is what lets the receiver restore the full number.
 */
#include "transport/quic/wire/varint.h"

#include <stdexcept>

namespace orvane::transport::quic::wire {

std::optional<uint8_t> Reader::U8() {
  if (Left() < 1) return std::nullopt;
  return in_[pos_++];
}

std::optional<uint16_t> Reader::U16() {
  auto v = Uint(2);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint32_t> Reader::U32() {
  auto v = Uint(4);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> Reader::Uint(size_t n) {
  if (n == 0 || n > 8 || Left() < n) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
  pos_ += n;
  return v;
}

std::optional<uint64_t> Reader::Varint() {
  size_t unused;
  return Varint(&unused);
}

std::optional<uint64_t> Reader::Varint(size_t* encoded_len) {
  if (Left() < 1) return std::nullopt;
  // The top two bits of the first byte are the log2 of the length: 7b is 01 111011, so n is 2, and
  // 7bbd gives 0x3b * 256 + 0xbd = 15293.
  size_t n = size_t{1} << (in_[pos_] >> 6);
  if (Left() < n) return std::nullopt;
  uint64_t v = in_[pos_] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in_[pos_ + i];
  pos_ += n;
  *encoded_len = n;
  return v;
}

std::optional<std::span<const uint8_t>> Reader::Bytes(size_t n) {
  if (Left() < n) return std::nullopt;
  auto b = in_.subspan(pos_, n);
  pos_ += n;
  return b;
}

bool Reader::Skip(size_t n) {
  if (Left() < n) return false;
  pos_ += n;
  return true;
}

void Writer::U16(uint16_t v) { Uint(v, 2); }
void Writer::U32(uint32_t v) { Uint(v, 4); }

void Writer::Uint(uint64_t v, size_t n) {
  // The shift reaches 8 * (n - 1) bits, so n must not exceed 8.
  for (size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::Varint(uint64_t v) { VarintN(v, VarintSize(v)); }

void Writer::VarintN(uint64_t v, size_t n) {
  size_t at = out_.size();
  out_.resize(at + n);
  PutVarint(out_.data() + at, v, n);
}

void PutVarint(uint8_t* p, uint64_t v, size_t n) {
  // VarintSize answers 8 for values above kMaxVarint as well, so the first test is needed to keep
  // such values out of the two prefix bits.
  if (v > kMaxVarint || VarintSize(v) > n || (n != 1 && n != 2 && n != 4 && n != 8))
    throw std::logic_error("quic: varint does not fit its field");
  uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  p[0] |= prefix;
}

size_t PacketNumberLength(int64_t full_pn, int64_t largest_acked) {
  // Twice the distance to the acknowledged number must be representable, so that the
  // receiver's window of 2^(8n) numbers centred on its expectation contains full_pn.
  uint64_t unacked = largest_acked < 0 ? static_cast<uint64_t>(full_pn) + 1
                                       : static_cast<uint64_t>(full_pn - largest_acked);
  // For 0xac5c02 with 0xabe8b3 acknowledged the distance is 29519; doubled, 59038 is below 65536,
  // so two bytes do.
  uint64_t range = 2 * unacked;
  if (range < (uint64_t{1} << 8)) return 1;
  if (range < (uint64_t{1} << 16)) return 2;
  if (range < (uint64_t{1} << 24)) return 3;
  return 4;
}

int64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t pn_len) {
  const int64_t expected = largest_pn + 1;
  const int64_t win = int64_t{1} << (pn_len * 8);
  const int64_t hwin = win / 2;
  const int64_t mask = win - 1;
  const int64_t candidate = (expected & ~mask) | static_cast<int64_t>(truncated);
  // The candidate takes its high bits from expected and may lie one window off. With largest_pn
  // 0x17f and the single byte 00, expected is 0x180 and the candidate 0x100; that is no higher
  // than 0x180 - 0x80, so 0x200 is returned. The second test keeps the result below 2^62.
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  // The mirror case: expected 0x101 and the byte ff give 0x1ff, which is above 0x181, so 0xff is
  // returned. Requiring candidate >= win keeps the result from going negative.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace orvane::transport::quic::wire

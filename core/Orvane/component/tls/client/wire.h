// Bounded reading and length-prefixed writing of TLS wire structures. A Reader never reads past its
// bytes: every read reports failure instead, and a caller checks Done() so that no trailing byte
// of a peer's message goes unexamined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes/endian.h"

namespace orvane::component::tls::client {

using Bytes = std::vector<uint8_t>;

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t* v) {
    if (b_.size() < 1) return false;
    *v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t* v) {
    if (b_.size() < 2) return false;
    *v = bytes::LoadBE16(b_.data());
    b_ = b_.subspan(2);
    return true;
  }
  bool U24(uint32_t* v) {
    if (b_.size() < 3) return false;
    *v = bytes::LoadBE24(b_.data());
    b_ = b_.subspan(3);
    return true;
  }
  bool U32(uint32_t* v) {
    if (b_.size() < 4) return false;
    *v = bytes::LoadBE32(b_.data());
    b_ = b_.subspan(4);
    return true;
  }
  bool Take(size_t n, std::span<const uint8_t>* out) {
    if (b_.size() < n) return false;
    *out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  // A vector with a length prefix of 1, 2 or 3 bytes, as a Reader of its own.
  bool Prefixed(int len_bytes, Reader* out) {
    uint32_t n = 0;
    uint8_t a;
    uint16_t b;
    bool ok = len_bytes == 1 ? (U8(&a) && (n = a, true))
              : len_bytes == 2 ? (U16(&b) && (n = b, true))
                               : U24(&n);
    std::span<const uint8_t> s;
    if (!ok || !Take(n, &s)) return false;
    *out = Reader(s);
    return true;
  }
  bool PrefixedBytes(int len_bytes, Bytes* out) {
    Reader r;
    if (!Prefixed(len_bytes, &r)) return false;
    out->assign(r.b_.begin(), r.b_.end());
    return true;
  }
  bool Done() const { return b_.empty(); }
  size_t Left() const { return b_.size(); }
  std::span<const uint8_t> Rest() const { return b_; }

 private:
  std::span<const uint8_t> b_;
};

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) { bytes::AppendBE16(b_, v); }
  void U24(uint32_t v) { bytes::AppendBE24(b_, v); }
  void U32(uint32_t v) { bytes::AppendBE32(b_, v); }
  void Put(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void Put(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Opens a vector with a length prefix of len_bytes; Close fills the prefix in.
  size_t Open(int len_bytes) {
    size_t at = b_.size();
    b_.resize(at + len_bytes);
    return at;
  }
  void Close(size_t at, int len_bytes) {
    size_t n = b_.size() - at - len_bytes;
    for (int i = 0; i < len_bytes; ++i) b_[at + i] = (n >> (8 * (len_bytes - 1 - i))) & 0xff;
  }
  void PutPrefixed(int len_bytes, std::span<const uint8_t> s) {
    size_t at = Open(len_bytes);
    Put(s);
    Close(at, len_bytes);
  }
  Bytes& bytes() { return b_; }
  Bytes Take() { return std::move(b_); }

 private:
  Bytes b_;
};

}  // namespace orvane::component::tls::client

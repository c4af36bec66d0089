// The SSH data types (RFC 4251 section 5): bytes, booleans, big-endian uint32 and uint64, strings
// with a uint32 length, multiple-precision integers in two's complement, and comma-separated name
// lists. Writer appends them to a byte vector; Reader takes them from a span and remembers the
// first fault, so that a message is read field by field and checked once at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::transport::ssh {

using Bytes = std::vector<uint8_t>;

class Writer {
 public:
  Writer() = default;
  explicit Writer(uint8_t msg) { U8(msg); }

  Writer& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& String(std::span<const uint8_t> s);
  Writer& String(std::string_view s);
  // An unsigned big-endian magnitude as an mpint: leading zeros dropped, a zero byte put in front
  // when the top bit is set.
  Writer& Mpint(std::span<const uint8_t> magnitude);
  Writer& NameList(const std::vector<std::string>& names);
  Writer& Raw(std::span<const uint8_t> s);

  const Bytes& Data() const { return b_; }
  Bytes Take() { return std::move(b_); }

 private:
  Bytes b_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  uint8_t U8();
  bool Bool() { return U8() != 0; }
  uint32_t U32();
  uint64_t U64();
  std::span<const uint8_t> String();
  std::string_view Text();
  // The magnitude of a non-negative mpint (leading zero bytes dropped); a negative one is a fault.
  std::span<const uint8_t> Mpint();
  std::vector<std::string> NameList();
  std::span<const uint8_t> Raw(size_t n);
  std::span<const uint8_t> Rest();

  bool Ok() const { return ok_; }
  bool Empty() const { return b_.empty(); }
  size_t Remaining() const { return b_.size(); }

 private:
  std::span<const uint8_t> b_;
  bool ok_ = true;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace orvane::transport::ssh

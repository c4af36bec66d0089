// Big-endian reading and writing of the binary set forms. The reader works over bytes already in
// memory, so a count read from the data can be checked against what is actually left before any
// memory is reserved for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/bytes/endian.h"
#include "common/errors/error.h"

namespace orvane::component::trie {

// End of data before a field started, and end of data inside a field.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

class BinReader {
 public:
  explicit BinReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Offset() const { return pos_; }

  Status Read(void* out, size_t n) {
    if (n == 0) return Ok();
    if (Remaining() == 0) return Fail(ErrEOF());
    if (Remaining() < n) {
      pos_ = data_.size();
      return Fail(ErrUnexpectedEOF());
    }
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return Ok();
  }
  Result<uint8_t> ReadU8() {
    uint8_t v = 0;
    if (auto st = Read(&v, 1); !st) return Fail(st.error());
    return v;
  }
  Result<uint64_t> ReadU64() {
    uint8_t b[8];
    if (auto st = Read(b, 8); !st) return Fail(st.error());
    return bytes::LoadBE64(b);
  }
  Result<int64_t> ReadI64() {
    auto v = ReadU64();
    if (!v) return Fail(v.error());
    return static_cast<int64_t>(*v);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Where the binary forms are written. Write returns the first error of the sink.
class BinWriter {
 public:
  virtual ~BinWriter() = default;
  virtual Status Write(const void* data, size_t n) = 0;

  Status WriteU8(uint8_t v) { return Write(&v, 1); }
  Status WriteU64(uint64_t v) {
    uint8_t b[8];
    bytes::StoreBE64(b, v);
    return Write(b, 8);
  }
};

// A writer that appends to a byte string.
class StringWriter : public BinWriter {
 public:
  Status Write(const void* data, size_t n) override {
    out.append(static_cast<const char*>(data), n);
    return Ok();
  }
  std::string out;
};

}  // namespace orvane::component::trie

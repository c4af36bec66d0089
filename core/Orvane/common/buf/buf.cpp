#include "common/buf/buf.h"

#include <cstring>
#include <stdexcept>

namespace orvane::buf {

Buffer Buffer::New(size_t cap) {
  Buffer b;
  b.block_ = bufpool::Get(static_cast<std::ptrdiff_t>(cap));
  if (b.block_.capacity()) b.block_.Resize(b.block_.capacity());
  return b;
}

std::span<uint8_t> Buffer::Extend(size_t n) {
  if (n > FreeLen()) throw std::out_of_range("buffer extend beyond capacity");
  uint8_t* p = block_.data() + end_;
  end_ += n;
  return {p, n};
}

std::span<uint8_t> Buffer::ExtendHeader(size_t n) {
  if (n > start_) throw std::out_of_range("buffer header beyond headroom");
  start_ -= n;
  return {data(), n};
}

void Buffer::Advance(size_t n) {
  if (n > Len()) throw std::out_of_range("buffer advance beyond length");
  start_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > Len()) throw std::out_of_range("buffer truncate beyond length");
  end_ = start_ + n;
}

Status Buffer::Write(std::span<const uint8_t> b) {
  if (b.size() > FreeLen()) return Fail("buffer overflow");
  if (!b.empty()) std::memcpy(block_.data() + end_, b.data(), b.size());
  end_ += b.size();
  return Ok();
}

}  // namespace orvane::buf

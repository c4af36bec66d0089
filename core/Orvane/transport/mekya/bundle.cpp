#include "transport/mekya/bundle.h"

#include "common/net/conn.h"

namespace orvane::transport::mekya {

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Status WritePacketBundle(std::string& out, std::span<const uint8_t> d) {
  if (d.size() > 0xffff) return Fail(ErrShortBuffer());
  out.push_back(static_cast<char>(d.size() >> 8));
  out.push_back(static_cast<char>(d.size() & 0xff));
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
  return Ok();
}

Result<std::vector<uint8_t>> BundleReader::Next() {
  const size_t left = body_.size() - off_;
  if (left == 0) return Fail(net::ErrEOF());
  if (left < 2) {
    off_ = body_.size();
    return Fail(ErrUnexpectedEOF());
  }
  const size_t n = size_t{body_[off_]} << 8 | body_[off_ + 1];
  off_ += 2;
  if (n == 0) return std::vector<uint8_t>{};
  const size_t have = body_.size() - off_;
  if (have == 0) return Fail(net::ErrEOF());
  if (have < n) {
    off_ = body_.size();
    return Fail(ErrUnexpectedEOF());
  }
  std::vector<uint8_t> d(body_.begin() + off_, body_.begin() + off_ + n);
  off_ += n;
  return d;
}

bool BundleStream::Next(std::vector<uint8_t>& out) {
  const size_t left = buf_.size() - off_;
  if (left < 2) return false;
  const size_t n = size_t{buf_[off_]} << 8 | buf_[off_ + 1];
  if (left < 2 + n) return false;
  out.assign(buf_.begin() + off_ + 2, buf_.begin() + off_ + 2 + n);
  off_ += 2 + n;
  // Drop what was consumed once it is most of the buffer, so the buffer stays bounded by one
  // bundle plus the last piece fed.
  if (off_ > 65536 && off_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + off_);
    off_ = 0;
  }
  return true;
}

Status BundleStream::Finish() const {
  const size_t left = buf_.size() - off_;
  if (left == 0) return Ok();
  if (left == 1) return Fail(ErrUnexpectedEOF());
  // The length arrived whole: with none of the datagram after it the input ended cleanly.
  if (left == 2) return Ok();
  return Fail(ErrUnexpectedEOF());
}

}  // namespace orvane::transport::mekya

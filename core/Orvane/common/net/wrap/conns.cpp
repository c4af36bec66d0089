/*
 * Wraps connections so that bytes already read can be looked at, put back or served again, and so
 * that a peer's answer is checked at the first read. BufferedConn keeps its unread bytes in buf_
 * between r_ and w_, with r_ <= w_ <= buf_.size(); Fill adds at w_, reads consume at r_, and
 * AppendData and PrependData extend either end. CachedConn drains a fixed block before it turns to
 * the inner connection, and EarlyConn puts Response in front of its reads.
 */
#include "common/net/wrap/conns.h"

#include <bit>
#include <cstring>


namespace orvane::net::wrap {

namespace {
size_t NextPow2(size_t n) {
  size_t p = std::bit_ceil(n);
  return p < n ? n : p;  // n itself when the power would overflow
}
}  // namespace

// ---- BufferedConn -----------------------------------------------------------------------------

std::shared_ptr<BufferedConn> BufferedConn::New(ConnPtr c) {
  // Reusing an existing wrapper keeps a single buffer in charge of the stream, so bytes it already
  // holds are not bypassed by a second one.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  return std::make_shared<BufferedConn>(std::move(c));
}

BufferedConn::BufferedConn(ConnPtr c, size_t size)
    : ForwardingConn(std::move(c), BufferPath::kForward), buf_(size) {}

// cap must be at least w_ - r_, which both callers ensure. The storage is replaced, so spans
// handed out earlier by Peek or BufferedBytes dangle afterwards.
void BufferedConn::Resize(size_t cap) {
  std::vector<uint8_t> n(cap);
  if (w_ > r_) std::memcpy(n.data(), buf_.data() + r_, w_ - r_);
  w_ -= r_;
  r_ = 0;
  buf_.swap(n);
}

Task<Status> BufferedConn::Fill() {
  // Errors other than timeouts stick: later fills repeat them without asking the connection again.
  // Bytes still buffered stay readable, as Read looks at err_ only once r_ == w_.
  if (err_) co_return Fail(err_);
  if (buf_.empty()) buf_.resize(kDefaultSize);  // released by ReadCached
  if (r_ > 0) {  // slide the unread bytes to the front
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) co_return Fail("bufio: buffer full");
  // The read writes into buf_ while this coroutine is suspended, so nothing may resize or move the
  // buffer until it returns.
  auto n = co_await next_->Read({buf_.data() + w_, buf_.size() - w_});
  if (!n) {
    // A passed deadline ends only this wait: a peek with a deadline (the sniffer's) must leave
    // the connection readable once the deadline is cleared.
    if (!n.error().Timeout()) err_ = n.error();
    co_return Fail(n.error());
  }
  w_ += *n;
  co_return Ok();
}

Task<Result<std::span<const uint8_t>>> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  if (buf_.empty()) buf_.resize(kDefaultSize);  // released by ReadCached
  if (n > buf_.size()) co_return Fail("bufio: buffer full");
  // Fill cannot report a full buffer here: fewer than n bytes are unread and n fits the buffer, so
  // sliding them to the front leaves room.
  while (w_ - r_ < n) {
    if (auto s = co_await Fill(); !s) co_return Fail(s.error());
  }
  last_byte_ = -1;
  // The span points into buf_ and holds good only until the buffer is next moved, refilled or
  // overwritten.
  co_return std::span<const uint8_t>(buf_.data() + r_, n);
}

Task<Result<size_t>> BufferedConn::Read(std::span<uint8_t> b) {
  if (!has_reader_) co_return co_await next_->Read(b);
  if (b.empty()) co_return size_t{0};
  if (r_ == w_) {
    if (err_) co_return Fail(err_);
    // Stream order is kept because nothing is buffered at this point. With the default 4096 bytes,
    // a 1000-byte read goes through the buffer and a 4096-byte one skips it.
    if (b.size() >= buf_.size()) {  // large read: straight into the caller's buffer
      auto n = co_await next_->Read(b);
      if (n && *n) last_byte_ = b[*n - 1];
      co_return n;
    }
    r_ = w_ = 0;
    auto n = co_await next_->Read({buf_.data(), buf_.size()});
    if (!n) co_return Fail(n.error());
    w_ = *n;
  }
  size_t n = std::min(b.size(), w_ - r_);
  std::memcpy(b.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = b[n - 1];
  co_return n;
}

Task<Status> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (!has_reader_ || r_ == w_) {
    if (!has_reader_) co_return co_await next_->ReadBuffer(b);
  }
  auto n = co_await Read(b.FreeBytes());
  if (!n) co_return Fail(n.error());
  b.Extend(*n);
  co_return Ok();
}

Task<Result<uint8_t>> BufferedConn::ReadByte() {
  while (r_ == w_) {
    if (auto s = co_await Fill(); !s) co_return Fail(s.error());
  }
  uint8_t c = buf_[r_++];
  last_byte_ = c;
  co_return c;
}

Status BufferedConn::UnreadByte() {
  // Only the last consumed byte can go back, and only once. With r_ == 0 and unread bytes present
  // there is no free slot in front of them.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Fail("bufio: invalid use of UnreadByte");
  if (r_ > 0) {
    --r_;
  } else {
    // The buffer is empty with both positions at 0, so the byte becomes its sole content.
    w_ = 1;
  }
  buf_[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  return Ok();
}

Task<Result<size_t>> BufferedConn::Discard(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (r_ == w_) {
      // On failure only the error is returned; the bytes skipped before it stay consumed.
      if (auto s = co_await Fill(); !s) co_return Fail(s.error());
    }
    size_t k = std::min(n - done, w_ - r_);
    r_ += k;
    done += k;
  }
  last_byte_ = -1;
  co_return done;
}

std::optional<std::vector<uint8_t>> BufferedConn::ReadCached() {
  // The first call that finds bytes leaves the reader in place, so dropping it takes another call
  // that finds none.
  if (has_reader_ && r_ < w_) {
    std::vector<uint8_t> out(buf_.begin() + static_cast<long>(r_), buf_.begin() + static_cast<long>(w_));
    r_ = w_;
    return out;
  }
  has_reader_ = false;
  // Reads go straight to the connection from now on: the buffer is not needed any more (a long
  // relayed connection would otherwise keep it for its whole life).
  std::vector<uint8_t>().swap(buf_);
  r_ = w_ = 0;
  return std::nullopt;
}

void BufferedConn::Grow(size_t n) {
  if (buf_.size() >= n) return;
  Resize(NextPow2(n));
}

bool BufferedConn::AppendData(std::span<const uint8_t> b) {
  if (b.empty()) return true;
  // b must not view this buffer, because growing or sliding invalidates it. With 8192 bytes, r_ =
  // 4102 and w_ = 8102, appending 3000 needs 7000 in total but only 90 are free at the end, so the
  // unread 4000 slide to the front and w_ ends at 7000.
  size_t unread = w_ - r_;
  size_t needed = unread + b.size();
  if (buf_.size() < needed) {
    Resize(NextPow2(needed));
  } else if (buf_.size() - w_ < b.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, unread);
    r_ = 0;
    w_ = unread;
  }
  std::memcpy(buf_.data() + w_, b.data(), b.size());
  w_ += b.size();
  return true;
}

void BufferedConn::PrependData(std::span<const uint8_t> b) {
  if (b.empty()) return;
  last_byte_ = -1;
  // Enough consumed space lies in front of the unread bytes, so the new ones are written there and
  // nothing moves.
  if (r_ >= b.size()) {
    r_ -= b.size();
    std::memcpy(buf_.data() + r_, b.data(), b.size());
    return;
  }
  size_t unread = w_ - r_;
  size_t total = b.size() + unread;
  if (buf_.size() < total) {
    std::vector<uint8_t> n(NextPow2(total));
    std::memcpy(n.data(), b.data(), b.size());
    if (unread > 0) std::memcpy(n.data() + b.size(), buf_.data() + r_, unread);
    buf_.swap(n);
  } else {
    // The unread bytes must move before b is copied in, or b would overwrite them; memmove is
    // needed as the ranges may overlap.
    std::memmove(buf_.data() + b.size(), buf_.data() + r_, unread);
    std::memcpy(buf_.data(), b.data(), b.size());
  }
  r_ = 0;
  w_ = total;
}

// ---- CachedConn -------------------------------------------------------------------------------

Task<Result<size_t>> CachedConn::Read(std::span<uint8_t> b) {
  if (off_ < data_.size()) {
    // A read stops at the end of the held bytes and is not topped up from the connection: five
    // held bytes read three at a time give 3, then 2.
    size_t n = std::min(b.size(), data_.size() - off_);
    std::memcpy(b.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) {
      // Taken whole: nothing of it is kept.
      std::vector<uint8_t>().swap(data_);
      off_ = 0;
    }
    co_return n;
  }
  co_return co_await next_->Read(b);
}

Task<Status> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (off_ < data_.size()) {
    auto n = co_await Read(b.FreeBytes());
    if (!n) co_return Fail(n.error());
    b.Extend(*n);
    co_return Ok();
  }
  co_return co_await next_->ReadBuffer(b);
}

std::optional<std::vector<uint8_t>> CachedConn::ReadCached() {
  if (off_ >= data_.size()) return std::nullopt;
  std::vector<uint8_t> out(data_.begin() + static_cast<long>(off_), data_.end());
  data_.clear();
  off_ = 0;
  return out;
}

// ---- EarlyConn --------------------------------------------------------------------------------

Task<Status> EarlyConn::Response() {
  if (!done_) {
    auto g = co_await once_.Lock();  // concurrent first reads wait for the one run
    if (!g) co_return Fail(g.error());
    // Checked again under the lock, since another reader may have finished the run while this one
    // waited. A failed Lock leaves done_ unset, so a later call can still run fn_.
    if (!done_) {
      auto s = co_await fn_();
      err_ = s ? Error{} : s.error();
      done_ = true;
    }
  }
  if (err_) co_return Fail(err_);
  co_return Ok();
}

Task<Result<size_t>> EarlyConn::Read(std::span<uint8_t> b) {
  if (auto s = co_await Response(); !s) co_return Fail(s.error());
  co_return co_await next_->Read(b);
}

Task<Status> EarlyConn::ReadBuffer(buf::Buffer& b) {
  if (auto s = co_await Response(); !s) co_return Fail(s.error());
  co_return co_await next_->ReadBuffer(b);
}

// ---- RefConn, BindPacketConn ------------------------------------------------------------------

Task<Result<size_t>> RefConn::Read(std::span<uint8_t> b) {
  // The copy lives in the coroutine frame and holds the owner until the inner read has ended.
  auto keep = ref_;
  co_return co_await next_->Read(b);
}

Task<Result<size_t>> RefConn::Write(std::span<const uint8_t> b) {
  auto keep = ref_;
  co_return co_await next_->Write(b);
}

Task<Result<size_t>> BindPacketConn::Read(std::span<uint8_t> b) {
  auto r = co_await pc_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  co_return r->n;
}

NetAddrPtr BindPacketConn::LocalAddr() const {
  // Callers get an address even when the packet connection has none: the unspecified IPv4 address
  // with port 0.
  if (auto a = pc_->LocalAddr()) return a;
  return netip::UDPAddrFrom(netip::AddrPortFrom(netip::IPv4Unspecified(), 0));
}

bool NeedHandshake(const ConnPtr& c) {
  auto w = FindCapability<HandshakeWaiter>(c);
  return w && w->NeedHandshake();
}

}  // namespace orvane::net::wrap

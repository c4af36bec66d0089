/*
 * Moves the bytes of TCP, UDP and ping channels between their callers and one shared Channel.
 * Reads wait for the outcome that Setup records and then pull from the source; writes go to the
 * sink without that wait. Close settles the outcome as well, so a reader still waiting is released
 * with an error. The mutex guards the outcome and the source and is let go before the sink or a
 * source is called. The deadline timer is handled on the channel's executor instead.
 */
#include "transport/trusttunnel/conn.h"

#include <boost/asio/post.hpp>
#include <cstring>

namespace orvane::transport::trusttunnel {

Channel::~Channel() = default;

void Channel::Setup(SourcePtr source, Error err) {
  SourcePtr discard;
  {
    std::lock_guard lk(mu_);
    // The first call decides the outcome; a later one never replaces source_.
    if (!set_up_) {
      set_up_ = true;
      source_ = std::move(source);
      err_ = std::move(err);
      // Neither a source nor an error counts as closed, so Created has an error to return whenever
      // source_ is empty.
      if (!source_ && !err_) err_ = net::ErrClosed();
      created_.CountDown();
      return;
    }
    if (err_) discard = std::move(source);
  }
  if (discard) discard->Close();
}

Task<Result<SourcePtr>> Channel::Created() {
  (void)co_await created_.Wait();
  std::lock_guard lk(mu_);
  if (!source_) co_return Fail(err_);
  co_return source_;
}

Task<Result<size_t>> Channel::Read(std::span<uint8_t> b) {
  // Keeps the channel alive while this coroutine is suspended, even if the last outside owner lets
  // go.
  auto self = shared_from_this();
  auto src = co_await Created();
  if (!src) co_return Fail(src.error());
  auto n = co_await (*src)->Read(b);
  if (!n) {
    // After Close every read reports the closed connection, whatever the source said.
    std::lock_guard lk(mu_);
    if (err_) co_return Fail(err_);
  }
  co_return n;
}

Task<Result<size_t>> Channel::Write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (err_) co_return Fail(err_);
  }
  co_return co_await sink_->Write(head, body);
}

// On a channel not yet set up, the Setup call records the closed error and wakes the waiters in
// Created; otherwise it changes nothing and err_ is filled in below. A second Close calls the sink
// and source again but finds no close function to run.
Status Channel::Close() {
  Setup(nullptr, net::ErrClosed());
  SourcePtr src;
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    // A channel that had set up closes with the closed-connection error from now on.
    if (!err_) err_ = net::ErrClosed();
    src = source_;
    fn = std::move(close_fn_);
    // A moved-from std::function is in an unspecified state, so it is emptied explicitly.
    close_fn_ = nullptr;
  }
  sink_->Close();
  if (src) src->Close();
  if (fn) fn();
  return Ok();
}

// Returns before the timer is armed, since that happens on ex_. Two quick calls take generations 1
// and 2; if the task of the first runs after the second call, it sees 2 and leaves the timer
// alone.
Status Channel::SetDeadline(net::TimePoint t) {
  const uint64_t gen = ++deadline_gen_;
  std::weak_ptr<Channel> weak = weak_from_this();
  boost::asio::post(ex_, [weak, t, gen] {
    if (auto self = weak.lock()) self->ArmHere(t, gen);
  });
  return Ok();
}

void Channel::ArmHere(net::TimePoint t, uint64_t gen) {
  if (gen != deadline_gen_.load()) return;  // a later setting is on its way
  // The zero time point removes the deadline.
  if (t == net::TimePoint{}) {
    if (deadline_) deadline_->Cancel();
    deadline_.reset();
    return;
  }
  if (!deadline_) deadline_ = clock_->NewTimer(ex_);
  std::weak_ptr<Channel> weak = weak_from_this();
  deadline_->AsyncWait(t, [weak](boost::system::error_code ec) {
    // A wait that ends with an error must not close the channel.
    if (ec) return;
    if (auto self = weak.lock()) (void)self->Close();
  });
}

// Holds the channel weakly, so a kept read function does not prolong its life; each call locks it
// for the length of that read.
ReadFn Channel::Reader() {
  std::weak_ptr<Channel> weak = weak_from_this();
  return [weak](std::span<uint8_t> b) -> Task<Result<size_t>> {
    auto self = weak.lock();
    if (!self) co_return Fail(net::ErrClosed());
    co_return co_await self->Read(b);
  };
}

Task<Result<size_t>> StreamConn::Write(std::span<const uint8_t> b) {
  if (wrapper_closed_.load()) co_return Fail(net::ErrClosed());
  const std::span<const uint8_t> no_head;
  co_return co_await ch_->Write(no_head, b);
}

Task<Status> StreamConn::CloseWrite() {
  if (wrapper_closed_.load()) co_return Fail(net::ErrClosed());
  co_return co_await ch_->CloseWrite();
}

Status StreamConn::Close() { return ch_->Close(); }

void StreamConn::CloseWrapper() { wrapper_closed_.store(true); }

Task<Result<Datagram>> PacketConn::ReadRecord() {
  if (first_) {
    Datagram d = std::move(*first_);
    first_.reset();
    co_return d;
  }
  auto src = co_await ch_->Created();
  if (!src) co_return Fail(src.error());
  auto read = ch_->Reader();
  if (side_ == Side::kClient) co_return co_await ReadServerRecord(read);
  co_return co_await ReadClientRecord(read);
}

// One call consumes one whole record. A 1200-byte payload read into a 1000-byte buffer returns
// 1000, and the other 200 bytes are dropped.
Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto d = co_await ReadRecord();
  if (!d) co_return Fail(d.error());
  const size_t n = std::min(b.size(), d->payload.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(b.data(), d->payload.data(), n);
  netip::AddrPort ap = d->addr;
  // The server hands IPv4 destinations on as plain IPv4.
  if (side_ == Side::kServer) ap = netip::AddrPort(ap.addr().Unmap(), ap.port());
  co_return net::ReadFromResult{.n = n, .addr = netip::UDPAddrFrom(ap)};
}

// The result counts payload bytes alone, not the header sent in front of them.
Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  auto ap = addr.GetAddrPort();
  if (!ap || !ap->addr().IsValid()) co_return Fail(ErrOnlyIP());
  auto head = side_ == Side::kClient ? ClientRecordHeader(*ap, b.size())
                                     : ServerRecordHeader(*ap, b.size());
  if (!head) co_return Fail(head.error());
  auto w = co_await ch_->Write(*head, b);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

Task<Status> IcmpConn::WritePing(uint16_t id, const netip::Addr& dst, uint16_t seq, uint8_t ttl,
                                 uint16_t data_size) {
  auto rec = EncodePingRequest({.id = id, .dst = dst, .seq = seq, .ttl = ttl, .data_size = data_size});
  if (!rec) co_return Fail(rec.error());
  const std::span<const uint8_t> no_head;
  auto w = co_await ch_->Write(no_head, *rec);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<PingReply>> IcmpConn::ReadPing() {
  auto src = co_await ch_->Created();
  if (!src) co_return Fail(src.error());
  co_return co_await ReadPingReply(ch_->Reader());
}

Task<Result<PingRequest>> IcmpConn::ReadPingRequest() {
  auto src = co_await ch_->Created();
  if (!src) co_return Fail(src.error());
  // Qualified because the member of the same name hides the free function.
  co_return co_await trusttunnel::ReadPingRequest(ch_->Reader());
}

Task<Status> IcmpConn::WritePingResponse(uint16_t id, const netip::Addr& src, uint8_t type,
                                         uint8_t code, uint16_t seq) {
  auto rec = EncodePingReply({.id = id, .src = src, .type = type, .code = code, .seq = seq});
  if (!rec) co_return Fail(rec.error());
  const std::span<const uint8_t> no_head;
  auto w = co_await ch_->Write(no_head, *rec);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace orvane::transport::trusttunnel

#include "transport/kcp/session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <cstring>

#include "common/net/udp.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::kcp {

namespace asio = boost::asio;

// One writer per packet connection: datagrams queue here and go out in order.
class Transmitter : public std::enable_shared_from_this<Transmitter> {
 public:
  static constexpr size_t kMaxQueue = 8192;
  explicit Transmitter(net::PacketConnPtr conn) : conn_(std::move(conn)) {}

  void Send(std::vector<uint8_t> pkt, net::NetAddrPtr to) {
    if (failed_ || q_.size() >= kMaxQueue) return;
    q_.emplace_back(std::move(pkt), std::move(to));
    if (running_) return;
    running_ = true;
    runtime::Spawn(
        conn_->GetExecutor(), [self = shared_from_this()] { return self->Drain(); }, "kcp-tx");
  }
  bool Failed() const { return failed_; }

 private:
  Task<void> Drain() {
    while (!q_.empty()) {
      auto [pkt, to] = std::move(q_.front());
      q_.pop_front();
      auto r = co_await conn_->WriteTo(pkt, *to);
      if (!r) {
        failed_ = true;
        q_.clear();
        break;
      }
    }
    running_ = false;
  }
  net::PacketConnPtr conn_;
  std::deque<std::pair<std::vector<uint8_t>, net::NetAddrPtr>> q_;
  bool running_ = false;
  bool failed_ = false;
};

namespace {

bool SetSockOpt(const net::PacketConnPtr& c, int level, int name, int value) {
  auto u = std::dynamic_pointer_cast<net::UDPConn>(c);
  if (!u) return false;
  int fd = u->Socket().native_handle();
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool SetDscpOn(const net::PacketConnPtr& c, int dscp) {
  auto u = std::dynamic_pointer_cast<net::UDPConn>(c);
  if (!u) return false;
  int tos = dscp << 2;
  int fd = u->Socket().native_handle();
  bool v6 = u->LocalAddrPort().addr().Is6();
  if (v6) return ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0;
  return ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
}

size_t HeaderSize(const Options& o) {
  size_t n = o.block ? kCryptHeaderSize : 0;
  if (o.data_shards > 0 && o.parity_shards > 0) n += kFecHeaderSizePlus2;
  return n;
}

// Strips the crypto header (when a cipher is set) in place; the rest of the datagram, or none.
std::optional<std::span<uint8_t>> Unseal(const Options& o, std::span<uint8_t> d) {
  if (!o.block) return d;
  if (!OpenPacket(*o.block, d)) return std::nullopt;
  return d.subspan(kCryptHeaderSize);
}

}  // namespace

const Error& ErrDeadLink() {
  static const Error e = Error::New("kcp: dead link");
  return e;
}

Session::Session(net::PacketConnPtr conn, std::shared_ptr<Transmitter> tx, net::NetAddrPtr remote,
                 uint32_t conv, Options o, bool owns_conn)
    : ex_(conn->GetExecutor()),
      conn_(std::move(conn)),
      tx_(std::move(tx)),
      remote_(std::move(remote)),
      opt_(std::move(o)),
      owns_conn_(owns_conn),
      header_size_(HeaderSize(opt_)),
      kcp_(conv, [this](std::span<uint8_t> d) { Output(d); }, static_cast<uint32_t>(header_size_)),
      read_ev_(ex_),
      write_ev_(ex_),
      rd_(ex_, opt_.clock),
      wr_(ex_, opt_.clock),
      update_timer_(opt_.clock->NewTimer(ex_)) {
  if (opt_.data_shards > 0 && opt_.parity_shards > 0) {
    fec_enc_ = std::make_unique<FecEncoder>(opt_.data_shards, opt_.parity_shards);
    fec_dec_ = std::make_unique<FecDecoder>(opt_.data_shards, opt_.parity_shards);
  }
}

Session::~Session() = default;

void Session::Start() {
  auto self = shared_from_this();
  runtime::Spawn(ex_, [self] { return self->UpdateLoop(); }, "kcp-update");
  if (owns_conn_) runtime::Spawn(ex_, [self] { return self->ReadLoop(); }, "kcp-read");
}

uint32_t Session::NowMs() const {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   opt_.clock->Now().time_since_epoch())
                                   .count());
}

void Session::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  kcp_.SetNoDelay(nodelay, interval, resend, nc);
}

bool Session::SetDSCP(int dscp) { return owns_conn_ && SetDscpOn(conn_, dscp); }
bool Session::SetReadBuffer(int bytes) {
  return owns_conn_ && SetSockOpt(conn_, SOL_SOCKET, SO_RCVBUF, bytes);
}
bool Session::SetWriteBuffer(int bytes) {
  return owns_conn_ && SetSockOpt(conn_, SOL_SOCKET, SO_SNDBUF, bytes);
}

void Session::Output(std::span<uint8_t> d) {
  if (closed_) return;
  size_t crypt = opt_.block ? kCryptHeaderSize : 0;
  auto seal = [&](std::vector<uint8_t> pkt) {
    if (opt_.block) SealPacket(*opt_.block, pkt);
    Emit(std::move(pkt));
  };
  if (fec_enc_) {
    auto parity = fec_enc_->Encode(d.subspan(crypt));
    seal(std::vector<uint8_t>(d.begin(), d.end()));
    for (auto& p : parity) {
      std::vector<uint8_t> pkt(crypt + p.size());
      std::copy(p.begin(), p.end(), pkt.begin() + static_cast<ptrdiff_t>(crypt));
      seal(std::move(pkt));
    }
    return;
  }
  seal(std::vector<uint8_t>(d.begin(), d.end()));
}

void Session::SetRateLimit(uint64_t bytes_per_second) {
  rate_limit_ = bytes_per_second;
  tokens_ = 0;
  refilled_ = opt_.clock->Now();
  if (rate_limit_ && !pace_timer_) pace_timer_ = opt_.clock->NewTimer(ex_);
}

void Session::Emit(std::vector<uint8_t> pkt) {
  if (!rate_limit_) {
    tx_->Send(std::move(pkt), remote_);
    return;
  }
  if (paced_.size() >= kMaxPaced) return;
  paced_.push_back(std::move(pkt));
  if (pacing_) return;
  pacing_ = true;
  runtime::Spawn(ex_, [self = shared_from_this()] { return self->PaceLoop(); }, "kcp-pace");
}

Task<void> Session::PaceLoop() {
  auto self = shared_from_this();
  const double rate = static_cast<double>(rate_limit_);
  while (!paced_.empty() && !closed_ && rate_limit_) {
    const double burst = std::max(rate / 50, static_cast<double>(paced_.front().size()));
    auto now = opt_.clock->Now();
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(burst, tokens_ + rate * elapsed);
    refilled_ = now;
    const double need = static_cast<double>(paced_.front().size());
    if (tokens_ >= need) {
      tokens_ -= need;
      tx_->Send(std::move(paced_.front()), remote_);
      paced_.pop_front();
      continue;
    }
    auto wait = std::chrono::duration_cast<clock::Duration>(
        std::chrono::duration<double>((need - tokens_) / rate));
    auto at = now + std::max<clock::Duration>(wait, std::chrono::microseconds(100));
    if (!co_await pace_timer_->Wait(at)) break;
  }
  pacing_ = false;
  if (!paced_.empty() && !closed_ && !rate_limit_) {
    for (auto& p : paced_) tx_->Send(std::move(p), remote_);
  }
  paced_.clear();
}

void Session::Deliver(std::span<uint8_t> datagram) {
  if (closed_) return;
  auto body = Unseal(opt_, datagram);
  if (!body) return;
  kcp_.Update(NowMs());
  if (fec_dec_) {
    auto& d = *body;
    if (d.size() < kFecHeaderSizePlus2) return;
    uint16_t flag = static_cast<uint16_t>(d[4] | d[5] << 8);
    if (flag == kFecTypeData) {
      if (auto p = DataShardPayload(d)) kcp_.Input(*p, true, ack_no_delay_);
    } else if (flag != kFecTypeParity) {
      return;
    }
    for (auto& r : fec_dec_->Decode(d)) kcp_.Input(r, false, ack_no_delay_);
  } else {
    kcp_.Input(*body, true, ack_no_delay_);
  }
  read_ev_.Notify();
  write_ev_.Notify();
  if (kcp_.Dead()) End(ErrDeadLink());
}

Task<void> Session::UpdateLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    uint32_t now = NowMs();
    kcp_.Update(now);
    write_ev_.Notify();
    if (kcp_.Dead()) {
      End(ErrDeadLink());
      break;
    }
    uint32_t next = kcp_.Check(now);
    auto at = opt_.clock->Now() + std::chrono::milliseconds(static_cast<int32_t>(next - now));
    auto st = co_await update_timer_->Wait(at);
    if (!st) break;
  }
}

Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536);
  while (!closed_) {
    auto r = co_await conn_->ReadFrom(buf);
    if (!r) {
      End(r.error());
      break;
    }
    Deliver(std::span(buf.data(), r->n));
  }
}

Error Session::Op(std::string_view op, const Error& e) const {
  return net::OpError(op, "kcp", LocalAddr(), remote_, e);
}

net::NetAddrPtr Session::LocalAddr() const { return conn_->LocalAddr(); }

Task<Result<size_t>> Session::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (pending_off_ < pending_.size()) {
      size_t n = std::min(b.size(), pending_.size() - pending_off_);
      std::memcpy(b.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      co_return n;
    }
    int peek = kcp_.PeekSize();
    if (peek > 0) {
      if (static_cast<size_t>(peek) <= b.size()) {
        int n = kcp_.Recv(b);
        co_return static_cast<size_t>(n);
      }
      pending_.resize(static_cast<size_t>(peek));
      pending_off_ = 0;
      kcp_.Recv(pending_);
      continue;
    }
    if (closed_) co_return Fail(Op("read", err_ ? err_ : net::ErrClosed()));
    if (rd_.Expired()) co_return Fail(Op("read", net::ErrDeadlineExceeded()));
    auto why = co_await read_ev_.Wait(&rd_);
    if (why == net::OpDeadline::Reason::kDeadline) {
      co_return Fail(Op("read", net::ErrDeadlineExceeded()));
    }
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(Op("read", net::ErrCanceled()));
  }
}

Task<Result<size_t>> Session::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  size_t done = 0;
  for (;;) {
    if (closed_) co_return Fail(Op("write", err_ ? err_ : net::ErrClosed()));
    if (wr_.Expired()) co_return Fail(Op("write", net::ErrDeadlineExceeded()));
    if (kcp_.WaitSnd() < kcp_.SndWnd()) {
      // Queue up to the window in mss-sized pieces.
      size_t mss = kcp_.Mss();
      while (done < b.size() && kcp_.WaitSnd() < kcp_.SndWnd()) {
        size_t n = std::min(mss, b.size() - done);
        kcp_.Send(b.subspan(done, n));
        done += n;
      }
      if (!write_delay_) {
        kcp_.Update(NowMs());
        kcp_.Flush(false);
      }
      if (done == b.size()) co_return done;
    }
    auto why = co_await write_ev_.Wait(&wr_);
    if (why == net::OpDeadline::Reason::kDeadline) {
      co_return Fail(Op("write", net::ErrDeadlineExceeded()));
    }
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(Op("write", net::ErrCanceled()));
  }
}

void Session::End(Error err) {
  if (closed_.exchange(true)) return;
  err_ = std::move(err);
  update_timer_->Cancel();
  if (pace_timer_) pace_timer_->Cancel();
  read_ev_.Notify();
  write_ev_.Notify();
  if (owns_conn_) {
    (void)conn_->Close();
  } else if (auto l = listener_.lock()) {
    l->Remove(remote_->String(), this);
  }
}

Status Session::Close() {
  if (closed_) return Fail(Op("close", net::ErrClosed()));
  asio::dispatch(ex_, [self = shared_from_this()] { self->End(net::ErrClosed()); });
  return Ok();
}

Status Session::SetReadDeadline(net::TimePoint t) {
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->rd_.Set(t); });
  return Ok();
}
Status Session::SetWriteDeadline(net::TimePoint t) {
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->wr_.Set(t); });
  return Ok();
}

Result<SessionPtr> Dial(net::PacketConnPtr conn, net::NetAddrPtr remote, uint32_t conv,
                        Options o) {
  if (!remote || !remote->GetAddrPort()) return Fail("kcp: no remote address");
  o.clock = clock::Require(o.clock, "kcp session");
  auto tx = std::make_shared<Transmitter>(conn);
  SessionPtr s(new Session(std::move(conn), std::move(tx), std::move(remote), conv, std::move(o),
                           true));
  s->Start();
  return s;
}

Listener::Listener(net::PacketConnPtr conn, Options o)
    : ex_(conn->GetExecutor()),
      conn_(conn),
      opt_(std::move(o)),
      tx_(std::make_shared<Transmitter>(conn)),
      accept_ev_(ex_) {}

Listener::~Listener() = default;

Result<ListenerPtr> Listener::Listen(net::PacketConnPtr conn, Options o) {
  o.clock = clock::Require(o.clock, "kcp listener");
  ListenerPtr l(new Listener(std::move(conn), std::move(o)));
  runtime::Spawn(l->ex_, [l] { return l->ReadLoop(); }, "kcp-listen");
  return l;
}

bool Listener::SetDSCP(int dscp) { return SetDscpOn(conn_, dscp); }
bool Listener::SetReadBuffer(int bytes) { return SetSockOpt(conn_, SOL_SOCKET, SO_RCVBUF, bytes); }
bool Listener::SetWriteBuffer(int bytes) {
  return SetSockOpt(conn_, SOL_SOCKET, SO_SNDBUF, bytes);
}

Task<void> Listener::ReadLoop() {
  auto self = shared_from_this();
  constexpr size_t kBacklog = 128;
  std::vector<uint8_t> buf(65536);
  while (!closed_) {
    auto r = co_await conn_->ReadFrom(buf);
    if (closed_) break;
    if (!r) {
      err_ = r.error();
      accept_ev_.Notify();
      break;
    }
    auto d = std::span(buf.data(), r->n);
    std::string key = r->addr->String();
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      if (auto s = it->second.lock()) {
        s->Deliver(d);
        continue;
      }
      sessions_.erase(it);
    }
    if (backlog_.size() >= kBacklog) continue;
    // A new peer: its first datagram must open cleanly and start with a KCP segment.
    std::vector<uint8_t> copy(d.begin(), d.end());
    auto body = Unseal(opt_, copy);
    if (!body) continue;
    std::span<const uint8_t> segs = *body;
    if (opt_.data_shards > 0 && opt_.parity_shards > 0) {
      if (segs.size() < kFecHeaderSizePlus2) continue;
      uint16_t flag = static_cast<uint16_t>(segs[4] | segs[5] << 8);
      if (flag != kFecTypeData) continue;
      auto p = DataShardPayload(segs);
      if (!p) continue;
      segs = *p;
    }
    std::vector<SegmentView> views;
    ParseSegments(segs, views);
    if (views.empty()) continue;
    SessionPtr s(new Session(conn_, tx_, r->addr, views.front().conv, opt_, false));
    s->listener_ = self;
    sessions_[key] = s;
    s->Start();
    s->Deliver(d);
    backlog_.push_back(std::move(s));
    accept_ev_.Notify();
  }
}

Task<Result<SessionPtr>> Listener::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    if (!backlog_.empty()) {
      auto s = std::move(backlog_.front());
      backlog_.pop_front();
      co_return s;
    }
    if (err_) co_return Fail(err_);
    auto why = co_await accept_ev_.Wait();
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

void Listener::Remove(const std::string& key, const Session* s) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto cur = it->second.lock();
  if (!cur || cur.get() == s) sessions_.erase(it);
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Fail(net::ErrClosed());
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->accept_ev_.Notify();
    // The packet connection stays open; the read loop ends with its next datagram or error.
    auto sessions = std::move(self->sessions_);
    self->sessions_.clear();
    for (auto& [k, w] : sessions) {
      if (auto s = w.lock()) s->End(net::ErrClosed());
    }
    self->backlog_.clear();
  });
  return Ok();
}

}  // namespace orvane::transport::kcp

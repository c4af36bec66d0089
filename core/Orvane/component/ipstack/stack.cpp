#include "component/ipstack/stack.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <random>

#include "common/net/op_deadline.h"
#include "component/ipstack/onstack.h"
#include "component/ipstack/tcp.h"

namespace orvane::component::ipstack {

namespace asio = boost::asio;

const Error& ErrFileClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

Congestion CongestionFor(std::string_view mode, std::string_view controller) {
  if (mode != "mips") return Congestion::kCubic;
  if (controller == "reno") return Congestion::kReno;
  if (controller == "bbr") return Congestion::kBbr;
  if (controller == "bbr3") return Congestion::kBbr3;
  return Congestion::kCubic;
}

Status ValidateOptions(const Options& o) {
  if (o.mtu < 68 || o.mtu > 65535) return Fail("mtu out of range");
  for (const auto& p : o.local_prefixes)
    if (p.addr().Is6() && o.mtu < 1280) return Fail("IPv6 needs an mtu of 1280 or more");
  if (!o.promiscuous && o.local_prefixes.empty()) return Fail("no local address");
  if (!o.clock) return Fail("no clock");
  return Ok();
}

// ---- UDP ----

// A UDP endpoint of the stack. Promiscuous: one client's flow, whatever its destinations; reads
// give each datagram with its destination, writes send to the client from the given address.
// Addressed: a socket on a local address and port; reads give the sender, writes go to the given
// address (or only to the connected remote).
class UdpSocket final : public net::PacketConn, public std::enable_shared_from_this<UdpSocket> {
 public:
  UdpSocket(std::shared_ptr<Stack> st, AddrPort key, bool flow, std::optional<AddrPort> remote)
      : st_(std::move(st)),
        key_(std::move(key)),
        flow_(flow),
        remote_(std::move(remote)),
        laddr_(std::make_shared<netip::SockAddr>("udp", key_)),
        ev_(st_->ex_),
        rd_(st_->ex_, st_->opts_.clock),
        wr_(st_->ex_, st_->opts_.clock) {
    last_ = st_->opts_.clock->Now();
  }

  // A datagram from the network: from is the sender, to the destination.
  void Deliver(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> data) {
    if (closed_) return;
    if (remote_ && from != *remote_) return;
    last_ = st_->opts_.clock->Now();
    if (q_.size() >= 256) return;  // a reader that falls behind loses datagrams
    auto b = buf::Buffer::New(std::max<size_t>(data.size(), 1));
    auto dst = b.Extend(data.size());
    std::copy(data.begin(), data.end(), dst.begin());
    q_.push_back({std::move(b), std::make_shared<netip::SockAddr>("udp", flow_ ? to : from)});
    ev_.Notify();
  }
  void StartIdleTimer() {
    if (!timer_) timer_ = st_->opts_.clock->NewTimer(st_->ex_);
    timer_->AsyncWait(last_ + st_->opts_.udp_timeout,
                      [w = weak_from_this()](boost::system::error_code ec) {
                        if (ec) return;
                        auto self = w.lock();
                        if (!self || self->closed_) return;
                        if (self->st_->opts_.clock->Now() >= self->last_ + self->st_->opts_.udp_timeout)
                          self->Shut();
                        else
                          self->StartIdleTimer();
                      });
  }
  void Shut() {
    if (closed_) return;
    closed_ = true;
    q_.clear();
    ev_.Notify();
    if (timer_) timer_->Cancel();
    st_->RemoveUdp(key_, this);
  }

  net::Executor GetExecutor() const override { return st_->ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto self = shared_from_this();
    auto d = co_await WaitReadFrom();
    if (!d) co_return Fail(d.error());
    size_t n = std::min(b.size(), d->data.Len());
    std::copy_n(d->data.data(), n, b.data());
    co_return net::ReadFromResult{n, d->addr};
  }
  Task<Result<net::Datagram>> WaitReadFrom() override {
    auto self = shared_from_this();
    co_return co_await OnStack(st_->ex_, WaitHere());
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    auto ap = addr.GetAddrPort();
    if (!ap || !ap->addr().IsValid()) co_return Fail("udp: address is invalid");
    auto self = shared_from_this();
    std::vector<uint8_t> copy(b.begin(), b.end());
    AddrPort to = *ap;
    co_return co_await OnStack(st_->ex_, WriteHere(std::move(copy), to));
  }
  Status Close() override {
    if (close_called_.exchange(true)) return Fail(net::ErrClosed());
    asio::dispatch(st_->ex_, [self = shared_from_this()] { self->Shut(); });
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return laddr_; }
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &UdpSocket::rd_, t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &UdpSocket::wr_, t);
  }

 private:
  Task<Result<net::Datagram>> WaitHere() {
    auto self = shared_from_this();
    for (;;) {
      if (!q_.empty()) {
        auto d = std::move(q_.front());
        q_.pop_front();
        co_return d;
      }
      if (closed_) co_return Fail(net::ErrClosed());
      if (rd_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
      auto why = co_await ev_.Wait(&rd_);
      if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
      if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Task<Result<size_t>> WriteHere(std::vector<uint8_t> b, AddrPort to) {
    if (closed_ || st_->closed_) co_return Fail(net::ErrClosed());
    AddrPort from, dst;
    if (flow_) {
      from = AddrPort(to.addr().Unmap(), to.port());
      dst = key_;
      if (from.addr().Is4() != dst.addr().Is4()) co_return Fail("udp: address family mismatch");
    } else {
      dst = remote_ ? *remote_ : AddrPort(to.addr().Unmap(), to.port());
      from = key_;
      if (!from.addr().IsValid() || from.addr().IsUnspecified() ||
          from.addr().Is4() != dst.addr().Is4())
        from = AddrPort(st_->LocalFor(dst.addr()), key_.port());
      if (!from.addr().IsValid()) co_return Fail("udp: no local address for the family");
    }
    if (b.size() + 8 + IPHeaderSize(from.addr()) > st_->opts_.mtu)
      co_return Fail("udp: message too long");
    last_ = st_->opts_.clock->Now();
    BuildUDP(st_->scratch_, from, dst, b);
    st_->Emit(st_->scratch_);
    co_return b.size();
  }

  std::shared_ptr<Stack> st_;
  AddrPort key_;
  bool flow_;
  std::optional<AddrPort> remote_;
  net::NetAddrPtr laddr_;
  std::deque<net::Datagram> q_;
  net::Event ev_;
  net::OpDeadline rd_, wr_;
  clock::TimerPtr timer_;
  clock::TimePoint last_{};
  bool closed_ = false;
  std::atomic<bool> close_called_{false};
};

// ---- stack ----

Stack::Stack(Executor ex, Options o, std::shared_ptr<Handler> h)
    : ex_(std::move(ex)), opts_(std::move(o)), handler_(std::move(h)) {
  std::random_device rd;
  isn_seed_ = rd();
  next_port_ = static_cast<uint16_t>(32768 + rd() % 28000);
  outq_ev_ = std::make_unique<net::Event>(ex_);
}

Stack::~Stack() = default;

Result<std::shared_ptr<Stack>> Stack::New(Executor ex, Options o, std::shared_ptr<Handler> h) {
  if (auto st = ValidateOptions(o); !st) return Fail(st.error());
  return std::shared_ptr<Stack>(new Stack(std::move(ex), std::move(o), std::move(h)));
}

void Stack::SetOutput(std::function<void(std::span<const uint8_t>)> out) { out_ = std::move(out); }

void Stack::Emit(std::span<const uint8_t> packet) {
  if (closed_) return;
  if (out_) {
    out_(packet);
    return;
  }
  if (outq_.size() >= 4096) return;
  outq_.emplace_back(packet.begin(), packet.end());
  outq_ev_->Notify();
}

bool Stack::IsLocal(const Addr& a) const {
  for (const auto& p : opts_.local_prefixes)
    if (p.addr() == a) return true;
  return false;
}

Addr Stack::LocalFor(const Addr& remote) const {
  for (const auto& p : opts_.local_prefixes)
    if (p.addr().Is4() == remote.Is4()) return p.addr();
  return {};
}

uint16_t Stack::FreePort(bool tcp) {
  for (int i = 0; i < 65536; ++i) {
    uint16_t p = next_port_++;
    if (next_port_ < 32768) next_port_ = 32768;
    bool used = false;
    if (tcp) {
      for (const auto& [k, c] : tcp_)
        if (k.local.port() == p) {
          used = true;
          break;
        }
    } else {
      for (const auto& [k, s] : udp_)
        if (k.port() == p) {
          used = true;
          break;
        }
    }
    if (!used) return p;
  }
  return 0;
}

void Stack::Remove(const Key& k, const TcpConn* c) {
  auto it = tcp_.find(k);
  if (it != tcp_.end() && it->second.get() == c) {
    // The connection may be the one running this call: keep it alive until the call returns.
    asio::post(ex_, [keep = std::move(it->second)] {});
    tcp_.erase(it);
  }
}

void Stack::RemoveUdp(const AddrPort& key, const UdpSocket* s) {
  auto it = udp_.find(key);
  if (it != udp_.end() && it->second.get() == s) {
    asio::post(ex_, [keep = std::move(it->second)] {});
    udp_.erase(it);
  }
}

void Stack::Input(std::span<const uint8_t> packet, bool checksum_trusted) {
  if (closed_) return;
  auto ip = ParseIP(packet);
  if (!ip) return;
  if (!opts_.promiscuous && !IsLocal(ip->dst)) return;
  switch (ip->proto) {
    case kProtoTCP: InputTCP(*ip, checksum_trusted); break;
    case kProtoUDP: InputUDP(*ip, checksum_trusted); break;
    case kProtoICMP:
      if (ip->version == 4) InputICMP(*ip);
      break;
    case kProtoICMPv6:
      if (ip->version == 6) InputICMP(*ip);
      break;
    default: break;
  }
}

void Stack::SendReset(const IPPacket& ip, const TcpSegment& s) {
  if (s.flags & kRST) return;
  TcpOut t;
  t.src = AddrPort(ip.dst, s.dport);
  t.dst = AddrPort(ip.src, s.sport);
  if (s.flags & kACK) {
    t.seq = s.ack;
    t.flags = kRST;
  } else {
    t.seq = 0;
    t.ack = s.seq + static_cast<uint32_t>(s.payload.size()) + ((s.flags & kSYN) ? 1 : 0) +
            ((s.flags & kFIN) ? 1 : 0);
    t.flags = kRST | kACK;
  }
  BuildTCP(scratch_, t, {});
  Emit(scratch_);
}

void Stack::InputTCP(const IPPacket& ip, bool checksum_trusted) {
  auto seg = ParseTCP(ip.payload, ip.src, ip.dst, !checksum_trusted);
  if (!seg) return;
  Key k{AddrPort(ip.dst, seg->dport), AddrPort(ip.src, seg->sport)};
  auto it = tcp_.find(k);
  if (it != tcp_.end()) {
    auto c = it->second;  // the table may let go of it meanwhile
    if ((seg->flags & kSYN) && !(seg->flags & kACK) && c->AcceptsNewSyn(*seg)) {
      c->Abort(Error(), false);
    } else {
      c->Segment(ip, *seg);
      return;
    }
  }
  const bool syn = (seg->flags & (kSYN | kACK | kRST | kFIN)) == kSYN;
  if (!syn || !opts_.promiscuous || !handler_ || seg->dport == 0 || ip.dst.IsMulticast()) {
    SendReset(ip, *seg);
    return;
  }
  auto c = std::make_shared<TcpConn>(shared_from_this(), k.local, k.remote);
  tcp_[k] = c;
  c->StartPassive(*seg);
}

void Stack::InputUDP(const IPPacket& ip, bool checksum_trusted) {
  auto d = ParseUDP(ip.payload, ip.src, ip.dst, !checksum_trusted);
  if (!d) return;
  AddrPort from(ip.src, d->sport), to(ip.dst, d->dport);
  if (opts_.promiscuous) {
    if (!handler_) return;
    auto it = udp_.find(from);
    if (it != udp_.end()) {
      it->second->Deliver(from, to, d->payload);
      return;
    }
    auto s = std::make_shared<UdpSocket>(shared_from_this(), from, true, std::nullopt);
    udp_[from] = s;
    s->Deliver(from, to, d->payload);
    s->StartIdleTimer();
    handler_->HandleUDP(s, from, to);
    return;
  }
  auto it = udp_.find(to);
  if (it == udp_.end()) it = udp_.find(AddrPort(Addr(), to.port()));
  if (it != udp_.end()) it->second->Deliver(from, to, d->payload);
}

void Stack::InputICMP(const IPPacket& ip) {
  auto m = ParseICMP(ip.payload, ip.version, ip.src, ip.dst);
  if (!m || m->code != 0) return;
  const bool v4 = ip.version == 4;
  if (m->type != (v4 ? kEchoRequest4 : kEchoRequest6)) return;
  PingAction act = PingAction::kReply;
  if (opts_.promiscuous) {
    if (!handler_) return;
    auto key = std::make_tuple(ip.src, ip.dst, m->id);
    auto it = pings_.find(key);
    if (it == pings_.end()) {
      if (pings_.size() > 4096) pings_.clear();
      act = handler_->HandlePingFlow(ip.src, ip.dst, m->id);
      pings_[key] = act;
    } else {
      act = it->second;
    }
  }
  if (act == PingAction::kForward) {
    handler_->ForwardPing(ip.src, ip.dst, m->id, m->seq, m->data);
    return;
  }
  if (act != PingAction::kReply) return;
  BuildICMPEcho(scratch_, ip.dst, ip.src, v4 ? kEchoReply4 : kEchoReply6, m->id, m->seq, m->data);
  Emit(scratch_);
}

void Stack::EchoReply(const Addr& from, const Addr& src, uint16_t id, uint16_t seq,
                      std::span<const uint8_t> data) {
  std::vector<uint8_t> copy(data.begin(), data.end());
  asio::dispatch(ex_, [self = shared_from_this(), from, src, id, seq, copy = std::move(copy)] {
    if (self->closed_) return;
    BuildICMPEcho(self->scratch_, from, src, from.Is4() ? kEchoReply4 : kEchoReply6, id, seq, copy);
    self->Emit(self->scratch_);
  });
}

Result<size_t> Stack::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  if (closed_) return Fail(ErrFileClosed());
  std::vector<std::vector<uint8_t>> copies;
  copies.reserve(bufs.size());
  for (const auto& b : bufs) {
    if (b.size() < offset) return Fail("ipstack: buffer shorter than its offset");
    copies.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
  }
  asio::dispatch(ex_, [self = shared_from_this(), copies = std::move(copies)] {
    for (const auto& p : copies) self->Input(p);
  });
  return bufs.size();
}

Task<Result<size_t>> Stack::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) {
  auto self = shared_from_this();
  co_return co_await OnStack(ex_, ReadHere(bufs, sizes, offset));
}

Task<Result<size_t>> Stack::ReadHere(std::span<const std::span<uint8_t>> bufs,
                                     std::span<size_t> sizes, size_t offset) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail(ErrFileClosed());
    if (!outq_.empty()) break;
    co_await outq_ev_->Wait();
  }
  size_t n = 0;
  while (n < bufs.size() && n < BatchSize() && !outq_.empty()) {
    auto& p = outq_.front();
    if (bufs[n].size() < offset + p.size()) {
      outq_.pop_front();  // does not fit: dropped, as a link drops an oversized frame
      continue;
    }
    std::copy(p.begin(), p.end(), bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
    sizes[n] = p.size();
    outq_.pop_front();
    ++n;
  }
  co_return n;
}

Task<Result<net::ConnPtr>> Stack::DialTCP(AddrPort remote) {
  auto self = shared_from_this();
  co_return co_await OnStack(ex_, DialHere(remote));
}

Task<Result<net::ConnPtr>> Stack::DialHere(AddrPort remote) {
  auto self = shared_from_this();
  if (closed_) co_return Fail(ErrFileClosed());
  AddrPort r(remote.addr().Unmap(), remote.port());
  Addr local = LocalFor(r.addr());
  if (!local.IsValid()) co_return Fail("ipstack: no local address for " + r.String());
  uint16_t port = FreePort(true);
  if (port == 0) co_return Fail("ipstack: no free port");
  Key k{AddrPort(local, port), r};
  auto c = std::make_shared<TcpConn>(self, k.local, k.remote);
  tcp_[k] = c;
  c->StartActive();
  if (auto st = co_await c->WaitConnected(); !st)
    co_return Fail(net::OpError("dial", "tcp", nullptr, c->RemoteAddr(), st.error()));
  co_return net::ConnPtr(c);
}

Result<net::PacketConnPtr> Stack::ListenUDP(int family) {
  // Binding reads the table on the stack's executor; callers elsewhere get a socket that joins it
  // there before any datagram can reach it.
  Addr local;
  if (family == 4 || family == 6) {
    for (const auto& p : opts_.local_prefixes)
      if (p.addr().Is4() == (family == 4)) {
        local = p.addr();
        break;
      }
    if (!local.IsValid()) return Fail("ipstack: no local address of that family");
  }
  uint16_t port = static_cast<uint16_t>(next_port_++);
  if (next_port_ < 32768) next_port_ = 32768;
  AddrPort key(local, port);
  auto s = std::make_shared<UdpSocket>(shared_from_this(), key, false, std::nullopt);
  asio::dispatch(ex_, [self = shared_from_this(), key, s] { self->udp_[key] = s; });
  return net::PacketConnPtr(s);
}

std::string Stack::Debug() const {
  std::string s;
  for (auto& [k, c] : tcp_) s += c->Debug() + "\n";
  return s;
}

Status Stack::Close() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    if (self->closed_) return;
    auto conns = std::move(self->tcp_);
    self->tcp_.clear();
    for (auto& [k, c] : conns) c->Abort(ErrFileClosed(), true);
    self->closed_ = true;
    auto socks = std::move(self->udp_);
    self->udp_.clear();
    for (auto& [k, s] : socks) s->Shut();
    self->outq_.clear();
    self->outq_ev_->Notify();
    self->out_ = nullptr;
    self->handler_.reset();
  });
  return Ok();
}

}  // namespace orvane::component::ipstack

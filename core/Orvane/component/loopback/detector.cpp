#include "component/loopback/detector.h"

#include <atomic>
#include <cstdlib>

#include "component/iface/iface.h"

namespace orvane::component::loopback {

const Error& ErrReject() {
  static const Error e = Error::New("reject loopback connection");
  return e;
}

namespace {

bool Disabled() {
  static const bool v = [] {
    const char* e = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    if (!e) return false;
    std::string s(e);
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }();
  return v;
}

// Runs on_close once, at the first Close; Base is the stream or packet forwarding connection.
template <class Base>
class Entry final : public Base {
 public:
  // base: what else the forwarding layer takes (the stream layer: its buffer path).
  template <class C, class... BaseArgs>
  Entry(C c, std::function<void()> on_close, BaseArgs... base)
      : Base(std::move(c), base...), on_close_(std::move(on_close)) {}
  Status Close() override {
    if (!closed_.exchange(true)) on_close_();
    return this->next_->Close();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

using ConnEntry = Entry<net::ForwardingConn>;
using PacketEntry = Entry<net::ForwardingPacketConn>;

std::optional<netip::AddrPort> LocalOf(const netip::NetAddrPtr& a) {
  if (!a) return std::nullopt;
  auto ap = a->GetAddrPort();
  if (!ap) {
    auto p = netip::ParseAddrPort(a->String());
    if (!p) return std::nullopt;
    ap = *p;
  }
  netip::Addr ip = ap->addr().Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return netip::AddrPortFrom(ip, ap->port());
}

Error Refusal(const constant::Metadata& m) {
  return Errorf("%w to: %s", ErrReject(), m.RemoteAddress());
}

}  // namespace

std::shared_ptr<Detector> Detector::New(iface::CachePtr interfaces) {
  if (Disabled()) return nullptr;
  return std::make_shared<Detector>(std::move(interfaces));
}

net::ConnPtr Detector::NewConn(const std::shared_ptr<Detector>& d, net::ConnPtr c) {
  if (!d) return c;
  auto local = LocalOf(c->LocalAddr());
  if (!local) return c;
  netip::AddrPort remote = LocalOf(c->RemoteAddr()).value_or(netip::AddrPort{});
  {
    auto& sh = d->ShardOf(*local);
    std::lock_guard lk(sh.mu);
    sh.conns[*local].insert(remote);
  }
  std::weak_ptr<Detector> w = d;
  return std::make_shared<ConnEntry>(
      std::move(c),
      [w, key = *local, remote] {
        if (auto d = w.lock()) {
          auto& sh = d->ShardOf(key);
          std::lock_guard lk(sh.mu);
          auto it = sh.conns.find(key);
          if (it == sh.conns.end()) return;
          auto r = it->second.find(remote);
          if (r != it->second.end()) it->second.erase(r);
          if (it->second.empty()) sh.conns.erase(it);
        }
      },
      net::BufferPath::kForward);
}

net::PacketConnPtr Detector::NewPacketConn(const std::shared_ptr<Detector>& d,
                                           net::PacketConnPtr c) {
  if (!d) return c;
  auto local = LocalOf(c->LocalAddr());
  if (!local) return c;
  uint16_t port = local->port();
  {
    std::lock_guard lk(d->mu_);
    d->packet_ports_.insert(port);
  }
  std::weak_ptr<Detector> w = d;
  return std::make_shared<PacketEntry>(
      std::move(c),
      [w, port] {
        if (auto d = w.lock()) {
          std::lock_guard lk(d->mu_);
          auto it = d->packet_ports_.find(port);
          if (it != d->packet_ports_.end()) d->packet_ports_.erase(it);
        }
      },
      net::BufferPath::kForward);
}

Status Detector::CheckConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m) {
  if (!d) return Ok();
  netip::Addr src = m.src_ip.Unmap();
  if (!src.IsValid()) return Ok();
  const auto key = netip::AddrPortFrom(src, m.src_port);
  auto& sh = d->ShardOf(key);
  std::lock_guard lk(sh.mu);
  auto it = sh.conns.find(key);
  if (it == sh.conns.end()) return Ok();
  // The inbound address the connection reached; without one, the local end decides alone.
  netip::Addr in = m.in_ip.Unmap();
  if (!in.IsValid() || m.in_port == 0) return Fail(Refusal(m));
  if (it->second.count(netip::AddrPortFrom(in, m.in_port)) ||
      it->second.count(netip::AddrPort{})) {
    return Fail(Refusal(m));
  }
  return Ok();
}

Status Detector::CheckPacketConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m) {
  if (!d) return Ok();
  netip::Addr src = m.src_ip.Unmap();
  if (!src.IsValid()) return Ok();
  auto local = d->interfaces_->IsLocalIp(src);
  if (!local) return Fail(local.error());
  if (!*local && !src.IsLoopback()) return Ok();
  std::lock_guard lk(d->mu_);
  if (d->packet_ports_.count(m.src_port)) return Fail(Refusal(m));
  return Ok();
}

}  // namespace orvane::component::loopback

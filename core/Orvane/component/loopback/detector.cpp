/*
 * Records open direct connections and refuses inbound traffic whose source matches a record.
 * NewConn and NewPacketConn store a record and return a wrapper, and closing that wrapper calls
 * Forget; closing the inner connection directly would leave the record behind. CheckConn and
 * CheckPacketConn look up the source of inbound traffic. Streams match on address pairs under a
 * shard's lock, packets on the local port under mu_. Addresses are unmapped both when stored and
 * when looked up, so an IPv4-mapped source finds its plain IPv4 record.
 */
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
    // Just these six spellings disable the detector; a value such as "yes" leaves it on.
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }();
  return v;
}

// Takes its registration out of the detector at the first Close; Base is the stream or packet
// forwarding connection, Key what the registration is (Detector::Forget has one for each). The
// entry keeps the key itself, not a callback around it: one per open direct connection.
template <class Base, class Key>
class Entry final : public Base {
 public:
  // base: what else the forwarding layer takes (the stream layer: its buffer path).
  template <class C, class... BaseArgs>
  Entry(C c, std::weak_ptr<Detector> d, Key key, BaseArgs... base)
      : Base(std::move(c), base...), d_(std::move(d)), key_(key) {}
  Status Close() override {
    // The exchange lets one caller through even when two threads close at once. A second Forget
    // could remove an equal record that belongs to another open connection. If the detector is
    // already gone, there is no record to take out.
    if (!closed_.exchange(true)) {
      if (auto d = d_.lock()) d->Forget(key_);
    }
    return this->next_->Close();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  // Weak, so that an open connection does not keep the detector alive.
  std::weak_ptr<Detector> d_;
  Key key_;
  std::atomic<bool> closed_{false};
};

using ConnEntry = Entry<net::ForwardingConn, Detector::StreamKey>;
using PacketEntry = Entry<net::ForwardingPacketConn, uint16_t>;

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
    sh.conns.emplace(*local, remote);
  }
  return std::make_shared<ConnEntry>(std::move(c), d, StreamKey{*local, remote},
                                     net::BufferPath::kForward);
}

void Detector::Forget(const StreamKey& k) {
  auto& sh = ShardOf(k.local);
  std::lock_guard lk(sh.mu);
  for (auto [it, end] = sh.conns.equal_range(k.local); it != end; ++it) {
    // Several connections can share the local end, so the remote end picks the record. One erase
    // is enough: an equal record left over stands for another connection.
    if (it->second == k.remote) {
      sh.conns.erase(it);
      return;
    }
  }
}

void Detector::Forget(uint16_t port) {
  std::lock_guard lk(mu_);
  // Erasing by iterator removes a single element. Erasing by value would drop every equal port, so
  // with 5353 registered twice the first Close would also unregister the second connection.
  if (auto it = packet_ports_.find(port); it != packet_ports_.end()) packet_ports_.erase(it);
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
  return std::make_shared<PacketEntry>(std::move(c), d, port, net::BufferPath::kForward);
}

Status Detector::CheckConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m) {
  if (!d) return Ok();
  netip::Addr src = m.src_ip.Unmap();
  if (!src.IsValid()) return Ok();
  const auto key = netip::AddrPortFrom(src, m.src_port);
  auto& sh = d->ShardOf(key);
  // Held until the scan ends, because a concurrent Forget could erase the node an iterator points
  // to.
  std::lock_guard lk(sh.mu);
  auto [it, end] = sh.conns.equal_range(key);
  if (it == end) return Ok();
  // The inbound address the connection reached; without one, the local end decides alone.
  netip::Addr in = m.in_ip.Unmap();
  if (!in.IsValid() || m.in_port == 0) return Fail(Refusal(m));
  const auto reached = netip::AddrPortFrom(in, m.in_port);
  for (; it != end; ++it) {
    if (it->second == reached || it->second == netip::AddrPort{}) return Fail(Refusal(m));
  }
  return Ok();
}

Status Detector::CheckPacketConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m) {
  if (!d) return Ok();
  netip::Addr src = m.src_ip.Unmap();
  if (!src.IsValid()) return Ok();
  // Records hold only a port, so the source must first prove to be this machine; otherwise a
  // remote host using the same port number would be refused. A failed lookup is returned as it is,
  // so an error from here is not necessarily a loopback refusal.
  auto local = d->interfaces_->IsLocalIp(src);
  if (!local) return Fail(local.error());
  if (!*local && !src.IsLoopback()) return Ok();
  std::lock_guard lk(d->mu_);
  if (d->packet_ports_.count(m.src_port)) return Fail(Refusal(m));
  return Ok();
}

}  // namespace orvane::component::loopback

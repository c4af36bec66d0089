#include "listener/forward/forward.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gofmt/gofmt.h"
#include "common/net/packet/packet.h"
#include "constant/inbound_type.h"
#include "listener/stream/stream.h"
#include "common/runtime/runtime.h"

namespace orvane::listener::forward {

namespace inbound = adapter::inbound;
namespace {

Result<netip::SocksAddr> Target(const std::string& target) {
  auto t = netip::SocksAddr::Parse(target);
  if (t.Empty()) return Fail(gofmt::Sprintf("invalid target address %s", target));
  return t;
}

Additions WithProxy(const std::string& proxy, Additions additions) {
  if (!proxy.empty()) additions.insert(additions.begin(), inbound::WithSpecialProxy(proxy));
  return additions;
}

Task<Result<size_t>> SendTo(net::PacketConnPtr pc, netip::NetAddrPtr to, std::vector<uint8_t> b) {
  co_return co_await pc->WriteTo(b, *to);
}

Task<void> ServeConn(constant::TunnelPtr t, net::ConnPtr conn, constant::MetadataPtr m) {
  co_await t->HandleTCPConn(std::move(conn), std::move(m));
}

// One received datagram; replies go back unchanged from the forward's socket.
class Packet final : public constant::UDPPacket {
 public:
  Packet(const net::PacketConnPtr& pc, netip::NetAddrPtr raddr, buf::Buffer data)
      : pc_(pc),
        ex_(pc->GetExecutor()),
        laddr_(pc->LocalAddr()),
        raddr_(std::move(raddr)),
        data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_.Bytes(); }
  void Drop() override { data_.Release(); }
  netip::NetAddrPtr LocalAddr() const override { return raddr_; }
  netip::NetAddrPtr InAddr() const override { return laddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const netip::NetAddrPtr&) override {
    // The socket belongs to its own worker; the tunnel may answer from another one.
    auto pc = pc_.lock();
    if (!pc) co_return Fail(net::ErrClosed());
    co_return co_await runtime::AwaitOn(ex_, SendTo(std::move(pc), raddr_, std::vector<uint8_t>(b.begin(), b.end())));
  }

 private:
  // Packets do not keep the forward's socket alive: once the forward is gone, replies fail.
  std::weak_ptr<net::PacketConn> pc_;
  net::Executor ex_;
  netip::NetAddrPtr laddr_;
  netip::NetAddrPtr raddr_;
  buf::Buffer data_;
};

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(runtime::WorkerPool& workers,
                                                const std::string& address,
                                                const std::string& target, const std::string& proxy,
                                                const inbound::ListenConfig& lc,
                                                constant::TunnelPtr tunnel, Additions additions) {
  auto ex = workers.Next();
  auto sock = lc.ListenOn(ex, "tcp", address);
  if (!sock) return Fail(sock.error());
  auto t = Target(target);
  if (!t) {
    (void)(*sock)->Close();
    return Fail(t.error());
  }
  auto l = std::shared_ptr<Listener>(new Listener());
  l->workers_ = &workers;
  l->listener_ = *sock;
  l->ex_ = ex;
  l->addr_ = address;
  l->target_ = *t;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = WithProxy(proxy, std::move(additions));
  runtime::Spawn(
      ex, [self = l]() { return self->AcceptLoop(); }, "forward accept");
  return l;
}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  auto a = listener_->Addr();
  return a ? a->String() : std::string();
}

Status Listener::Close() {
  // A listener whose socket failed to open has nothing to close.
  if (closed_.exchange(true) || !listener_) return Ok();
  return stream::CloseOn(ex_, [&] { return listener_->Close(); });
}

Task<void> Listener::AcceptLoop() {
  std::weak_ptr<Listener> weak = weak_from_this();
  auto sock = listener_;
  for (;;) {
    auto self = weak.lock();
    if (!self || self->closed_.load()) co_return;
    auto target = self->workers_->Next();
    self.reset();
    auto c = co_await sock->Accept(target);
    self = weak.lock();
    if (!self || self->closed_.load()) {
      if (c) (void)(*c)->Close();
      co_return;
    }
    if (!c) continue;
    auto m = inbound::NewSocket(self->target_, **c, constant::Type::kTunnel, self->additions_);
    runtime::Spawn(target, ServeConn(self->tunnel_, *c, std::move(m)), "forward conn");
  }
}

Result<std::shared_ptr<PacketConn>> PacketConn::New(
    runtime::WorkerPool& workers, const std::string& address, const std::string& target,
    const std::string& proxy, const inbound::ListenConfig& lc, constant::TunnelPtr tunnel,
    Additions additions) {
  auto ex = workers.Next();
  auto pc = lc.ListenPacketOn(ex, "udp", address);
  if (!pc) return Fail(pc.error());
  auto t = Target(target);
  if (!t) {
    (void)(*pc)->Close();
    return Fail(t.error());
  }
  auto l = std::shared_ptr<PacketConn>(new PacketConn());
  l->pc_ = net::packet::NewEnhancePacketConn(*pc);
  l->addr_ = address;
  l->target_ = *t;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = WithProxy(proxy, std::move(additions));
  runtime::Spawn(
      ex, [self = l]() { return self->ReadLoop(); }, "forward udp read");
  return l;
}

PacketConn::~PacketConn() { (void)Close(); }

std::string PacketConn::Address() const {
  auto a = pc_->LocalAddr();
  return a ? a->String() : std::string();
}

Status PacketConn::Close() {
  // A listener whose socket failed to open has nothing to close.
  if (closed_.exchange(true) || !pc_) return Ok();
  return stream::CloseOn(pc_->GetExecutor(), [&] { return pc_->Close(); });
}

Task<void> PacketConn::ReadLoop() {
  std::weak_ptr<PacketConn> weak = weak_from_this();
  auto pc = pc_;
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    auto self = weak.lock();
    if (!self || self->closed_.load()) co_return;
    if (!d) continue;
    auto p = std::make_shared<Packet>(pc, d->addr, std::move(d->data));
    auto m = inbound::NewPacket(self->target_, *p, constant::Type::kTunnel, self->additions_);
    self->tunnel_->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace orvane::listener::forward

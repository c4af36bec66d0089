#include "listener/socks/socks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/packet/packet.h"
#include "common/sockopt/sockopt.h"
#include "constant/inbound_type.h"
#include "log/log.h"
#include "transport/socks4/socks4.h"
#include "common/runtime/runtime.h"
#include "transport/socks5/socks5.h"

namespace orvane::listener::socks {

namespace socks5 = transport::socks5;
namespace socks4 = transport::socks4;
namespace inbound = adapter::inbound;

std::shared_ptr<void> Associations::Add(const netip::Addr& ip, uint16_t port) {
  auto key = std::make_pair(ip.Unmap().WithZone(""), port);
  {
    std::lock_guard lk(mu_);
    ++live_[key];
  }
  return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), key](void*) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    if (auto it = self->live_.find(key); it != self->live_.end() && --it->second == 0) {
      self->live_.erase(it);
    }
  });
}

bool Associations::Allowed(const netip::AddrPort& sender) const {
  auto ip = sender.addr().Unmap().WithZone("");
  std::lock_guard lk(mu_);
  return live_.contains({ip, 0}) || live_.contains({ip, sender.port()});
}

net::ConnPtr Unbuffered(const std::shared_ptr<net::wrap::BufferedConn>& conn) {
  // With nothing read ahead the read buffer has no more use: the tunnel gets the connection
  // beneath (less memory per idle connection, and the relay may splice).
  if (conn->Buffered() == 0 && conn->Upstream()) return conn->Upstream();
  return conn;
}

Task<void> HandleSocks4(std::shared_ptr<net::wrap::BufferedConn> conn, constant::TunnelPtr tunnel,
                        auth::AuthStorePtr store, const Additions& additions) {
  auto req = co_await socks4::ServerHandshake(*conn, store->Authenticator());
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});  // the handshake is done: the listener's deadline is lifted
  auto target = netip::SocksAddr::Parse(req->target);
  if (target.Empty()) {
    (void)conn->Close();
    co_return;
  }
  Additions adds = additions;
  adds.push_back(inbound::WithInUser(req->user));
  auto m = inbound::NewSocket(target, *conn, constant::Type::kSocks4, adds);
  auto c = Unbuffered(conn);
  conn.reset();
  co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
}

namespace {

// An association's TCP connection: read (and dropped) until the client closes it.
Task<void> HoldUntilClosed(net::Conn& conn) {
  std::array<uint8_t, 512> sink;
  while (co_await conn.Read(sink)) {
  }
}

using Accepted = std::optional<std::pair<net::ConnPtr, constant::MetadataPtr>>;

// The SOCKS5 exchange up to the tunnel: the connection and its record, or nothing when the
// connection ended here (a failed handshake, or an association that ran until the client closed).
// Its own frame, so that a relayed connection does not keep the handshake's state while it lasts.
Task<Accepted> AcceptSocks5(std::shared_ptr<net::wrap::BufferedConn> conn, auth::AuthStorePtr store,
                            const Additions& additions, AssociationsPtr assoc) {
  // Datagrams of an association go to the UDP listener on the same address; the association is
  // in place before the client reads the reply (it may send at once), and this connection keeps
  // it alive until the client closes it.
  std::shared_ptr<void> held;
  auto associate = [&](const socks5::ServerRequest& r) {
    if (r.command != socks5::kCmdUDPAssociate || !assoc) return;
    auto ra = conn->RemoteAddr();
    auto ap = ra ? ra->GetAddrPort() : std::nullopt;
    if (!ap) return;
    uint16_t port = 0;
    if (auto want = r.target.UDPAddr();
        want && want->port() != 0 && want->addr().Unmap() == ap->addr().Unmap()) {
      port = want->port();
    }
    held = assoc->Add(ap->addr(), port);
  };
  auto req = co_await socks5::ServerHandshake(*conn, store->Authenticator(), nullptr, associate);
  if (!req) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  (void)conn->SetReadDeadline({});  // the handshake is done: the listener's deadline is lifted
  if (req->command == socks5::kCmdUDPAssociate) {
    co_await HoldUntilClosed(*conn);
    (void)conn->Close();
    co_return std::nullopt;
  }
  Additions adds = additions;
  adds.push_back(inbound::WithInUser(req->user));
  auto m = inbound::NewSocket(req->target, *conn, constant::Type::kSocks5, adds);
  co_return Accepted{std::in_place, Unbuffered(conn), std::move(m)};
}

}  // namespace

Task<void> HandleSocks5(std::shared_ptr<net::wrap::BufferedConn> conn, constant::TunnelPtr tunnel,
                        auth::AuthStorePtr store, const Additions& additions,
                        AssociationsPtr assoc) {
  auto accepted =
      co_await AcceptSocks5(std::move(conn), std::move(store), additions, std::move(assoc));
  if (!accepted) co_return;
  co_await tunnel->HandleTCPConn(std::move(accepted->first), std::move(accepted->second));
}

Result<stream::ListenerPtr> New(const Env& env, const inbound::ListenConfig& lc,
                                const AuthServer& cfg, constant::TunnelPtr tunnel,
                                Additions additions, AssociationsPtr assoc) {
  auto handler = [assoc](net::ConnPtr c, constant::TunnelPtr t, auth::AuthStorePtr store,
                         const Additions& adds) -> Task<void> {
    auto bc = net::wrap::BufferedConn::New(std::move(c));
    auto first = co_await bc->Peek(1);
    if (!first) {
      (void)bc->Close();
      co_return;
    }
    switch ((*first)[0]) {
      case 4:
        co_await HandleSocks4(std::move(bc), std::move(t), std::move(store), adds);
        break;
      case 5:
        co_await HandleSocks5(std::move(bc), std::move(t), std::move(store), adds, assoc);
        break;
      default:
        (void)bc->Close();
    }
  };
  return stream::Listener::New(env, lc, cfg, std::move(tunnel), std::move(additions),
                               kDefaultInName, std::move(handler));
}

namespace {

Task<Result<size_t>> SendTo(net::PacketConnPtr pc, netip::NetAddrPtr to, std::vector<uint8_t> b) {
  co_return co_await pc->WriteTo(b, *to);
}

// One received SOCKS5 datagram; replies go back from the listener's socket to the sender.
class Packet final : public constant::UDPPacket {
 public:
  Packet(const net::PacketConnPtr& pc, netip::NetAddrPtr raddr, buf::Buffer data, size_t offset)
      : pc_(pc),
        ex_(pc->GetExecutor()),
        laddr_(pc->LocalAddr()),
        raddr_(std::move(raddr)),
        data_(std::move(data)),
        offset_(offset) {}

  std::span<const uint8_t> Data() const override {
    if (data_.IsEmpty()) return {};
    return data_.Bytes().subspan(offset_);
  }
  void Drop() override { data_.Release(); }
  netip::NetAddrPtr LocalAddr() const override { return raddr_; }
  netip::NetAddrPtr InAddr() const override { return laddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b,
                                 const netip::NetAddrPtr& addr) override {
    auto enc = socks5::EncodeUDPPacket(netip::SocksAddr::FromNetAddr(addr), b);
    if (!enc) co_return Fail(enc.error());
    // The socket belongs to its own worker; the tunnel may answer from another one.
    auto pc = pc_.lock();
    if (!pc) co_return Fail(net::ErrClosed());
    co_return co_await runtime::AwaitOn(ex_, SendTo(std::move(pc), raddr_, std::move(*enc)));
  }

 private:
  // Packets do not keep the listener's socket alive: once the listener is gone, replies fail.
  std::weak_ptr<net::PacketConn> pc_;
  net::Executor ex_;
  netip::NetAddrPtr laddr_;
  netip::NetAddrPtr raddr_;
  buf::Buffer data_;
  size_t offset_;
};

}  // namespace

Result<std::shared_ptr<UDPListener>> UDPListener::New(const Env& env,
                                                      const inbound::ListenConfig& lc,
                                                      const AuthServer& cfg,
                                                      constant::TunnelPtr tunnel,
                                                      Additions additions, AssociationsPtr assoc) {
  if (additions.empty()) {
    additions = {inbound::WithInName(kDefaultInName), inbound::WithSpecialRules("")};
  }
  auto ex = env.workers->Next();
  auto pc = lc.ListenPacketOn(ex, "udp", cfg.listen);
  if (!pc) return Fail(pc.error());
  if (auto st = sockopt::UDPReuseaddr(**pc); !st) {
    log::Warnln("Failed to Reuse UDP Address: %s", st.error().Text());
  }
  auto l = std::shared_ptr<UDPListener>(new UDPListener());
  l->pc_ = net::packet::NewEnhancePacketConn(*pc);
  l->addr_ = cfg.listen;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = std::move(additions);
  l->assoc_ = std::move(assoc);
  runtime::Spawn(
      ex, [self = l]() { return self->ReadLoop(); }, "socks udp read");
  return l;
}

UDPListener::~UDPListener() { (void)Close(); }

std::string UDPListener::Address() const {
  auto a = pc_->LocalAddr();
  return a ? a->String() : std::string();
}

Status UDPListener::Close() {
  // A listener whose socket failed to open has nothing to close.
  if (closed_.exchange(true) || !pc_) return Ok();
  return stream::CloseOn(pc_->GetExecutor(), [&] { return pc_->Close(); });
}

Task<void> UDPListener::ReadLoop() {
  std::weak_ptr<UDPListener> weak = weak_from_this();
  auto pc = pc_;
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    auto self = weak.lock();
    if (!self || self->closed_.load()) co_return;
    if (!d) continue;
    auto sender = d->addr ? d->addr->GetAddrPort() : std::nullopt;
    if (self->assoc_ && (!sender || !self->assoc_->Allowed(*sender))) continue;
    auto dec = socks5::DecodeUDPPacket(d->data.Bytes());
    if (!dec) continue;
    const size_t offset = d->data.Len() - dec->payload.size();
    auto target = dec->addr;
    auto p = std::make_shared<Packet>(pc, d->addr, std::move(d->data), offset);
    auto m = inbound::NewPacket(target, *p, constant::Type::kSocks5, self->additions_);
    self->tunnel_->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace orvane::listener::socks

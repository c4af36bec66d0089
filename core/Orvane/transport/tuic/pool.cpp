#include "transport/tuic/pool.h"

#include "common/runtime/runtime.h"
#include "common/net/packet/packet.h"
#include "transport/quic/dial/dial_quic.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

namespace orvane::transport::tuic {

// PoolClient

PoolClient::PoolClient(PoolClientOptions o) : o_(std::move(o)) {
  o_.clock = clock::Require(o_.clock, "tuic pool");
}

PoolClient::~PoolClient() = default;

std::shared_ptr<ClientHandle> PoolClient::NewClientLocked(List& l, bool udp) {
  std::shared_ptr<ClientHandle> c;
  if (o_.v4) {
    c = v4::NewClient(*o_.v4, udp, o_.dial);
  } else {
    c = v5::NewClient(o_.v5 ? *o_.v5 : v5::ClientOption{}, udp, o_.dial);
  }
  c->SetLastVisited(o_.clock->Now());
  l.clients.push_front(c);
  return c;
}

std::shared_ptr<ClientHandle> PoolClient::GetClient(List& l, bool udp) {
  std::lock_guard lk(l.mu);
  std::shared_ptr<ClientHandle> best;
  for (auto it = l.clients.begin(); it != l.clients.end();) {
    if (!*it) {
      it = l.clients.erase(it);
      continue;
    }
    if (!best || (*it)->OpenStreams() < best->OpenStreams()) best = *it;
    ++it;
  }
  const auto now = o_.clock->Now();
  for (auto it = l.clients.begin(); it != l.clients.end();) {
    const auto& c = *it;
    if (c != best && c->OpenStreams() == 0 && now - c->LastVisited() > o_.idle) {
      c->Close();
      it = l.clients.erase(it);
      continue;
    }
    ++it;
  }
  if (!best) return NewClientLocked(l, udp);
  best->SetLastVisited(now);
  return best;
}

Task<Result<net::ConnPtr>> PoolClient::DialContext(const context::Context& ctx,
                                                   const constant::Metadata& m) {
  auto c = co_await GetClient(tcp_, false)->DialContext(ctx, m);
  if (!c && Is(c.error(), ErrTooManyOpenStreams())) {
    std::shared_ptr<ClientHandle> fresh;
    {
      std::lock_guard lk(tcp_.mu);
      fresh = NewClientLocked(tcp_, false);
    }
    c = co_await fresh->DialContext(ctx, m);
  }
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(std::make_shared<net::wrap::RefConn>(std::move(*c), shared_from_this()));
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(const context::Context& ctx,
                                                          const constant::Metadata& m) {
  auto c = co_await GetClient(udp_, true)->ListenPacket(ctx, m);
  if (!c && Is(c.error(), ErrTooManyOpenStreams())) {
    std::shared_ptr<ClientHandle> fresh;
    {
      std::lock_guard lk(udp_.mu);
      fresh = NewClientLocked(udp_, true);
    }
    c = co_await fresh->ListenPacket(ctx, m);
  }
  if (!c) co_return Fail(c.error());
  co_return net::packet::NewRefPacketConn(std::move(*c), shared_from_this());
}

void PoolClient::Close() {
  for (List* l : {&tcp_, &udp_}) {
    std::list<std::shared_ptr<ClientHandle>> cs;
    {
      std::lock_guard lk(l->mu);
      cs.swap(l->clients);
    }
    for (auto& c : cs) c->Close();
  }
}

std::vector<std::shared_ptr<ClientHandle>> PoolClient::Clients(bool udp) const {
  const List& l = udp ? udp_ : tcp_;
  std::lock_guard lk(l.mu);
  return {l.clients.begin(), l.clients.end()};
}

// Server

Server::Server(std::shared_ptr<const ServerOption> o, AcceptorPtr acceptor)
    : o_(std::move(o)), acceptor_(std::move(acceptor)) {
  clock::Require(o_->clock, "tuic server");
  if (!o_->tokens.empty()) {
    auto v4o = std::make_shared<v4::ServerOption>();
    v4o->handle_tcp = o_->handle_tcp;
    v4o->handle_udp = o_->handle_udp;
    v4o->tokens = o_->tokens;
    v4o->max_udp_relay_packet_size = o_->max_udp_relay_packet_size;
    v4o->clock = o_->clock;
    v4_ = v4o;
  }
  if (!o_->users.empty()) {
    auto v5o = std::make_shared<v5::ServerOption>();
    v5o->handle_tcp = o_->handle_tcp;
    v5o->handle_udp = o_->handle_udp;
    v5o->users = o_->users;
    v5o->max_udp_relay_packet_size = std::min(kV5MaxFragmentSize, o_->max_udp_relay_packet_size);
    v5o->clock = o_->clock;
    v5_ = v5o;
  }
}

Task<Status> Server::Serve() {
  for (;;) {
    auto c = co_await acceptor_->Accept();
    if (!c) co_return Fail(c.error());
    quic::dial::SetCongestionController(**c, o_->congestion_controller, o_->cwnd, o_->bbr_profile);
    Handle(std::move(*c));
  }
}

void Server::Close() { (void)acceptor_->Close(); }

void Server::Handle(quic::ConnectionPtr conn) {
  const auto id = utils::NewUUIDV4();
  ServerHandlerPtr h4 = v4_ ? v4::NewServerHandler(v4_, conn, id) : nullptr;
  ServerHandlerPtr h5 = v5_ ? v5::NewServerHandler(v5_, conn, id) : nullptr;
  auto ex = conn->GetExecutor();
  auto self = shared_from_this();
  runtime::Spawn(ex, UniLoop(conn, h4, h5), "tuic server uni");
  runtime::Spawn(ex, BidiLoop(conn, h4, h5), "tuic server bidi");
  runtime::Spawn(ex, DatagramLoop(conn, h4, h5), "tuic server datagrams");
  auto clk = o_->clock;
  auto timeout = o_->authentication_timeout;
  runtime::Spawn(ex, [conn, h4, h5, clk, timeout]() -> Task<void> {
    if (!co_await conn->HandshakeComplete()) co_return;
    (void)co_await clk->SleepUntil(clk->Now() + timeout);
    const bool ok4 = h4 && h4->AuthOk();
    const bool ok5 = h5 && h5->AuthOk();
    if (ok4 || ok5) {
      // Relays of the version that did not authenticate end instead of waiting for ever.
      if (h4 && !ok4) h4->Refuse();
      if (h5 && !ok5) h5->Refuse();
      co_return;
    }
    if (h4) h4->HandleTimeout();
    if (h5) h5->HandleTimeout();
    if (!h4 && !h5) {
      (void)conn->CloseWithError(kErrorCodeAuthenticationTimeout, "AuthenticationTimeout");
    }
  }, "tuic server auth timer");
}

namespace {

ServerHandlerPtr Pick(uint8_t b, const ServerHandlerPtr& h4, const ServerHandlerPtr& h5) {
  if (b == v4::kVersion) return h4;
  if (b == v5::kVersion) return h5;
  return nullptr;
}

}  // namespace

Task<void> Server::UniLoop(quic::ConnectionPtr conn, ServerHandlerPtr h4, ServerHandlerPtr h5) {
  for (;;) {
    auto s = co_await conn->AcceptUniStream();
    if (!s) break;
    runtime::Spawn(conn->GetExecutor(), [s = *s, h4, h5]() -> Task<void> {
      auto b = co_await ReadAll(*s, 65535 + 512);
      if (b && !b->empty()) {
        if (auto h = Pick((*b)[0], h4, h5)) (void)co_await h->HandleUniStream(std::move(*b));
      }
      s->CancelRead(0);
    }, "tuic server uni stream");
  }
}

Task<void> Server::BidiLoop(quic::ConnectionPtr conn, ServerHandlerPtr h4, ServerHandlerPtr h5) {
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) break;
    auto sc = std::make_shared<StreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr(), o_->clock);
    runtime::Spawn(conn->GetExecutor(), [sc, h4, h5]() -> Task<void> {
      auto bc = std::make_shared<net::wrap::BufferedConn>(sc);
      auto p = co_await bc->Peek(1);
      if (!p) {
        (void)bc->Close();
        co_return;
      }
      auto h = Pick((*p)[0], h4, h5);
      if (!h) {
        (void)bc->Close();
        co_return;
      }
      auto st = co_await h->HandleStream(bc);
      if (!st) (void)bc->Close();
    }, "tuic server stream");
  }
}

Task<void> Server::DatagramLoop(quic::ConnectionPtr conn, ServerHandlerPtr h4,
                                ServerHandlerPtr h5) {
  // One worker takes the datagrams in order from a bounded queue; a full queue drops. A datagram
  // of a version not yet authenticated waits in a task of its own (at most kPacketQueueSize of
  // them a connection, more are dropped), so that it holds up none of the datagrams after it.
  auto q = std::make_shared<async::Channel<Bytes>>(kPacketQueueSize);
  auto waiting = std::make_shared<std::atomic<size_t>>(0);
  runtime::Spawn(conn->GetExecutor(), [q, h4, h5, waiting]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto d = co_await q->Receive();
      if (!d) break;
      auto h = Pick((*d)[0], h4, h5);
      if (!h) continue;
      if (h->AuthOk()) {
        (void)co_await h->HandleMessage(std::move(*d));
        continue;
      }
      if (waiting->load() >= kPacketQueueSize) continue;
      waiting->fetch_add(1);
      runtime::Spawn(ex, [h, d = std::move(*d), waiting]() mutable -> Task<void> {
        (void)co_await h->HandleMessage(std::move(d));
        waiting->fetch_sub(1);
      }, "tuic server datagram before authentication");
    }
  }, "tuic server datagram worker");
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) break;
    if (d->empty()) continue;
    (void)q->TrySend(std::move(*d));
  }
  q->Close();
}

namespace {

class ListenerAcceptor final : public Acceptor {
 public:
  explicit ListenerAcceptor(std::shared_ptr<quic::endpoint::Listener> l) : l_(std::move(l)) {}
  Task<Result<quic::ConnectionPtr>> Accept() override { return l_->Accept(); }
  Status Close() override { return l_->Close(); }

 private:
  std::shared_ptr<quic::endpoint::Listener> l_;
};

}  // namespace

Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const ServerOption> o,
                                          net::PacketConnPtr pc) {
  if (!o->quic_options) return Fail("tuic: server without QUIC options");
  auto l = quic::endpoint::Listen(std::move(pc), o->quic_options);
  if (!l) return Fail("tuic: QUIC listener failed");
  return std::make_shared<Server>(std::move(o), std::make_shared<ListenerAcceptor>(std::move(l)));
}

}  // namespace orvane::transport::tuic

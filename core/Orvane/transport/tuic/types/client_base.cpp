#include "transport/tuic/types/client_base.h"

#include "common/net/packet/packet.h"
#include "common/runtime/runtime.h"
#include "log/log.h"

namespace orvane::transport::tuic {

ClientBase::ClientBase(ClientBaseOptions o, DialFunc dial) : o_(std::move(o)), dial_(std::move(dial)) {
  o_.clock = clock::Require(o_.clock, "tuic client");
}

Task<Result<quic::ConnectionPtr>> ClientBase::GetQuicConn(const context::Context& ctx) {
  auto guard = co_await dial_mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  {
    std::lock_guard lk(mu_);
    if (conn_.conn) co_return conn_.conn;
  }
  auto d = co_await dial_(ctx);
  if (!d) co_return Fail(d.error());
  auto self = shared_from_this();
  auto conn = d->conn;
  auto ex = conn->GetExecutor();
  runtime::Spawn(ex, SendAuthentication(conn), "tuic authenticate");
  if (o_.udp && o_.mode == UdpRelayMode::kQuic) runtime::Spawn(ex, UniStreamLoop(conn), "tuic uni");
  if (RunsDatagramLoop()) {
    runtime::Spawn(ex, DatagramLoop(conn, d->socket), "tuic datagrams");
  } else if (d->socket) {
    // The socket still has to close with the connection: a loop that only waits for its end.
    runtime::Spawn(ex, [conn, sock = d->socket]() -> Task<void> {
      for (;;) {
        auto s = co_await conn->AcceptStream();
        if (!s) break;
        (void)(*s)->Close();
      }
      (void)sock->Close();
    }, "tuic socket");
  }
  {
    std::lock_guard lk(mu_);
    conn_ = *d;
  }
  open_streams_.store(0);
  co_return conn;
}

Task<void> ClientBase::SendAuthentication(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  Error err;
  auto cmd = AuthCommand(*conn);
  if (!cmd) {
    err = cmd.error();
    log::Warnln("[TUIC] authentication not sent: %s", err.Text());
  } else {
    auto s = co_await SendOnUniStream(*conn, *cmd);
    if (!s) err = s.error();
  }
  DeferConn(conn, err);
}

void ClientBase::Route(std::span<const uint8_t> b) {
  auto id = PacketAssocId(b);
  if (!id) return;
  std::shared_ptr<PacketQueue> q;
  {
    std::lock_guard lk(mu_);
    auto it = inputs_.find(*id);
    if (it == inputs_.end()) return;
    q = it->second;
  }
  // A full queue drops the packet, as the network would.
  (void)q->TrySend(Bytes(b.begin(), b.end()));
}

Task<void> ClientBase::DatagramLoop(quic::ConnectionPtr conn, net::PacketConnPtr socket) {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) {
      DeferConn(conn, d.error());
      break;
    }
    if (o_.udp && o_.mode == UdpRelayMode::kNative) Route(*d);
  }
  if (socket) (void)socket->Close();
}

Task<void> ClientBase::UniStreamLoop(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn->AcceptUniStream();
    if (!s) {
      DeferConn(conn, s.error());
      break;
    }
    runtime::Spawn(conn->GetExecutor(), [self, conn, s = *s]() -> Task<void> {
      auto b = co_await ReadAll(*s, 65535 + 512);
      if (b) self->Route(*b);
      self->DeferConn(conn, b ? Error() : b.error());
      s->CancelRead(0);
    }, "tuic uni packet");
  }
}

void ClientBase::DeferConn(const quic::ConnectionPtr& conn, const Error& err) {
  if (err && IsNetworkError(err)) ForceClose(conn, err);
}

void ClientBase::ForceClose(const quic::ConnectionPtr& given, const Error& err) {
  quic::ConnectionPtr conn = given;
  std::map<uint32_t, std::shared_ptr<PacketQueue>> inputs;
  {
    std::lock_guard lk(mu_);
    if (!conn) conn = conn_.conn;
    if (conn && conn == conn_.conn) conn_ = {};
    inputs.swap(inputs_);
  }
  if (conn) (void)conn->CloseWithError(kErrorCodeForceClose, err ? err.Text() : "");
  for (auto& [id, q] : inputs) q->Close();
}

bool ClientBase::Admit() {
  if (open_streams_.fetch_add(1) + 1 < o_.max_open_streams) return true;
  open_streams_.fetch_sub(1);
  return false;
}

void ClientBase::Release(const quic::ConnectionPtr& conn) {
  auto self = shared_from_this();
  auto timer = std::shared_ptr<clock::Timer>(o_.clock->NewTimer(conn->GetExecutor()));
  timer->AsyncWait(o_.clock->Now() + o_.release_delay, [self, conn, timer](boost::system::error_code) {
    if (self->open_streams_.fetch_sub(1) - 1 == 0 && self->closed_.load()) {
      self->ForceClose(conn, ErrClientClosed());
    }
  });
}

Task<Result<net::ConnPtr>> ClientBase::DialContext(const context::Context& ctx,
                                                   const constant::Metadata& m) {
  auto conn = co_await GetQuicConn(ctx);
  if (!conn) co_return Fail(conn.error());
  if (!Admit()) co_return Fail(ErrTooManyOpenStreams());
  auto addr = Address::FromMetadata(m, false);
  if (!addr) {
    open_streams_.fetch_sub(1);
    co_return Fail(addr.error());
  }
  Bytes cmd;
  WriteConnect(cmd, *addr);
  auto s = (*conn)->TryOpenStream();
  if (!s) {
    open_streams_.fetch_sub(1);
    DeferConn(*conn, s.error());
    co_return Fail(s.error());
  }
  auto self = shared_from_this();
  auto c = *conn;
  auto sc = std::make_shared<StreamConn>(*s, c->LocalAddr(), c->RemoteAddr(), o_.clock,
                                         [self, c] { self->Release(c); });
  auto w = co_await sc->Write(cmd);
  if (!w) {
    (void)sc->Close();
    DeferConn(c, w.error());
    co_return Fail(w.error());
  }
  co_return co_await AfterConnect(std::move(sc));
}

Task<Result<net::PacketConnPtr>> ClientBase::ListenPacket(const context::Context& ctx) {
  auto conn = co_await GetQuicConn(ctx);
  if (!conn) co_return Fail(conn.error());
  if (!Admit()) co_return Fail(ErrTooManyOpenStreams());
  auto q = std::make_shared<PacketQueue>(kPacketQueueSize);
  uint32_t id = 0;
  {
    std::lock_guard lk(mu_);
    do {
      id = DrawAssocId();
    } while (!inputs_.emplace(id, q).second);
  }
  auto self = shared_from_this();
  auto c = *conn;
  auto release = [self, c, id] {
    {
      std::lock_guard lk(self->mu_);
      self->inputs_.erase(id);
    }
    self->Release(c);
  };
  std::weak_ptr<ClientBase> weak = self;
  AssociationOptions po;
  po.assoc_id = id;
  po.conn = c;
  po.input = std::move(q);
  po.mode = o_.mode;
  po.max_packet_size = o_.max_udp_relay_packet_size;
  po.defer_conn = [weak](const quic::ConnectionPtr& conn, const Error& e) {
    if (auto client = weak.lock()) client->DeferConn(conn, e);
  };
  po.close_defer = std::move(release);
  po.clock = o_.clock;
  co_return NewAssociation(std::move(po));
}

void ClientBase::Close() {
  closed_.store(true);
  if (open_streams_.load() != 0) return;
  ForceClose(nullptr, ErrClientClosed());
}

// ClientHandle

ClientHandle::ClientHandle(std::shared_ptr<ClientBase> impl, std::string kind)
    : impl_(std::move(impl)), kind_(std::move(kind)) {
  log::Debugln("New %s Client at %p", kind_, static_cast<const void*>(this));
}

ClientHandle::~ClientHandle() {
  log::Debugln("Close %s Client at %p", kind_, static_cast<const void*>(this));
  impl_->ForceClose(nullptr, ErrClientClosed());
}

Task<Result<net::ConnPtr>> ClientHandle::DialContext(const context::Context& ctx,
                                                     const constant::Metadata& m) {
  auto c = co_await impl_->DialContext(ctx, m);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(std::make_shared<net::wrap::RefConn>(std::move(*c), shared_from_this()));
}

Task<Result<net::PacketConnPtr>> ClientHandle::ListenPacket(const context::Context& ctx,
                                                            const constant::Metadata&) {
  auto c = co_await impl_->ListenPacket(ctx);
  if (!c) co_return Fail(c.error());
  co_return net::packet::NewRefPacketConn(std::move(*c), shared_from_this());
}

}  // namespace orvane::transport::tuic

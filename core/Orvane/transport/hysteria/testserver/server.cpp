#include "transport/hysteria/testserver/server.h"

#include <boost/asio/post.hpp>

#include "common/async/async.h"
#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/netip/netaddr.h"
#include "common/runtime/runtime.h"
#include "transport/hysteria/congestion/brutal.h"

namespace orvane::transport::hysteria::testserver {

namespace {

using net::Task;

Task<void> Pipe(net::ConnPtr from, net::ConnPtr to, std::atomic<uint64_t>* count) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    if (count) count->fetch_add(*n);
    if (auto w = co_await WriteAll(*to, std::span(buf).first(*n)); !w) break;
  }
  (void)to->Close();
  (void)from->Close();
}

}  // namespace

struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  std::shared_ptr<Server> server;
  quic::ConnectionPtr conn;
  std::mutex mu;
  std::map<uint32_t, net::PacketConnPtr> sessions;
  uint32_t next_session = 1;
  std::atomic<uint16_t> next_msg_id{1};
  Defragger defrag;

  Task<void> Run() {
    auto control = co_await conn->AcceptStream();
    if (!control) co_return;
    auto hello = co_await ReadClientHello(**control);
    if (!hello) {
      (void)conn->CloseWithError(1, "protocol error");
      co_return;
    }
    {
      std::lock_guard lk(server->mu_);
      server->last_hello_ = *hello;
    }
    const auto& cfg = *server->cfg_;
    ServerHello answer;
    answer.ok = hello->auth == cfg.auth && hello->version == kProtocolVersion;
    answer.send_bps = cfg.send_bps ? std::min(cfg.send_bps, hello->recv_bps) : hello->recv_bps;
    answer.recv_bps = cfg.recv_bps ? std::min(cfg.recv_bps, hello->send_bps) : hello->send_bps;
    answer.message = answer.ok ? "welcome" : "wrong password";
    auto out = EncodeServerHello(answer);
    auto w = co_await WriteAll(**control, *out);
    if (!w) co_return;
    if (!answer.ok) {
      // A refused client closes the connection.
      (void)co_await conn->AcceptStream();
      Ended();
      co_return;
    }
    if (answer.send_bps > 0) {
      conn->SetCongestionControl(std::make_unique<congestion::BrutalSender>(answer.send_bps));
    }
    auto self = shared_from_this();
    runtime::Spawn(conn->GetExecutor(), Datagrams(self), "hysteria test server datagrams");
    for (;;) {
      auto s = co_await conn->AcceptStream();
      if (!s) break;
      runtime::Spawn(conn->GetExecutor(), Stream(self, *s), "hysteria test server stream");
    }
    {
      std::lock_guard lk(mu);
      for (auto& [id, pc] : sessions) (void)pc->Close();
      sessions.clear();
    }
    Ended();
  }

  void Ended() {
    std::lock_guard lk(server->mu_);
    server->last_close_ = conn->Closed();
  }

  static Task<void> Stream(std::shared_ptr<Conn> self, quic::StreamPtr s) {
    auto req = co_await ReadClientRequest(*s);
    if (!req) {
      (void)s->Close();
      co_return;
    }
    if (req->udp) {
      co_await Udp(self, s);
      co_return;
    }
    const auto& cfg = *self->server->cfg_;
    ServerResponse resp;
    net::ConnPtr target;
    if (cfg.refused_hosts.count(req->host)) {
      resp.message = "blocked";
    } else if (cfg.handle_tcp) {
      resp.ok = true;
    } else if (auto ip = netip::ParseAddr(req->host); !ip) {
      resp.message = "not an address: " + req->host;
    } else {
      auto ctx = context::WithClock(context::Background(), cfg.clock);
      auto c = co_await net::DialTCP(ctx, netip::AddrPortFrom(*ip, req->port));
      if (c) {
        target = *c;
        resp.ok = true;
      } else {
        resp.message = c.error().Text();
      }
    }
    auto out = EncodeServerResponse(resp);
    auto w = co_await WriteAll(*s, *out);
    if (!w || !resp.ok) {
      (void)s->Close();
      if (target) (void)target->Close();
      co_return;
    }
    if (!target) {
      cfg.handle_tcp(s, req->host, req->port);
      co_return;
    }
    runtime::Spawn(s->GetExecutor(), Pipe(target, s, nullptr), "hysteria test server down");
    co_await Pipe(s, target, &self->server->tcp_in_);
  }

  static Task<void> Udp(std::shared_ptr<Conn> self, quic::StreamPtr s) {
    const auto& cfg = *self->server->cfg_;
    auto pc = net::UDPConn::Listen(s->GetExecutor(),
                                   netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), cfg.clock);
    ServerResponse resp;
    uint32_t id = 0;
    if (pc) {
      std::lock_guard lk(self->mu);
      id = self->next_session++;
      self->sessions[id] = *pc;
      resp.ok = true;
      resp.udp_session_id = id;
    } else {
      resp.message = pc.error().Text();
    }
    auto out = EncodeServerResponse(resp);
    if (auto w = co_await WriteAll(*s, *out); !w || !resp.ok) {
      (void)s->Close();
      co_return;
    }
    net::PacketConnPtr sock = *pc;
    runtime::Spawn(s->GetExecutor(), Replies(self, sock, id), "hysteria test server udp");
    // The session lives as long as its stream.
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
    }
    {
      std::lock_guard lk(self->mu);
      self->sessions.erase(id);
    }
    (void)sock->Close();
    (void)s->Close();
  }

  static Task<void> Replies(std::shared_ptr<Conn> self, net::PacketConnPtr sock, uint32_t id) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto r = co_await sock->ReadFrom(buf);
      if (!r) break;
      auto ap = r->addr ? r->addr->GetAddrPort() : std::nullopt;
      if (!ap) continue;
      UDPMessage m;
      m.session_id = id;
      m.host = ap->addr().Unmap().String();
      m.port = ap->port();
      m.data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n));
      const size_t room = self->conn->State().max_datagram_payload;
      // Each fragmented message has a number of its own: the receiver drops fragments of a
      // number it has just completed as duplicates.
      if (room > 0 && m.Size() > room) {
        uint16_t next = self->next_msg_id.fetch_add(1);
        if (next == 0) next = self->next_msg_id.fetch_add(1);
        m.msg_id = next;
      }
      auto frags = FragUDPMessage(m, room > 0 ? room : m.Size());
      if (!frags) continue;
      for (const auto& f : *frags) (void)self->conn->SendDatagram(f.Pack());
    }
  }

  static Task<void> Datagrams(std::shared_ptr<Conn> self) {
    for (;;) {
      auto d = co_await self->conn->ReceiveDatagram();
      if (!d) break;
      auto m = UnpackUDPMessage(*d);
      if (!m) continue;
      auto whole = self->defrag.Feed(std::move(*m));
      if (!whole) continue;
      net::PacketConnPtr sock;
      {
        std::lock_guard lk(self->mu);
        auto it = self->sessions.find(whole->session_id);
        if (it != self->sessions.end()) sock = it->second;
      }
      auto ip = netip::ParseAddr(whole->host);
      if (!sock || !ip) continue;
      auto to = netip::UDPAddrFrom(netip::AddrPortFrom(*ip, whole->port));
      (void)co_await sock->WriteTo(whole->data, *to);
    }
  }
};

Task<Status> Server::Serve() {
  std::shared_ptr<quic::endpoint::Listener> l;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosed());
    listener_ = quic::endpoint::Listen(pc_, cfg_->quic_options);
    l = listener_;
  }
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return Fail(c.error());
    connections_.fetch_add(1);
    auto h = std::make_shared<Conn>();
    h->server = shared_from_this();
    h->conn = *c;
    {
      std::lock_guard lk(mu_);
      live_.push_back(*c);
    }
    runtime::Spawn((*c)->GetExecutor(), [h]() -> Task<void> { co_await h->Run(); },
                   "hysteria test server connection");
  }
}

void Server::DropConnections() {
  std::vector<std::weak_ptr<quic::Connection>> live;
  {
    std::lock_guard lk(mu_);
    live.swap(live_);
  }
  for (auto& w : live) {
    if (auto c = w.lock()) (void)c->CloseWithError(0, "dropped");
  }
}

void Server::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (listener_) (void)listener_->Close();
}

std::optional<quic::CloseReason> Server::LastClose() const {
  std::lock_guard lk(mu_);
  return last_close_;
}

std::optional<ClientHello> Server::LastHello() const {
  std::lock_guard lk(mu_);
  return last_hello_;
}

}  // namespace orvane::transport::hysteria::testserver

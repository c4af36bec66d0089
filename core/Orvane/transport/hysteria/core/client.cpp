#include "transport/hysteria/core/client.h"

#include <boost/asio/post.hpp>

#include <openssl/rand.h>

#include <cstring>

#include "common/netip/netaddr.h"
#include "common/runtime/runtime.h"
#include "transport/hysteria2/executor.h"
#include "transport/hysteria2/hop.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::hysteria {

using hysteria2::RunOn;

const Error& ErrClosed() {
  static const Error e = Error::New("closed");
  return e;
}

Task<Result<net::PacketConnPtr>> QuicPacketConn(const TransportConfig& cfg,
                                                const netip::AddrPort& raddr, SocketOpener open) {
  const std::string& p = cfg.protocol;
  if (p == "faketcp") co_return Fail("faketcp is not supported on this platform");
  if (p == "wechat-video") {
    auto pc = co_await open();
    if (!pc) co_return pc;
    co_return NewObfsWeChatUDPConn(std::move(*pc), cfg.obfs);
  }
  if (!p.empty() && p != "udp") co_return Fail(Errorf("unsupported protocol: %s", p));
  auto obfs = cfg.obfs;
  auto wrap = [obfs](net::PacketConnPtr pc) {
    return obfs ? NewObfsUDPConn(std::move(pc), obfs) : pc;
  };
  if (cfg.server_ports.empty()) {
    auto pc = co_await open();
    if (!pc) co_return pc;
    co_return wrap(std::move(*pc));
  }
  auto ports = ParsePorts(cfg.server_ports);
  if (!ports) co_return Fail(ports.error());
  if (cfg.hop_interval.count() <= 0) co_return Fail("hysteria: the hop interval must be positive");
  auto first = co_await open();
  if (!first) co_return first;
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  hysteria2::HopConfig h;
  h.server = raddr.addr();
  h.ports = std::move(*ports);
  h.first_index = static_cast<size_t>(r % h.ports.size());
  h.peer = raddr;
  h.min_interval = h.max_interval = cfg.hop_interval;
  h.clock = cfg.clock;
  h.open = [open, wrap]() -> Task<Result<net::PacketConnPtr>> {
    auto pc = co_await open();
    if (!pc) co_return pc;
    co_return wrap(std::move(*pc));
  };
  auto hop = hysteria2::NewHopPacketConn(std::move(h), wrap(std::move(*first)));
  if (!hop) co_return Fail(hop.error());
  co_return *hop;
}

struct Client::State {
  quic::ConnectionPtr conn;
  net::PacketConnPtr pc;
  quic::StreamPtr control;  // open, unused, for the connection's life
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<async::Channel<UDPMessage>>> sessions;
  Defragger defrag;  // the receive task's only
};

namespace {

// How long the socket outlives a close, so that the CONNECTION_CLOSE can still leave.
constexpr std::chrono::milliseconds kCloseGrace{100};

void Shut(const Client::StatePtr& st, uint64_t code, std::string_view reason,
          const clock::ClockPtr& clock) {
  (void)st->conn->CloseWithError(code, reason);
  if (!st->pc) return;
  if (!clock) {
    (void)st->pc->Close();
    return;
  }
  // The close frame goes out from the connection's executor; the socket must outlive it.
  runtime::Spawn(
      st->conn->GetExecutor(),
      [sock = st->pc, c = clock]() -> Task<void> {
        (void)co_await c->SleepUntil(c->Now() + kCloseGrace);
        (void)sock->Close();
      },
      "hysteria close");
}

// One proxied TCP connection.
class TCPConn final : public net::Conn {
 public:
  TCPConn(quic::StreamPtr s, bool established, net::NetAddrPtr local, net::NetAddrPtr remote)
      : s_(std::move(s)), established_(established), local_(std::move(local)),
        remote_(std::move(remote)) {}

  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    return RunOn<Result<size_t>>(s_->GetExecutor(), DoRead(b));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return RunOn<Result<size_t>>(s_->GetExecutor(), s_->Write(b));
  }
  Status Close() override { return s_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return local_; }
  net::NetAddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  Task<Result<size_t>> DoRead(std::span<uint8_t> b) {
    if (!established_) {
      auto r = co_await ReadServerResponse(*s_);
      if (!r) {
        (void)s_->Close();
        co_return Fail(r.error());
      }
      if (!r->ok) {
        (void)s_->Close();
        co_return Fail(Errorf("connection rejected: %s", r->message));
      }
      established_ = true;
    }
    co_return co_await s_->Read(b);
  }

  quic::StreamPtr s_;
  bool established_;
  net::NetAddrPtr local_, remote_;
};

net::NetAddrPtr SenderAddr(const UDPMessage& m) {
  if (auto ip = netip::ParseAddr(m.host)) return netip::UDPAddrFrom(netip::AddrPortFrom(*ip, m.port));
  return netip::HostNetAddr(m.host, m.port);
}

uint16_t RandomMsgID() {
  uint16_t id = 0;
  while (id == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id;
}

// Sends m in one datagram, or in fragments when it is larger than one can carry. On the
// connection's executor.
Status SendMessage(quic::Connection& c, UDPMessage m) {
  const size_t room = c.State().max_datagram_payload;
  if (room == 0 || m.Size() <= room) {
    auto s = c.SendDatagram(m.Pack());
    if (s || !Is(s.error(), quic::ErrDatagramTooLarge())) return s;
  }
  m.msg_id = RandomMsgID();
  auto frags = FragUDPMessage(m, c.State().max_datagram_payload);
  if (!frags) return Fail(frags.error());
  for (const auto& f : *frags) {
    if (auto s = c.SendDatagram(f.Pack()); !s) return s;
  }
  return Ok();
}

}  // namespace

// One UDP session: messages for its number come through its queue, filled by the connection's
// receive task.
struct Client::Session final : public net::PacketConn,
                               public std::enable_shared_from_this<Client::Session> {
  Session(StatePtr st, quic::StreamPtr stream, uint32_t id,
          std::shared_ptr<async::Channel<UDPMessage>> q)
      : st_(std::move(st)), stream_(std::move(stream)), id_(id), q_(std::move(q)) {}

  net::Executor GetExecutor() const override { return st_->conn->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto m = co_await q_->Receive();
    if (!m) co_return Fail(ErrClosed());
    const size_t n = std::min(b.size(), m->data.size());
    std::memcpy(b.data(), m->data.data(), n);
    co_return net::ReadFromResult{n, SenderAddr(*m)};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    if (closed_.load()) co_return Fail(ErrClosed());
    UDPMessage m;
    m.session_id = id_;
    if (auto ap = addr.GetAddrPort()) {
      m.host = ap->addr().Unmap().String();
      m.port = ap->port();
    } else {
      auto hp = SplitHostPort(addr.String());
      if (!hp) co_return Fail(hp.error());
      m.host = hp->host;
      m.port = hp->port;
    }
    m.data.assign(b.begin(), b.end());
    if (m.host.size() > kMaxText || m.data.size() > kMaxText) {
      co_return Fail("hysteria: UDP message too large");
    }
    // Datagrams go out on the connection's executor; a send or fragment error is the caller's.
    auto st = st_;
    auto sent = co_await hysteria2::RunOn<Status>(
        st->conn->GetExecutor(), [](StatePtr st, UDPMessage m) -> Task<Status> {
          co_return SendMessage(*st->conn, std::move(m));
        }(st, std::move(m)));
    if (!sent) co_return Fail(sent.error());
    co_return b.size();
  }
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    {
      // The table the session was entered in, even when a reconnect made a new one since.
      std::lock_guard lk(st_->mu);
      auto it = st_->sessions.find(id_);
      if (it != st_->sessions.end() && it->second == q_) st_->sessions.erase(it);
    }
    q_->Close();
    return stream_->Close();
  }
  net::NetAddrPtr LocalAddr() const override { return st_->conn->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

  // The server ends a session by closing its stream.
  static Task<void> Hold(std::shared_ptr<Session> self) {
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await self->stream_->Read(buf);
      if (!n) break;
    }
    (void)self->Close();
  }

  StatePtr st_;
  quic::StreamPtr stream_;
  uint32_t id_;
  std::shared_ptr<async::Channel<UDPMessage>> q_;
  std::atomic<bool> closed_{false};
};

Client::~Client() { (void)Close(); }

std::optional<ServerHello> Client::LastHello() const {
  std::lock_guard lk(mu_);
  return last_hello_;
}

uint64_t Client::Connects() const {
  std::lock_guard lk(mu_);
  return connects_;
}

Status Client::Close() {
  StatePtr st;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    st = std::move(state_);
  }
  if (st) Shut(st, 0, "", cfg_.clock);
  return Ok();
}

namespace {

struct Greeted {
  ServerHello hello;
  quic::StreamPtr control;
};

// On the connection's executor: the control stream, the hello exchange and, once accepted, the
// controller for the rate the server receives at.
Task<Result<Greeted>> Greet(quic::ConnectionPtr conn, const context::Context& ctx,
                            std::chrono::nanoseconds timeout, Bytes hello,
                            CongestionFactory congestion) {
  auto [cctx, cancel] = context::WithTimeout(ctx, timeout);
  auto s = co_await context::Run(cctx, conn->OpenStream());
  cancel();
  if (!s) co_return Fail(s.error());
  if (auto w = co_await WriteAll(**s, hello); !w) co_return Fail(w.error());
  // No deadline: a silent server holds this until the connection's idle timeout.
  auto h = co_await ReadServerHello(**s);
  if (!h) co_return Fail(h.error());
  if (h->ok && congestion) conn->SetCongestionControl(congestion(h->recv_bps));
  co_return Greeted{std::move(*h), std::move(*s)};
}

Task<Result<quic::StreamPtr>> TryOpen(quic::ConnectionPtr conn) { co_return conn->TryOpenStream(); }

}  // namespace

Task<Result<Client::StatePtr>> Client::Connect(const context::Context& ctx) {
  auto hello = EncodeClientHello(cfg_.send_bps, cfg_.recv_bps, cfg_.auth);
  if (!hello) co_return Fail(hello.error());
  auto d = co_await cfg_.dial(ctx);
  if (!d) co_return Fail(d.error());
  auto st = std::make_shared<State>();
  st->conn = d->conn;
  st->pc = d->pc;
  auto g = co_await RunOn<Result<Greeted>>(
      st->conn->GetExecutor(),
      Greet(st->conn, ctx, cfg_.control_stream_timeout, std::move(*hello), cfg_.congestion));
  if (!g) {
    Shut(st, 1, "protocol error", cfg_.clock);
    co_return Fail(g.error());
  }
  {
    std::lock_guard lk(mu_);
    last_hello_ = g->hello;
  }
  if (!g->hello.ok) {
    Shut(st, 2, "auth error", cfg_.clock);
    co_return Fail(Errorf("auth error: %s", g->hello.message));
  }
  st->control = std::move(g->control);
  runtime::Spawn(st->conn->GetExecutor(), ReceiveLoop(st), "hysteria receive");
  co_return st;
}

Task<void> Client::ReceiveLoop(StatePtr st) {
  for (;;) {
    auto d = co_await st->conn->ReceiveDatagram();
    if (!d) break;
    auto m = UnpackUDPMessage(*d);
    if (!m) continue;
    auto whole = st->defrag.Feed(std::move(*m));
    if (!whole) continue;
    std::shared_ptr<async::Channel<UDPMessage>> q;
    {
      std::lock_guard lk(st->mu);
      auto it = st->sessions.find(whole->session_id);
      if (it != st->sessions.end()) q = it->second;
    }
    // A full queue drops the message.
    if (q) (void)q->TrySend(std::move(*whole));
  }
}

Task<Result<std::pair<Client::StatePtr, quic::StreamPtr>>> Client::OpenStream(
    const context::Context& ctx) {
  auto guard = co_await context::Run(ctx, reconnect_.Lock());
  if (!guard) co_return Fail(guard.error());
  StatePtr st;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ErrClosed());
    st = state_;
  }
  for (int attempt = 0;; ++attempt) {
    if (!st || attempt > 0) {
      auto c = co_await Connect(ctx);
      if (!c) co_return Fail(c.error());
      std::lock_guard lk(mu_);
      if (closed_) {
        Shut(*c, 0, "", cfg_.clock);
        co_return Fail(ErrClosed());
      }
      state_ = st = *c;
      ++connects_;
    }
    auto s = co_await RunOn<Result<quic::StreamPtr>>(st->conn->GetExecutor(), TryOpen(st->conn));
    if (s) co_return std::make_pair(st, std::move(*s));
    // The stream limit is reached: the connection stays in use.
    if (Is(s.error(), quic::ErrTooManyStreams())) co_return Fail(s.error());
    // Otherwise the connection is taken for dead; one new one is tried.
    if (attempt > 0) co_return Fail(s.error());
  }
}

namespace {

Task<Result<ServerResponse>> Request(quic::StreamPtr s, Bytes req, bool wait) {
  if (auto w = co_await WriteAll(*s, req); !w) co_return Fail(w.error());
  if (!wait) co_return ServerResponse{true, 0, {}};
  auto r = co_await ReadServerResponse(*s);
  if (!r) co_return Fail(r.error());
  co_return *r;
}

}  // namespace

namespace {

// A dial that outlives its caller's scope: it runs in a task of its own, the caller waits for it
// within its scope, and a result that comes after the caller gave up is closed.
template <class T>
struct Handoff {
  std::mutex mu;
  bool abandoned = false;
  std::optional<Result<T>> result;
  std::shared_ptr<async::Channel<int>> done = std::make_shared<async::Channel<int>>(1);
};

template <class T>
Task<void> Finish(std::shared_ptr<Handoff<T>> h, Task<Result<T>> task) {
  Result<T> r = co_await std::move(task);
  {
    std::lock_guard lk(h->mu);
    if (h->abandoned) {
      if (r && *r) (void)(*r)->Close();
      co_return;
    }
    h->result = std::move(r);
  }
  (void)h->done->TrySend(1);
}

Task<Result<int>> Wait(std::shared_ptr<async::Channel<int>> ch) {
  auto r = co_await ch->Receive();
  if (!r) co_return Fail(r.error());
  co_return *r;
}

template <class T>
Task<Result<T>> WithinScope(const context::Context& ctx, Task<Result<T>> task) {
  auto h = std::make_shared<Handoff<T>>();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Spawn(ex, Finish<T>(h, std::move(task)), "hysteria dial");
  auto w = co_await context::Run(ctx, Wait(h->done));
  std::lock_guard lk(h->mu);
  if (h->result) {
    Result<T> r = std::move(*h->result);
    co_return r;
  }
  h->abandoned = true;
  co_return Fail(w ? Error::New("hysteria: dial abandoned") : w.error());
}

}  // namespace

Task<Result<net::ConnPtr>> Client::DialTCP(const context::Context& ctx, const std::string& host,
                                           uint16_t port) {
  return WithinScope<net::ConnPtr>(ctx, DoDialTCP(shared_from_this(), ctx, host, port));
}

Task<Result<net::PacketConnPtr>> Client::DialUDP(const context::Context& ctx) {
  return WithinScope<net::PacketConnPtr>(ctx, DoDialUDP(shared_from_this(), ctx));
}

Task<Result<net::ConnPtr>> Client::DoDialTCP(std::shared_ptr<Client> self, context::Context ctx,
                                             std::string host, uint16_t port) {
  co_return co_await self->DialTCPHere(ctx, host, port);
}

Task<Result<net::PacketConnPtr>> Client::DoDialUDP(std::shared_ptr<Client> self,
                                                   context::Context ctx) {
  co_return co_await self->DialUDPHere(ctx);
}

Task<Result<net::ConnPtr>> Client::DialTCPHere(const context::Context& ctx, const std::string& host,
                                               uint16_t port) {
  auto req = EncodeClientRequest(false, host, port);
  if (!req) co_return Fail(req.error());
  auto o = co_await OpenStream(ctx);
  if (!o) co_return Fail(o.error());
  auto [st, s] = std::move(*o);
  auto r = co_await RunOn<Result<ServerResponse>>(s->GetExecutor(),
                                                  Request(s, std::move(*req), !cfg_.fast_open));
  if (!r) {
    (void)s->Close();
    co_return Fail(r.error());
  }
  if (!r->ok) {
    (void)s->Close();
    co_return Fail(Errorf("connection rejected: %s", r->message));
  }
  co_return net::ConnPtr(std::make_shared<TCPConn>(s, !cfg_.fast_open, st->conn->LocalAddr(),
                                                   st->conn->RemoteAddr()));
}

Task<Result<net::PacketConnPtr>> Client::DialUDPHere(const context::Context& ctx) {
  auto req = EncodeClientRequest(true, "", 0);
  if (!req) co_return Fail(req.error());
  auto o = co_await OpenStream(ctx);
  if (!o) co_return Fail(o.error());
  auto [st, s] = std::move(*o);
  auto r = co_await RunOn<Result<ServerResponse>>(s->GetExecutor(), Request(s, std::move(*req), true));
  if (!r) {
    (void)s->Close();
    co_return Fail(r.error());
  }
  if (!r->ok) {
    (void)s->Close();
    co_return Fail(Errorf("connection rejected: %s", r->message));
  }
  auto q = std::make_shared<async::Channel<UDPMessage>>(1024);
  {
    std::lock_guard lk(st->mu);
    if (auto it = st->sessions.find(r->udp_session_id); it != st->sessions.end()) it->second->Close();
    st->sessions[r->udp_session_id] = q;
  }
  auto session = std::make_shared<Session>(st, s, r->udp_session_id, q);
  runtime::Spawn(s->GetExecutor(), Session::Hold(session), "hysteria udp hold");
  co_return net::PacketConnPtr(session);
}

}  // namespace orvane::transport::hysteria

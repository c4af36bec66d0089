#include "transport/hysteria2/client.h"

#include <boost/asio/post.hpp>

#include <openssl/rand.h>

#include <cstring>

#include "common/gofmt/gofmt.h"
#include "common/netip/hostport.h"
#include "common/netip/netaddr.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/hysteria2/executor.h"
#include "transport/quic/congestion/brutal/brutal_sender.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::hysteria2 {

namespace {

// How a connection ends when the server has no state of it left (it restarted): nothing sent on
// it after that was served.
bool ResetByServer(const quic::Connection& c) {
  auto r = c.Closed();
  return r && !r->application && r->reason == "stateless reset";
}

// What a stream keeps of what it sent before the server's answer, beyond its first write, to send
// it again on a new connection.
constexpr size_t kMaxReplay = 64 << 10;

// One proxied TCP stream of the client side. Its sending side ends on its own (the stream's FIN
// after the request), so the answer still comes in after the client's half-close.
//
// Until the server's answer begins, what was sent is kept (the first write whole, later ones up to
// kMaxReplay). When the connection turns out to be one the server no longer knows (a stateless
// reset: the server restarted), the stream is opened once more on a new connection and all of it
// is sent again, so that the request is not lost to the restart.
class TCPConn final : public net::Conn, public net::wrap::WriteCloser {
 public:
  // A stream on a new connection, in place of the one the server lost.
  using Reopen = std::function<Task<Result<quic::StreamPtr>>()>;

  TCPConn(quic::StreamPtr s, quic::ConnectionPtr conn, std::string address, Reopen reopen)
      : s_(std::move(s)),
        conn_(std::move(conn)),
        request_(EncodeTCPRequest(address)),
        reopen_(std::move(reopen)) {}

  net::Executor GetExecutor() const override { return Cur()->GetExecutor(); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return RunOn<Result<size_t>>(GetExecutor(), DoWrite(b));
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    return RunOn<Result<size_t>>(GetExecutor(), DoRead(b));
  }
  Task<Status> CloseWrite() override { return RunOn<Status>(GetExecutor(), DoCloseWrite()); }
  Status Close() override {
    std::lock_guard lk(smu_);
    closed_ = true;
    return s_->Close();
  }
  net::NetAddrPtr LocalAddr() const override { return Cur()->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return Cur()->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override {
    std::lock_guard lk(smu_);
    read_deadline_ = t;
    return s_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    std::lock_guard lk(smu_);
    write_deadline_ = t;
    return s_->SetWriteDeadline(t);
  }

 private:
  quic::StreamPtr Cur() const {
    std::lock_guard lk(smu_);
    return s_;
  }

  Task<Status> DoCloseWrite() {
    // The request goes first, even when nothing was written.
    if (!sent_) {
      sent_ = true;
      auto w = co_await Send(std::move(request_));
      if (!w) co_return Fail(w.error());
    }
    closed_write_ = true;
    for (;;) {
      auto s = Cur();
      if (s == fin_on_) co_return Ok();  // a replay ended it already
      auto c = co_await s->CloseWrite();
      if (c) {
        fin_on_ = s;
        co_return c;
      }
      if (!co_await Recover(s)) co_return c;
    }
  }
  Task<Result<size_t>> DoWrite(std::span<const uint8_t> b) {
    if (!sent_) {
      sent_ = true;
      Bytes all = std::move(request_);
      all.insert(all.end(), b.begin(), b.end());
      auto w = co_await Send(std::move(all));
      if (!w) co_return Fail(w.error());
      co_return b.size();
    }
    if (!replayable_ || replay_.size() + b.size() > kMaxReplay + first_) {
      StopReplay();
      co_return co_await Cur()->Write(b);
    }
    auto w = co_await Send(Bytes(b.begin(), b.end()));
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  Task<Result<size_t>> DoRead(std::span<uint8_t> b) {
    if (!sent_) {
      sent_ = true;
      auto w = co_await Send(std::move(request_));
      if (!w) co_return Fail(w.error());
    }
    if (!answered_) {
      Bytes buf;
      std::vector<uint8_t> chunk(4096);
      for (;;) {
        TCPResponse resp;
        auto st = ParseTCPResponse(buf, &resp);
        if (st == ParseState::kMalformed) {
          (void)Close();
          co_return Fail("hysteria2: malformed TCP response");
        }
        if (st == ParseState::kComplete) {
          if (!resp.ok) {
            (void)Close();
            co_return Fail("connection rejected: " + resp.message);
          }
          left_.assign(buf.begin() + static_cast<ptrdiff_t>(resp.consumed), buf.end());
          break;
        }
        auto s = Cur();
        auto n = co_await s->Read(chunk);
        if (!n) {
          // Nothing of the answer came yet: a connection the server lost is replaced.
          if (buf.empty() && co_await Recover(s)) continue;
          co_return Fail(n.error());
        }
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
      }
      answered_ = true;
      StopReplay();
    }
    if (pos_ < left_.size()) {
      const size_t k = std::min(b.size(), left_.size() - pos_);
      std::memcpy(b.data(), left_.data() + pos_, k);
      pos_ += k;
      if (pos_ == left_.size()) Bytes().swap(left_);
      co_return k;
    }
    co_return co_await Cur()->Read(b);
  }
  static Task<Status> WriteAll(quic::Stream& s, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      auto n = co_await s.Write(b.subspan(done));
      if (!n) co_return Fail(n.error());
      done += *n;
    }
    co_return Ok();
  }
  void StopReplay() {
    replayable_ = false;
    reopen_ = nullptr;
    Bytes().swap(replay_);
  }
  // Writes b (sent before the answer), kept for a replay first; on a stream whose connection the
  // server lost, the replay on the new stream carries it.
  Task<Status> Send(Bytes b) {
    if (!replayable_) co_return co_await WriteAll(*Cur(), b);
    if (replay_.empty()) first_ = b.size();
    replay_.insert(replay_.end(), b.begin(), b.end());
    for (;;) {
      auto s = Cur();
      auto w = co_await WriteAll(*s, b);
      if (w) co_return w;
      if (!co_await Recover(s)) co_return w;
      if (replayable_) co_return Ok();
    }
  }
  // After an operation on `failed` failed: true when the current stream is (or meanwhile became)
  // one on a new connection that carries everything sent so far, so that the caller goes on
  // with it; false when the failure stands.
  Task<bool> Recover(quic::StreamPtr failed) {
    auto g = co_await mu_.Lock();
    if (!g) co_return false;
    if (Cur() != failed) co_return true;
    if (!replayable_ || !reopen_ || !ResetByServer(*conn_)) co_return false;
    // Once: a new connection that fails as well is the caller's error.
    Reopen reopen = std::exchange(reopen_, nullptr);
    auto s = co_await reopen();
    if (!s) co_return false;
    {
      std::lock_guard lk(smu_);
      if (closed_) {
        (void)(*s)->Close();
        co_return false;
      }
      if (read_deadline_ != net::TimePoint{}) (void)(*s)->SetReadDeadline(read_deadline_);
      if (write_deadline_ != net::TimePoint{}) (void)(*s)->SetWriteDeadline(write_deadline_);
      s_ = *s;
    }
    if (!co_await WriteAll(**s, replay_)) co_return false;
    if (closed_write_) {
      if (!co_await (*s)->CloseWrite()) co_return false;
      fin_on_ = *s;
    }
    co_return true;
  }

  mutable std::mutex smu_;  // s_, closed_ and the deadlines: Close may come from any thread
  quic::StreamPtr s_;
  bool closed_ = false;
  net::TimePoint read_deadline_{}, write_deadline_{};
  quic::ConnectionPtr conn_;  // the connection s_ was first opened on
  Bytes request_;
  bool sent_ = false, answered_ = false, closed_write_ = false;
  quic::StreamPtr fin_on_;  // the stream whose sending side was ended
  Bytes left_;
  size_t pos_ = 0;
  // The replay: what was sent (the first write is first_ bytes of it), while it may be needed.
  Reopen reopen_;
  bool replayable_ = true;
  Bytes replay_;
  size_t first_ = 0;
  async::Mutex mu_;  // one replacement at a time
};

net::NetAddrPtr AddressOf(const std::string& text) {
  auto hp = netip::SplitHostPort(text);
  if (!hp) return nullptr;
  uint16_t port = 0;
  try {
    const int p = std::stoi(hp->port);
    if (p < 0 || p > 65535) return nullptr;
    port = static_cast<uint16_t>(p);
  } catch (...) {
    return nullptr;
  }
  if (auto ip = netip::ParseAddr(hp->host)) return netip::UDPAddrFrom(netip::AddrPortFrom(*ip, port));
  return netip::HostNetAddr(hp->host, port);
}

}  // namespace

// One UDP session of the client: messages for its id come through a queue filled by the
// connection's receive task.
class UDPSession final : public net::PacketConn {
 public:
  UDPSession(std::shared_ptr<Client::State> st, uint32_t id, size_t mtu)
      : st_(std::move(st)), id_(id), mtu_(mtu), q_(std::make_shared<async::Channel<UDPMessage>>(1024)) {}

  net::Executor GetExecutor() const override { return st_->conn->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto m = co_await q_->Receive();
    if (!m) co_return Fail(net::ErrClosed());
    const size_t n = std::min(b.size(), m->data.size());
    std::memcpy(b.data(), m->data.data(), n);
    co_return net::ReadFromResult{n, AddressOf(m->address)};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    if (closed_.load()) co_return Fail(net::ErrClosed());
    UDPMessage m;
    m.session_id = id_;
    if (auto ap = addr.GetAddrPort()) {
      m.address = ap->String();
    } else {
      m.address = addr.String();
    }
    m.data.assign(b.begin(), b.end());
    uint16_t pid = 0;
    while (pid == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&pid), sizeof pid);
    // What fits one datagram is known on the connection's executor: the message is cut there.
    // A message that cannot be cut even at the configured size is refused here; what fits one
    // datagram now is known on the connection's executor, where it is cut and sent.
    if (auto check = FragUDPMessage(m, mtu_, pid); !check) co_return Fail(check.error());
    const size_t n = b.size();
    boost::asio::post(st_->conn->GetExecutor(), [st = st_, m = std::move(m), pid, mtu = mtu_] {
      size_t limit = mtu;
      const size_t room = st->conn->State().max_datagram_payload;
      if (room > 0) limit = std::min(limit, room);
      auto frags = FragUDPMessage(m, limit, pid);
      if (!frags) return;
      for (const auto& f : *frags) {
        if (!st->conn->SendDatagram(f.Pack())) return;
      }
    });
    co_return n;
  }
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    {
      std::lock_guard lk(st_->mu);
      st_->sessions.erase(id_);
    }
    q_->Close();
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return st_->conn->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  // From the receive task.
  void Deliver(UDPMessage m) {
    if (auto whole = defrag_.Feed(std::move(m))) (void)q_->TrySend(std::move(*whole));
  }
  void Shut() { q_->Close(); }

 private:
  std::shared_ptr<Client::State> st_;
  uint32_t id_;
  size_t mtu_;
  std::shared_ptr<async::Channel<UDPMessage>> q_;
  Defragger defrag_;
  std::atomic<bool> closed_{false};
};

bool Client::Dead(const StatePtr& st) {
  std::lock_guard lk(st->mu);
  return st->dead;
}

Client::~Client() { Close("client closed"); }

std::optional<AuthInfo> Client::LastAuth() const {
  std::lock_guard lk(mu_);
  return last_auth_;
}

void Client::Kill(const StatePtr& st, std::string_view reason) {
  std::map<uint32_t, std::shared_ptr<UDPSession>> sessions;
  {
    std::lock_guard lk(st->mu);
    if (st->dead) return;
    st->dead = true;
    sessions.swap(st->sessions);
  }
  for (auto& [id, s] : sessions) s->Shut();
  (void)st->conn->CloseWithError(0, reason);
  if (st->pc) (void)st->pc->Close();
}

void Client::Drop(const StatePtr& st) {
  std::lock_guard lk(mu_);
  if (state_ == st) state_.reset();
}

void Client::Close(std::string_view cause) {
  StatePtr st;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    st = std::move(state_);
  }
  if (st) Kill(st, cause);
}

const Error& ErrClientClosed() {
  static const Error e = Error::New("hysteria2: client closed");
  return e;
}

Task<Result<int>> Client::Wait(std::shared_ptr<async::Channel<int>> ch) {
  auto r = co_await ch->Receive();
  if (!r) co_return Fail(r.error());
  co_return *r;
}

Task<void> Client::Establish(std::shared_ptr<Client> self, std::shared_ptr<Attempt> a,
                             context::Context ctx) {
  auto st = co_await self->Connect(ctx);
  std::vector<std::shared_ptr<async::Channel<int>>> waiters;
  {
    std::lock_guard lk(self->mu_);
    // A connection that arrives after Close is dropped at once.
    if (st && self->closed_) {
      Kill(*st, "proxy removed");
      st = Fail(ErrClientClosed());
    }
    if (st) {
      self->state_ = *st;
      self->last_auth_ = (*st)->auth;
    }
    if (self->attempt_ == a) self->attempt_.reset();
  }
  {
    std::lock_guard lk(a->mu);
    a->result = std::move(st);
    waiters.swap(a->waiters);
  }
  for (auto& w : waiters) (void)w->TrySend(1);
}

Task<Result<Client::StatePtr>> Client::Get(const context::Context& ctx) {
  std::shared_ptr<Attempt> a;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ErrClientClosed());
    if (state_ && !Dead(state_)) co_return state_;
    if (state_) {
      auto old = std::move(state_);
      Kill(old, "connection lost");
    }
    if (!attempt_) {
      attempt_ = std::make_shared<Attempt>();
      start = true;
    }
    a = attempt_;
  }
  auto ch = std::make_shared<async::Channel<int>>(1);
  {
    std::lock_guard lk(a->mu);
    if (a->result) co_return *a->result;
    a->waiters.push_back(ch);
  }
  if (start) {
    // The attempt runs in a task of its own on this executor (where the connection will live):
    // a dial whose scope ends first returns, the others still get the connection.
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::Spawn(ex, Establish(shared_from_this(), a, ctx), "hysteria2 connect");
  }
  auto w = co_await context::Run(ctx, Wait(ch));
  if (!w) co_return Fail(w.error());
  std::lock_guard lk(a->mu);
  co_return *a->result;
}

Task<Result<Client::StatePtr>> Client::Connect(const context::Context& ctx) {
  auto d = co_await cfg_.dial(ctx);
  if (!d) co_return Fail(d.error());
  auto st = std::make_shared<State>();
  st->conn = d->conn;
  st->pc = d->pc;
  st->h3 = http3::Connection::Client(st->conn);
  http3::Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = std::string(kAuthHost);
  req.path = std::string(kAuthPath);
  req.headers = {{std::string(kHeaderAuth), cfg_.auth},
                 {std::string(kHeaderCCRX), std::to_string(cfg_.recv_bps)},
                 {std::string(kHeaderPadding), RandomPaddingText(256, 2048)}};
  auto ex = co_await st->h3->RoundTrip(req);
  if (!ex) {
    Kill(st, "protocol error");
    co_return Fail(Errorf("hysteria2: authentication request failed: %w", ex.error()));
  }
  (void)ex->stream->Close();
  if (ex->response.status != kStatusAuthOK) {
    Kill(st, "auth error");
    co_return Fail(gofmt::Sprintf("authentication error, HTTP status code: %d",
                                  ex->response.status));
  }
  for (const auto& f : ex->response.headers) {
    if (f.name == kHeaderUDP) st->auth.udp = f.value == "true";
    if (f.name == kHeaderCCRX) st->auth.server_rx = ParseCCRX(f.value);
  }
  if (st->auth.server_rx.automatic || cfg_.send_bps == 0) {
    if (cfg_.bbr) cfg_.bbr(*st->conn);
  } else {
    uint64_t bps = cfg_.send_bps;
    if (st->auth.server_rx.bps > 0) bps = std::min(bps, st->auth.server_rx.bps);
    st->auth.brutal = true;
    st->auth.brutal_bps = bps;
    st->conn->SetCongestionControl(
        std::make_unique<quic::congestion::brutal::BrutalSender>(bps));
  }
  runtime::Spawn(st->conn->GetExecutor(), ReceiveLoop(st), "hysteria2 datagrams");
  co_return st;
}

Task<void> Client::ReceiveLoop(StatePtr st) {
  for (;;) {
    auto d = co_await st->conn->ReceiveDatagram();
    if (!d) break;
    auto m = UnpackUDPMessage(*d);
    if (!m) continue;
    std::shared_ptr<UDPSession> s;
    {
      std::lock_guard lk(st->mu);
      auto it = st->sessions.find(m->session_id);
      if (it != st->sessions.end()) s = it->second;
    }
    if (s) s->Deliver(std::move(*m));
  }
  Kill(st, "connection lost");
}

Task<Result<net::ConnPtr>> Client::DialTCP(const context::Context& ctx, const std::string& address) {
  for (int attempt = 0;; ++attempt) {
    auto st = co_await Get(ctx);
    if (!st) co_return Fail(st.error());
    auto conn = (*st)->conn;
    auto s = co_await RunOn<Result<quic::StreamPtr>>(conn->GetExecutor(), conn->OpenStream());
    if (!s) {
      // The connection died under us: connect once more.
      if (attempt == 0 && Dead(*st)) {
        Drop(*st);
        continue;
      }
      co_return Fail(s.error());
    }
    // Should the server turn out to have lost this connection before it answers, the stream
    // goes again over a new one.
    std::weak_ptr<Client> weak = weak_from_this();
    StatePtr used = *st;
    TCPConn::Reopen reopen = [weak, used]() -> Task<Result<quic::StreamPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(ErrClientClosed());
      Kill(used, "connection lost");
      self->Drop(used);
      auto fresh = co_await self->Get(context::Background());
      if (!fresh) co_return Fail(fresh.error());
      auto c = (*fresh)->conn;
      co_return co_await RunOn<Result<quic::StreamPtr>>(c->GetExecutor(), c->OpenStream());
    };
    co_return net::ConnPtr(
        std::make_shared<TCPConn>(std::move(*s), conn, address, std::move(reopen)));
  }
}

Task<Result<net::PacketConnPtr>> Client::ListenUDP(const context::Context& ctx) {
  auto st = co_await Get(ctx);
  if (!st) co_return Fail(st.error());
  if (!(*st)->auth.udp) co_return Fail("UDP disabled by server");
  const uint32_t id = next_session_.fetch_add(1);
  auto s = std::make_shared<UDPSession>(*st, id, cfg_.udp_mtu);
  {
    std::lock_guard lk((*st)->mu);
    if ((*st)->dead) co_return Fail(net::ErrClosed());
    (*st)->sessions[id] = s;
  }
  co_return net::PacketConnPtr(s);
}

}  // namespace orvane::transport::hysteria2

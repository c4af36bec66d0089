#include "transport/hysteria2/server.h"

#include <cstring>

#include "common/async/async.h"
#include "common/context/context.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"

#include <boost/asio/post.hpp>
#include "transport/quic/congestion/brutal/brutal_sender.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::hysteria2 {

namespace {

// A stream with bytes already read from it put back in front. Its sending side ends alone, so
// that a relay whose origin ended first still carries the client's upload to the origin.
class PrefixStream final : public quic::Stream, public net::wrap::WriteCloser {
 public:
  PrefixStream(quic::StreamPtr s, Bytes prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}

  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pos_ < prefix_.size()) {
      const size_t k = std::min(b.size(), prefix_.size() - pos_);
      std::memcpy(b.data(), prefix_.data() + pos_, k);
      pos_ += k;
      if (pos_ == prefix_.size()) Bytes().swap(prefix_), pos_ = 0;
      co_return k;
    }
    co_return co_await s_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return s_->Write(b); }
  Status Close() override { return s_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return s_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }
  quic::StreamId ID() const override { return s_->ID(); }
  Task<Status> CloseWrite() override { return s_->CloseWrite(); }
  void CancelWrite(quic::ApplicationErrorCode c) override { s_->CancelWrite(c); }
  void CancelRead(quic::ApplicationErrorCode c) override { s_->CancelRead(c); }
  std::optional<quic::ApplicationErrorCode> ResetCode() const override { return s_->ResetCode(); }
  std::optional<quic::ApplicationErrorCode> StopCode() const override { return s_->StopCode(); }
  Task<void> WaitSendEnded() override { return s_->WaitSendEnded(); }

 private:
  quic::StreamPtr s_;
  Bytes prefix_;
  size_t pos_ = 0;
};

// The connection as the HTTP/3 layer sees it: the client's bidirectional streams come from a
// queue that holds only those that are not proxy requests.
class HijackedConnection final : public quic::Connection {
 public:
  explicit HijackedConnection(quic::ConnectionPtr c)
      : c_(std::move(c)), streams_(std::make_shared<async::Channel<quic::StreamPtr>>(256)) {}

  void Push(quic::StreamPtr s) {
    if (!streams_->TrySend(s)) s->CancelRead(0x0101), s->CancelWrite(0x0101);
  }
  void Finish() { streams_->Close(); }

  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<quic::StreamPtr>> OpenStream() override { return c_->OpenStream(); }
  Result<quic::StreamPtr> TryOpenStream() override { return c_->TryOpenStream(); }
  Task<Result<quic::SendStreamPtr>> OpenUniStream() override { return c_->OpenUniStream(); }
  Task<Result<quic::StreamPtr>> AcceptStream() override {
    auto s = co_await streams_->Receive();
    if (!s) co_return Fail(quic::ErrConnectionLost());
    co_return *s;
  }
  Task<Result<quic::ReceiveStreamPtr>> AcceptUniStream() override { return c_->AcceptUniStream(); }
  Status SendDatagram(std::span<const uint8_t> p) override { return c_->SendDatagram(p); }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override { return c_->ReceiveDatagram(); }
  Task<Status> HandshakeComplete() override { return c_->HandshakeComplete(); }
  Status CloseWithError(quic::ApplicationErrorCode code, std::string_view reason) override {
    return c_->CloseWithError(code, reason);
  }
  std::optional<quic::CloseReason> Closed() const override { return c_->Closed(); }
  quic::ConnectionState State() const override { return c_->State(); }
  quic::ConnectionStats Stats() const override { return c_->Stats(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetCongestionControl(quic::congestion::CongestionControlPtr cc) override {
    c_->SetCongestionControl(std::move(cc));
  }
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::span<const uint8_t> label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) const override {
    return c_->ExportKeyingMaterial(label, context, length);
  }

 private:
  quic::ConnectionPtr c_;
  std::shared_ptr<async::Channel<quic::StreamPtr>> streams_;
};

class Replier final : public UDPReplier {
 public:
  Replier(quic::ConnectionPtr c, uint32_t session, size_t mtu, clock::ClockPtr clock)
      : c_(std::move(c)), session_(session), mtu_(mtu), clock_(std::move(clock)) {
    Touch();
  }
  void Touch() { last_.store(clock_->Now().time_since_epoch().count()); }
  bool IdleSince(clock::TimePoint t) const { return last_.load() < t.time_since_epoch().count(); }
  void End() { ended_.store(true); }
  Status Reply(std::span<const uint8_t> b, const std::string& from) override {
    if (ended_.load()) return Fail("hysteria2: udp session ended");
    Touch();
    UDPMessage m;
    m.session_id = session_;
    m.address = from;
    m.data.assign(b.begin(), b.end());
    const auto pid = static_cast<uint16_t>(next_.fetch_add(1) | 1);
    // Replies come from the tunnel's workers: they are cut and sent on the connection's
    // executor. A reply that cannot be cut is dropped there, as the network would.
    boost::asio::post(c_->GetExecutor(), [c = c_, m = std::move(m), pid, mtu = mtu_] {
      size_t limit = mtu;
      const size_t room = c->State().max_datagram_payload;
      if (room > 0) limit = std::min(limit, room);
      auto frags = FragUDPMessage(m, limit, pid);
      if (!frags) return;
      for (const auto& f : *frags) {
        if (!c->SendDatagram(f.Pack())) return;
      }
    });
    return Ok();
  }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }

 private:
  quic::ConnectionPtr c_;
  uint32_t session_;
  size_t mtu_;
  clock::ClockPtr clock_;
  std::atomic<uint32_t> next_{1};
  std::atomic<int64_t> last_{0};
  std::atomic<bool> ended_{false};
};

// Everything of one client connection.
class ConnHandler : public std::enable_shared_from_this<ConnHandler> {
 public:
  ConnHandler(std::shared_ptr<const ServerConfig> cfg, quic::ConnectionPtr c)
      : cfg_(std::move(cfg)), c_(std::move(c)), hijacked_(std::make_shared<HijackedConnection>(c_)) {
    (void)clock::Require(cfg_->clock, "hysteria2 server");
  }

  void Start() {
    auto self = shared_from_this();
    h3_ = http3::Connection::Server(hijacked_);
    runtime::Spawn(c_->GetExecutor(), [self]() -> Task<void> { co_await self->AcceptStreams(); },
                   "hysteria2 streams");
    runtime::Spawn(c_->GetExecutor(), [self]() -> Task<void> { co_await self->ServeRequests(); },
                   "hysteria2 requests");
  }

 private:
  Task<void> AcceptStreams() {
    auto self = shared_from_this();
    for (;;) {
      auto s = co_await c_->AcceptStream();
      if (!s) break;
      runtime::Spawn(c_->GetExecutor(), [self, s = *s]() -> Task<void> { co_await self->Sort(s); },
                     "hysteria2 stream");
    }
    hijacked_->Finish();
  }

  // Reads the stream's first varint: a proxy request is served here, anything else goes to
  // HTTP/3 with the bytes read put back.
  Task<void> Sort(quic::StreamPtr s) {
    Bytes head;
    std::vector<uint8_t> chunk(2048);
    size_t want = 1;
    while (head.size() < want) {
      auto n = co_await s->Read(chunk);
      if (!n) {
        if (!head.empty()) hijacked_->Push(std::make_shared<PrefixStream>(s, std::move(head)));
        else hijacked_->Push(s);
        co_return;
      }
      head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
      want = size_t{1} << (head[0] >> 6);
    }
    quic::wire::Reader r(head);
    if (r.Varint().value_or(0) != kFrameTypeTCPRequest) {
      hijacked_->Push(std::make_shared<PrefixStream>(s, std::move(head)));
      co_return;
    }
    if (user_.empty()) {
      // Not authenticated: nothing is relayed and nothing is told.
      s->CancelRead(0x0101);
      s->CancelWrite(0x0101);
      co_return;
    }
    TCPRequest req;
    for (;;) {
      auto st = ParseTCPRequest(head, true, &req);
      if (st == ParseState::kMalformed) {
        s->CancelRead(0x0101);
        s->CancelWrite(0x0101);
        co_return;
      }
      if (st == ParseState::kComplete) break;
      auto n = co_await s->Read(chunk);
      if (!n) {
        (void)s->Close();
        co_return;
      }
      head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
    }
    const Bytes resp = EncodeTCPResponse(true, "");
    size_t done = 0;
    while (done < resp.size()) {
      auto w = co_await s->Write(std::span(resp).subspan(done));
      if (!w) {
        (void)s->Close();
        co_return;
      }
      done += *w;
    }
    Bytes rest(head.begin() + static_cast<ptrdiff_t>(req.consumed), head.end());
    net::ConnPtr conn = std::make_shared<PrefixStream>(s, std::move(rest));
    if (cfg_->handle_tcp) cfg_->handle_tcp(std::move(conn), req.address, user_);
  }

  Task<void> ServeRequests() {
    auto self = shared_from_this();
    for (;;) {
      auto in = co_await h3_->AcceptRequest();
      if (!in) break;
      runtime::Spawn(c_->GetExecutor(), [self, in = std::move(*in)]() -> Task<void> {
        co_await self->Request(in.stream, in.request);
      }, "hysteria2 request");
    }
  }

  std::optional<std::string> UserOf(const http3::Request& req) const {
    if (req.method != "POST" || req.authority != kAuthHost || req.path != kAuthPath) {
      return std::nullopt;
    }
    for (const auto& f : req.headers) {
      if (f.name != kHeaderAuth) continue;
      auto it = cfg_->users.find(f.value);
      if (it != cfg_->users.end()) return it->second.empty() ? std::string("-") : it->second;
    }
    return std::nullopt;
  }

  Task<void> Request(http3::RequestStreamPtr stream, http3::Request req) {
    auto user = UserOf(req);
    std::string rx;
    for (const auto& f : req.headers) {
      if (f.name == kHeaderCCRX) rx = f.value;
    }
    Bandwidth bw;
    if (user) bw = DecideBandwidth(*cfg_, rx);
    if (!user || bw.refused) {
      if (cfg_->masquerade) {
        co_await cfg_->masquerade(stream, req);
      } else {
        http3::Response r;
        r.status = 404;
        (void)co_await stream->WriteHeaders(http3::ResponseFields(r), true);
      }
      (void)stream->Close();
      co_return;
    }
    const bool first = user_.empty();
    user_ = *user;
    if (first) {
      if (bw.brutal_bps > 0) {
        c_->SetCongestionControl(std::make_unique<quic::congestion::brutal::BrutalSender>(bw.brutal_bps));
      } else if (cfg_->bbr) {
        cfg_->bbr(*c_);
      }
      if (cfg_->udp) {
        auto self = shared_from_this();
        runtime::Spawn(c_->GetExecutor(), [self]() -> Task<void> { co_await self->Datagrams(); },
                       "hysteria2 udp");
      }
    }
    http3::Response r;
    r.status = kStatusAuthOK;
    r.headers = {{std::string(kHeaderUDP), cfg_->udp ? "true" : "false"},
                 {std::string(kHeaderCCRX), bw.answer},
                 {std::string(kHeaderPadding), RandomPaddingText(256, 2048)}};
    (void)co_await stream->WriteHeaders(http3::ResponseFields(r), true);
    (void)stream->Close();
  }

  struct UDPSession {
    Defragger defrag;
    std::shared_ptr<Replier> reply;
    std::string key;
  };
  using UDPSessions = std::map<uint32_t, UDPSession>;

  // Ends the sessions idle for kUDPIdleTimeout, checking every tenth of it, until ctx ends.
  static Task<void> EndIdleSessions(std::shared_ptr<std::pair<std::mutex, UDPSessions>> all,
                                    clock::ClockPtr clk, context::Context ctx) {
    std::function<Task<void>()> tick = [all, clk]() -> Task<void> {
      const auto limit = clk->Now() - kUDPIdleTimeout;
      std::lock_guard lk(all->first);
      for (auto it = all->second.begin(); it != all->second.end();) {
        if (it->second.reply->IdleSince(limit)) {
          it->second.reply->End();
          it = all->second.erase(it);
        } else {
          ++it;
        }
      }
      co_return;
    };
    co_await context::Every(clk, ctx, kUDPIdleTimeout / 10, tick);
  }

  Task<void> Datagrams() {
    auto clk = cfg_->clock;
    auto all = std::make_shared<std::pair<std::mutex, UDPSessions>>();
    auto [idle_ctx, stop_idle] = context::WithCancel(context::Background());
    runtime::Spawn(c_->GetExecutor(), EndIdleSessions(all, clk, idle_ctx), "hysteria2 udp idle");
    const std::string prefix = "hysteria2-" + (c_->RemoteAddr() ? c_->RemoteAddr()->String() : "");
    uint64_t generation = 0;
    for (;;) {
      auto d = co_await c_->ReceiveDatagram();
      if (!d) break;
      auto m = UnpackUDPMessage(*d);
      if (!m) continue;
      std::optional<UDPMessage> whole;
      std::shared_ptr<Replier> reply;
      std::string key;
      {
        std::lock_guard lk(all->first);
        auto& sessions = all->second;
        auto it = sessions.find(m->session_id);
        if (it == sessions.end()) {
          // A bound on the state one client can make the server keep.
          if (sessions.size() >= 4096) {
            for (auto& [id, s] : sessions) s.reply->End();
            sessions.clear();
          }
          // Numbered, so that a session after an idle end is a new one to the tunnel too.
          std::string k = prefix + "-" + std::to_string(m->session_id) + "-" +
                          std::to_string(++generation);
          UDPSession fresh{Defragger(),
                           std::make_shared<Replier>(c_, m->session_id, cfg_->udp_mtu, clk),
                           std::move(k)};
          it = sessions.emplace(m->session_id, std::move(fresh)).first;
        }
        it->second.reply->Touch();
        whole = it->second.defrag.Feed(std::move(*m));
        reply = it->second.reply;
        key = it->second.key;
      }
      if (!whole || !cfg_->handle_udp) continue;
      cfg_->handle_udp(std::move(whole->address), std::move(whole->data), reply, std::move(key),
                       c_->RemoteAddr(), user_);
    }
    stop_idle();
    std::lock_guard lk(all->first);
    for (auto& [id, s] : all->second) s.reply->End();
    all->second.clear();
  }

  std::shared_ptr<const ServerConfig> cfg_;
  quic::ConnectionPtr c_;
  std::shared_ptr<HijackedConnection> hijacked_;
  http3::ConnectionPtr h3_;
  std::string user_;  // set once authenticated; only this connection's executor touches it
};

}  // namespace

Bandwidth DecideBandwidth(const ServerConfig& cfg, const std::string& client_rx) {
  Bandwidth b;
  const CCRX rx = ParseCCRX(client_rx);
  uint64_t counted = rx.bps;
  if (cfg.ignore_client_bandwidth) {
    if (cfg.recv_bps > 0 && rx.bps == 0) {
      b.refused = true;
      return b;
    }
    if (cfg.recv_bps == 0) counted = 0;
  }
  if (counted > 0) {
    // Capped by this side's send rate, or by the ceiling when none is set.
    b.brutal_bps = std::min(counted, cfg.send_bps > 0 ? cfg.send_bps : kMaxUncappedBrutalBps);
  }
  b.answer = cfg.ignore_client_bandwidth ? "auto" : std::to_string(cfg.recv_bps);
  return b;
}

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
    ServeConnection(cfg_, *c);
  }
}

void ServeConnection(std::shared_ptr<const ServerConfig> cfg, quic::ConnectionPtr conn) {
  std::make_shared<ConnHandler>(std::move(cfg), std::move(conn))->Start();
}

Server::Server(std::shared_ptr<const ServerConfig> cfg, net::PacketConnPtr pc)
    : cfg_(std::move(cfg)), pc_(std::move(pc)) {
  (void)clock::Require(cfg_->clock, "hysteria2 server");
}

void Server::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (listener_) (void)listener_->Close();
}

}  // namespace orvane::transport::hysteria2

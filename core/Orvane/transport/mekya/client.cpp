#include "transport/mekya/client.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/base64/base64.h"
#include "common/httputils/httputils.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "transport/mekya/bundle.h"
#include "transport/mkcp/conn.h"

namespace orvane::transport::mekya {

namespace asio = boost::asio;

Result<std::string> NormalizeURL(const std::string& text) {
  if (text.empty()) return Fail("mekya: empty url");
  auto u = xhttp::ParseURL(text);
  if (!u) return Fail(Errorf("parse %q: invalid URL", text));
  if (u->scheme.empty()) u->scheme = "https";
  if (u->scheme != "https") return Fail(UnsupportedScheme(u->scheme));
  if (u->host.empty()) return Fail("mekya: empty url host");
  return u->String();
}

namespace {

// The mKCP connection of a session: reads, writes and deadlines are mKCP's. Close starts mKCP's
// close handshake; the session ends when mKCP terminates (its closer closes the session), so the
// server learns of the close without waiting for its silence limit.
class ClientConn final : public net::ForwardingConn {
 public:
  // When the session ends first (the client closed), the mKCP connection ends at once.
  ClientConn(mkcp::ConnPtr c, ClientSessionPtr s)
      : ForwardingConn(c), kcp_(std::move(c)), session_(std::move(s)) {
    std::weak_ptr<mkcp::Conn> weak = kcp_;
    auto ex = kcp_->GetExecutor();
    end_ = session_->Context().OnDone([weak, ex](const Error&) {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->Terminate();
      });
    });
  }
  ~ClientConn() override { (void)kcp_->Close(); }
  Status Close() override { return kcp_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return session_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override {
    if (auto a = session_->RemoteAddr()) return a;
    return kcp_->RemoteAddr();
  }

 private:
  mkcp::ConnPtr kcp_;
  ClientSessionPtr session_;
  context::Context::Registration end_;
};

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const context::Context& ctx, DialFunc dial,
                                            Config cfg, clock::ClockPtr clock,
                                            xhttp::RoundTripperPtr rt) {
  clock = clock::Require(clock, "mekya client");
  auto c = std::shared_ptr<Client>(new Client());
  std::tie(c->ctx_, c->cancel_) = context::WithCancel(context::WithClock(ctx, clock));
  auto url = NormalizeURL(cfg.URL);
  if (!url) {
    c->cancel_();
    return Fail(url.error());
  }
  c->url_ = *url;
  c->parsed_ = *xhttp::ParseURL(*url);
  c->cfg_ = std::move(cfg);
  c->clock_ = clock;
  c->rt_ = rt ? std::move(rt) : AlpnRoundTripper::New(std::move(dial), c->cfg_.H2PoolSize, clock);
  return c;
}

Client::~Client() { (void)Close(); }

Status Client::Close() {
  if (closed_.exchange(true)) return Ok();
  cancel_();
  if (rt_) httputils::CloseTransport(*rt_);
  return Ok();
}

Task<Result<net::ConnPtr>> Client::Dial(const context::Context& ctx) {
  if (auto e = ctx_.Err()) co_return Fail(e);
  if (auto e = ctx.Err()) co_return Fail(e);
  auto ex = co_await asio::this_coro::executor;
  auto s = ClientSession::New(ex, ctx_, rt_, parsed_, cfg_, clock_);
  if (!s) co_return Fail(s.error());
  ClientSessionPtr session = *s;
  session->Start();
  auto server = std::make_shared<TextAddr>("tcp", parsed_.host);
  auto kcp = mkcp::Dial(session, server, cfg_.KCP, clock_);
  if (!kcp) {
    (void)session->Close();
    co_return Fail(kcp.error());
  }
  co_return net::ConnPtr(std::make_shared<ClientConn>(std::move(*kcp), session));
}

Result<std::shared_ptr<ClientSession>> ClientSession::New(net::Executor ex,
                                                          const context::Context& parent,
                                                          xhttp::RoundTripperPtr rt,
                                                          xhttp::URL url, const Config& cfg,
                                                          clock::ClockPtr clock) {
  uint8_t id[16];
  if (RAND_bytes(id, sizeof id) != 1) return Fail("mekya: random source failed");
  auto s = std::shared_ptr<ClientSession>(new ClientSession());
  s->ex_ = std::move(ex);
  std::tie(s->ctx_, s->cancel_) = context::WithCancel(parent);
  s->rt_ = std::move(rt);
  s->server_ = std::make_shared<TextAddr>("tcp", url.host);
  s->unset_ = std::make_shared<TextAddr>("tcp", "0.0.0.0:0");
  s->url_ = std::move(url);
  s->clock_ = std::move(clock);
  s->id_text_ = base64::Encode(base64::kRawURLEncoding,
                               std::string_view(reinterpret_cast<const char*>(id), sizeof id));
  s->poll_ms_ = std::max(cfg.PollingIntervalInitial, kMinPollingInterval);
  s->max_request_ = cfg.MaxRequestSize;
  s->max_delay_ms_ = std::max<int64_t>(cfg.MaxWriteDelay, 0);
  s->writer_ = std::make_shared<async::Channel<std::vector<uint8_t>>>(kQueue);
  s->reader_ = std::make_shared<async::Channel<std::vector<uint8_t>>>(kQueue);
  s->outstanding_ = std::make_shared<async::Channel<bool>>(kMaxOutstandingRequests);
  return s;
}

ClientSession::~ClientSession() { cancel_(); }

void ClientSession::Start() {
  runtime::Spawn(ex_, [self = shared_from_this()] { return self->KeepRunning(); },
                 "mekya session");
}

Task<void> ClientSession::KeepRunning() {
  while (!ctx_.IsDone()) co_await RunOnce();
}

bool ClientSession::Add(std::string& body, std::vector<uint8_t>& d) {
  // A datagram that alone is over the bound still goes, alone: holding it back would stop the
  // session for good.
  if (max_request_ > 0 && !body.empty() &&
      static_cast<int64_t>(body.size() + d.size() + 2) > max_request_) {
    next_write_ = std::move(d);
    return false;
  }
  // Datagrams over 65,535 bytes cannot be framed; mKCP never writes one.
  (void)WritePacketBundle(body, d);
  return true;
}

Task<void> ClientSession::RunOnce() {
  std::string body;
  bool has_data = false;
  auto due = clock_->Now() + std::chrono::milliseconds(poll_ms_);
  if (next_write_) {
    due = clock_->Now() + std::chrono::milliseconds(max_delay_ms_);
    auto d = std::move(*next_write_);
    next_write_.reset();
    Add(body, d);
    has_data = true;
  }
  for (bool full = false; !full;) {
    std::optional<std::vector<uint8_t>> d = writer_->TryReceive();
    if (!d) {
      if (has_data && max_delay_ms_ == 0) break;
      auto [wait, stop] = context::WithDeadline(ctx_, due);
      auto r = co_await context::Run(wait, writer_->Receive());
      stop();
      if (ctx_.IsDone()) co_return;
      if (!r) break;  // the timer
      d = std::move(*r);
    }
    if (!has_data) {
      due = clock_->Now() + std::chrono::milliseconds(max_delay_ms_);
      has_data = true;
    }
    full = !Add(body, *d);
  }
  // Bound the requests in flight: wait for a token before starting another.
  auto token = co_await context::Run(ctx_, outstanding_->Send(true));
  if (!token) co_return;
  runtime::Spawn(ex_, [self = shared_from_this(), b = std::move(body)]() mutable {
    return self->RoundTrip(std::move(b));
  }, "mekya request");
}

Task<void> ClientSession::RoundTrip(std::string body) {
  struct Release {
    std::shared_ptr<async::Channel<bool>> c;
    ~Release() { (void)c->TryReceive(); }
  } release{outstanding_};
  std::weak_ptr<ClientSession> weak = weak_from_this();
  httputils::ClientTrace trace{.GotConn = [weak](const httputils::GotConnInfo& info) {
    auto self = weak.lock();
    if (!self || !info.Conn) return;
    std::lock_guard lk(self->mu_);
    self->local_ = info.Conn->LocalAddr();
    self->remote_ = info.Conn->RemoteAddr();
  }};
  xhttp::Request req;
  req.method = "POST";
  req.url = url_;
  req.header.Set("X-Session-ID", id_text_);
  req.fixed_body = std::move(body);
  req.ctx = httputils::WithClientTrace(ctx_, std::move(trace));
  auto resp = co_await rt_->RoundTrip(std::move(req));
  if (!resp) co_return;
  xhttp::BodyPtr rb = resp->body;
  BundleStream bundles;
  std::vector<uint8_t> buf(32 * 1024), d;
  for (;;) {
    // Not under context::Run: the body's reads hop to the executor of the HTTP connection, where
    // a cancellation from here would race; the body ends with the request's context instead.
    auto n = co_await rb->Read(buf);
    if (!n) break;
    bundles.Feed(std::span(buf.data(), *n));
    bool ended = false;
    while (bundles.Next(d)) {
      auto sent = co_await context::Run(ctx_, reader_->Send(std::move(d)));
      if (!sent) {
        ended = true;
        break;
      }
    }
    if (ended) break;
  }
  (void)rb->Close();
}

std::pair<context::Context, context::CancelFunc> ClientSession::WithDeadlineOf(bool read) const {
  std::lock_guard lk(mu_);
  auto t = read ? read_deadline_ : write_deadline_;
  if (t == net::TimePoint{}) return {ctx_, [] {}};
  return context::WithDeadline(ctx_, t);
}

Error ClientSession::OpError(const Error& e) const {
  if (auto c = ctx_.Err()) return c;
  if (Is(e, context::DeadlineExceeded())) return net::ErrDeadlineExceeded();
  return e;
}

Task<Result<net::ReadFromResult>> ClientSession::ReadFrom(std::span<uint8_t> b) {
  auto [c, stop] = WithDeadlineOf(true);
  auto d = co_await context::Run(c, reader_->Receive());
  stop();
  if (!d) co_return Fail(OpError(d.error()));
  const size_t n = std::min(b.size(), d->size());
  std::copy_n(d->begin(), n, b.begin());
  co_return net::ReadFromResult{.n = n, .addr = server_};
}

Task<Result<size_t>> ClientSession::WriteTo(std::span<const uint8_t> b, const net::NetAddr&) {
  auto [c, stop] = WithDeadlineOf(false);
  std::vector<uint8_t> d(b.begin(), b.end());
  auto sent = co_await context::Run(c, writer_->Send(std::move(d)));
  stop();
  if (!sent) co_return Fail(OpError(sent.error()));
  co_return b.size();
}

Status ClientSession::Close() {
  cancel_();
  return Ok();
}

net::NetAddrPtr ClientSession::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_ ? local_ : unset_;
}

net::NetAddrPtr ClientSession::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

Status ClientSession::SetReadDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  return Ok();
}

Status ClientSession::SetWriteDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  return Ok();
}

}  // namespace orvane::transport::mekya

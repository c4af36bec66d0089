#include "transport/trusttunnel/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "common/base64/base64.h"
#include "common/runtime/runtime.h"
#include "constant/version.h"
#include "transport/http3/conn.h"

namespace orvane::transport::trusttunnel {

namespace {

namespace asio = boost::asio;

// Runs t on ex (where everything of an HTTP/3 connection runs), from wherever the caller is.
template <class T>
Task<T> On(net::Executor ex, Task<T> t) {
  auto cur = co_await asio::this_coro::executor;
  if (cur == ex) co_return co_await std::move(t);
  co_return co_await runtime::AwaitOn(ex, std::move(t));
}

}  // namespace

// One CONNECT exchange on either HTTP version: the request body out, the answer's status and
// body in.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body) = 0;
  virtual void CloseWrite() = 0;
  virtual Task<Result<int>> AwaitStatus() = 0;
  virtual Task<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // Abandons the exchange (safe from any thread, more than once).
  virtual void Cancel() = 0;
};
using ExchangePtr = std::shared_ptr<Exchange>;

// One HTTP connection to the server.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual bool Usable() const = 0;
  virtual Task<Result<ExchangePtr>> Open(std::string authority, std::string agent, std::string auth,
                                         bool with_body) = 0;
  virtual net::Executor GetExecutor() const = 0;
  virtual net::NetAddrPtr LocalAddr() const = 0;
  virtual net::NetAddrPtr RemoteAddr() const = 0;
  virtual void Close() = 0;
};

namespace {

class H2Exchange final : public Exchange {
 public:
  explicit H2Exchange(h2::StreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    if (head.empty()) co_return co_await s_->Write(body);
    co_return co_await s_->Write(head, body);
  }
  void CloseWrite() override {
    write_ended_ = true;
    s_->CloseWrite();
  }
  Task<Result<int>> AwaitStatus() override {
    auto r = co_await s_->AwaitResponse();
    if (!r) co_return Fail(r.error());
    co_return r->status;
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await s_->Read(b);
    if (!n && Is(n.error(), net::ErrEOF())) read_ended_ = true;
    co_return n;
  }
  // An exchange that ended both ways is left to finish: the end of the request body may still
  // wait behind its last bytes, which a reset would drop.
  void Cancel() override {
    if (write_ended_ && read_ended_) return;
    s_->Reset();
  }

 private:
  h2::StreamPtr s_;
  std::atomic<bool> write_ended_{false}, read_ended_{false};
};

class H2Carrier final : public Carrier {
 public:
  explicit H2Carrier(h2::ClientSessionPtr s) : s_(std::move(s)) {}
  bool Usable() const override { return s_->Usable(); }
  Task<Result<ExchangePtr>> Open(std::string authority, std::string agent, std::string auth,
                                 bool with_body) override {
    h2::Headers req = {{":method", "CONNECT"},
                       {":authority", std::move(authority)},
                       {"user-agent", std::move(agent)},
                       {"proxy-authorization", std::move(auth)}};
    auto stream = co_await s_->OpenAsync(std::move(req), with_body);
    if (!stream) co_return Fail(stream.error());
    co_return std::make_shared<H2Exchange>(*stream);
  }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  net::NetAddrPtr LocalAddr() const override { return s_->Conn() ? s_->Conn()->LocalAddr() : nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return s_->Conn() ? s_->Conn()->RemoteAddr() : nullptr; }
  void Close() override { s_->Close(); }

 private:
  h2::ClientSessionPtr s_;
};

class H3Exchange final : public Exchange {
 public:
  explicit H3Exchange(http3::RequestStreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    std::span<const uint8_t> out = body;
    if (!head.empty()) {
      // One DATA frame for a record: its header and payload leave together.
      joined_.assign(head.begin(), head.end());
      joined_.insert(joined_.end(), body.begin(), body.end());
      out = joined_;
    }
    auto w = WriteOn(s_, out);
    auto n = co_await On(s_->GetExecutor(), std::move(w));
    if (!n) co_return Fail(n.error());
    co_return body.size();
  }
  void CloseWrite() override {
    write_ended_ = true;
    auto s = s_;
    asio::post(s->GetExecutor(), [s] {
      runtime::Spawn(s->GetExecutor(), [s]() -> Task<void> { (void)co_await s->CloseWrite(); },
                     "trusttunnel h3 end of body");
    });
  }
  Task<Result<int>> AwaitStatus() override {
    auto t = StatusOn(s_);
    co_return co_await On(s_->GetExecutor(), std::move(t));
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto t = ReadOn(s_, b);
    auto n = co_await On(s_->GetExecutor(), std::move(t));
    if (!n && Is(n.error(), net::ErrEOF())) read_ended_ = true;
    co_return n;
  }
  // As over HTTP/2: an exchange that ended both ways is not reset.
  void Cancel() override {
    if (write_ended_ && read_ended_) return;
    if (cancelled_.exchange(true)) return;
    auto s = s_;
    asio::post(s->GetExecutor(), [s] { s->Cancel(http3::kRequestCancelled); });
  }

 private:
  static Task<Result<size_t>> WriteOn(http3::RequestStreamPtr s, std::span<const uint8_t> b) {
    co_return co_await s->Write(b);
  }
  static Task<Result<size_t>> ReadOn(http3::RequestStreamPtr s, std::span<uint8_t> b) {
    co_return co_await s->Read(b);
  }
  static Task<Result<int>> StatusOn(http3::RequestStreamPtr s) {
    auto fields = co_await s->ReadHeaders();
    if (!fields) co_return Fail(fields.error());
    auto r = http3::ParseResponse(*fields);
    if (!r) co_return Fail(r.error());
    co_return r->status;
  }

  http3::RequestStreamPtr s_;
  async::Mutex mu_;
  std::vector<uint8_t> joined_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> write_ended_{false}, read_ended_{false};
};

class H3Carrier final : public Carrier {
 public:
  explicit H3Carrier(QuicDialed d) : d_(std::move(d)), http_(http3::Connection::Client(d_.conn)) {}
  bool Usable() const override { return !d_.conn->Closed().has_value(); }
  Task<Result<ExchangePtr>> Open(std::string authority, std::string agent, std::string auth,
                                 bool with_body) override {
    http3::Request req;
    req.method = "CONNECT";
    req.authority = std::move(authority);
    req.headers = {{"user-agent", std::move(agent)}, {"proxy-authorization", std::move(auth)}};
    auto t = OpenOn(http_, std::move(req), !with_body);
    auto st = co_await On(d_.conn->GetExecutor(), std::move(t));
    if (!st) co_return Fail(st.error());
    co_return std::make_shared<H3Exchange>(*st);
  }
  net::Executor GetExecutor() const override { return d_.conn->GetExecutor(); }
  net::NetAddrPtr LocalAddr() const override { return d_.conn->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return d_.conn->RemoteAddr(); }
  void Close() override {
    (void)http_->Close();
    if (d_.pc) (void)d_.pc->Close();
  }

 private:
  static Task<Result<http3::RequestStreamPtr>> OpenOn(http3::ConnectionPtr c, http3::Request req,
                                                      bool fin) {
    co_return co_await c->OpenRequest(req, fin);
  }
  QuicDialed d_;
  http3::ConnectionPtr http_;
};

// The request body: what the channel writes.
class RequestSink final : public Sink {
 public:
  explicit RequestSink(ExchangePtr e) : e_(std::move(e)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    co_return co_await e_->Write(head, body);
  }
  Task<Status> CloseWrite() override {
    e_->CloseWrite();
    co_return Ok();
  }
  void Close() override { e_->Cancel(); }

 private:
  ExchangePtr e_;
};

// The response body.
class ResponseSource final : public Source {
 public:
  explicit ResponseSource(ExchangePtr e) : e_(std::move(e)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return e_->Read(b); }
  void Close() override { e_->Cancel(); }

 private:
  ExchangePtr e_;
};

// The outcome of t, or the time-out error when d passes first (t then goes on by itself).
template <class T>
Task<T> Within(clock::ClockPtr clock, clock::Duration d, Task<T> t) {
  struct State {
    async::Latch done{1};
    std::optional<T> value;
  };
  auto st = std::make_shared<State>();
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, [st, t = std::move(t)]() mutable -> Task<void> {
    st->value = co_await std::move(t);
    st->done.CountDown();
  }, "trusttunnel limited wait");
  auto timer = clock->NewTimer(ex);
  timer->AsyncWait(clock->Now() + d, [st](boost::system::error_code ec) {
    if (!ec) st->done.CountDown();
  });
  (void)co_await st->done.Wait();
  timer->Cancel();
  if (st->value) co_return std::move(*st->value);
  co_return Fail(Error::New("context deadline exceeded"));
}

// Waits for the answer head (at most kResponseHeadTimeout, after which the exchange is
// cancelled) and sets the channel up with its outcome; ok runs on a 200.
Task<void> AwaitAnswer(ExchangePtr ex, std::weak_ptr<Channel> weak, clock::ClockPtr clock,
                       std::function<void()> ok) {
  auto status = ex->AwaitStatus();
  auto r = co_await Within(clock, kResponseHeadTimeout, std::move(status));
  auto ch = weak.lock();
  if (!ch) {
    ex->Cancel();
    co_return;
  }
  if (!r) {
    ex->Cancel();
    ch->Setup(nullptr, r.error());
  } else if (*r != 200) {
    ex->Cancel();
    ch->Setup(nullptr, Errorf("unexpected status code: %d", *r));
  } else {
    if (ok) ok();
    ch->Setup(std::make_shared<ResponseSource>(ex), Error());
  }
}

// Carriers start on their connection's executor.
Task<CarrierPtr> StartH3(QuicDialed dialed) { co_return std::make_shared<H3Carrier>(dialed); }

Task<Result<h2::ClientSessionPtr>> StartH2(net::ConnPtr c, h2::SessionOptions so) {
  co_return h2::ClientSession::Start(c, so);
}

}  // namespace

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return "Basic " + base64::Encode(base64::kStdEncoding, plain);
}

std::string StreamUserAgent() {
  return "windows " + std::string(constant::kName) + "/" + std::string(constant::kVersion);
}

Client::Client(ClientOptions opt) : opt_(std::move(opt)), auth_(BasicAuth(opt_.username, opt_.password)) {
  if (!opt_.session.clock) opt_.session.clock = opt_.clock;
}

bool Client::Connected() const {
  std::lock_guard lk(mu_);
  return carrier_ && carrier_->Usable();
}

Task<Result<CarrierPtr>> Client::Session() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (carrier_ && carrier_->Usable()) co_return carrier_;
  }
  // One dial at a time: exchanges that start together share the connection it makes.
  auto guard = co_await dial_mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (carrier_ && carrier_->Usable()) co_return carrier_;
  }
  CarrierPtr made;
  if (opt_.quic) {
    if (!opt_.dial_quic) co_return Fail(Error::New("trusttunnel: no QUIC dial"));
    auto d = co_await opt_.dial_quic();
    if (!d) co_return Fail(d.error());
    auto c = d->conn;
    QuicDialed dialed = *d;
    made = co_await runtime::AwaitOn(c->GetExecutor(), StartH3(dialed));
  } else {
    auto conn = co_await opt_.dial();
    if (!conn) co_return Fail(conn.error());
    // The session lives on its connection's executor and starts there.
    net::ConnPtr c = *conn;
    h2::SessionOptions so = opt_.session;
    auto s = co_await runtime::AwaitOn(c->GetExecutor(), StartH2(c, so));
    if (!s) {
      (void)(*conn)->Close();
      co_return Fail(s.error());
    }
    made = std::make_shared<H2Carrier>(*s);
  }
  dials_.fetch_add(1);
  TimerOnPtr old_idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      made->Close();
      co_return Fail(net::ErrClosedPipe());
    }
    carrier_ = made;
    idle_since_ = opt_.clock->Now();
    old_idle = std::move(idle_timer_);
    if (!opt_.quic && opt_.idle_timeout > clock::Duration::zero()) {
      idle_timer_ = std::make_shared<TimerOn>(opt_.clock->NewTimer(made->GetExecutor()), made->GetExecutor());
      auto timer = idle_timer_;
      std::weak_ptr<Client> weak = weak_from_this();
      const auto at = idle_since_ + opt_.idle_timeout;
      asio::post(made->GetExecutor(), [weak, made, timer, at] { ArmIdle(weak, made, timer, at); });
    }
  }
  CancelOn(std::move(old_idle));
  co_return made;
}

void Client::CancelOn(TimerOnPtr t) {
  if (!t) return;
  auto ex = t->ex;
  asio::post(ex, [t] { t->timer->Cancel(); });
}

// Closes carrier once no channel was open on this client for the idle time, while it is still the
// client's connection. Runs on the carrier's executor.
void Client::ArmIdle(std::weak_ptr<Client> weak, CarrierPtr carrier, TimerOnPtr timer,
                     clock::TimePoint at) {
  std::weak_ptr<TimerOn> wt = timer;
  timer->timer->AsyncWait(at, [weak, carrier, wt](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    auto t = wt.lock();
    if (!self || !t) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->carrier_ != carrier || self->closed_) return;
      const auto now = self->opt_.clock->Now();
      const auto idle = self->opt_.idle_timeout;
      const bool busy = self->count_->load() > 0;
      if (busy || now < self->idle_since_ + idle) {
        ArmIdle(weak, carrier, t, busy ? now + idle : self->idle_since_ + idle);
        return;
      }
      self->carrier_.reset();
    }
    carrier->Close();
  });
}

void Client::Release() {
  if (count_->fetch_sub(1) == 1) {
    std::lock_guard lk(mu_);
    idle_since_ = opt_.clock->Now();
  }
}

void Client::Start(const net::Executor& ex) {
  std::lock_guard lk(mu_);
  if (started_ || closed_) return;
  started_ = true;
  if (!opt_.health_check) return;
  probe_at_ = opt_.clock->Now() + kHealthCheckInterval;
  probe_timer_ = std::make_shared<TimerOn>(opt_.clock->NewTimer(ex), ex);
  auto timer = probe_timer_;
  std::weak_ptr<Client> weak = weak_from_this();
  const auto at = probe_at_;
  asio::post(ex, [weak, timer, at] { ArmProbe(weak, timer, at); });
}

// Sends a probe whenever probe_at_ has passed; runs on the probe timer's executor and ends with
// the client.
void Client::ArmProbe(std::weak_ptr<Client> weak, TimerOnPtr timer, clock::TimePoint at) {
  std::weak_ptr<TimerOn> wt = timer;
  timer->timer->AsyncWait(at, [weak, wt](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    auto t = wt.lock();
    if (!self || !t) return;
    clock::TimePoint next;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
      next = self->probe_at_;
    }
    if (self->opt_.clock->Now() < next) {
      ArmProbe(weak, t, next);
      return;
    }
    runtime::Spawn(t->ex, Probe(weak, t), "trusttunnel health check");
  });
}

Task<void> Client::Probe(std::weak_ptr<Client> weak, TimerOnPtr timer) {
  clock::TimePoint next;
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto probe = self->HealthCheck();
    auto st = co_await std::move(probe);
    if (self->opt_.health_result) self->opt_.health_result(st);
    std::lock_guard lk(self->mu_);
    if (self->closed_) co_return;
    next = self->probe_at_;
  }
  ArmProbe(weak, timer, next);
}

void Client::Rearm() {
  std::lock_guard lk(mu_);
  if (started_) probe_at_ = opt_.clock->Now() + kHealthCheckInterval;
}

Task<Result<ChannelPtr>> Client::RoundTrip(const std::string& authority, const std::string& agent) {
  auto self = shared_from_this();
  auto carrier = co_await Session();
  if (!carrier) co_return Fail(carrier.error());
  Start((*carrier)->GetExecutor());
  auto ex = co_await (*carrier)->Open(authority, agent, auth_, true);
  if (!ex) co_return Fail(ex.error());
  auto exec = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(exec, opt_.clock, std::make_shared<RequestSink>(*ex));
  ch->SetAddrs((*carrier)->LocalAddr(), (*carrier)->RemoteAddr());
  count_->fetch_add(1);
  std::weak_ptr<Client> weak_client = self;
  std::weak_ptr<std::atomic<int64_t>> count = count_;
  ch->SetCloseFn([weak_client, count] {
    if (auto c = weak_client.lock()) {
      c->Release();
    } else if (auto n = count.lock()) {
      n->fetch_sub(1);
    }
  });
  std::weak_ptr<Channel> weak = ch;
  std::function<void()> ok = [weak_client] {
    if (auto c = weak_client.lock()) c->Rearm();
  };
  runtime::Spawn((*carrier)->GetExecutor(), AwaitAnswer(*ex, weak, opt_.clock, std::move(ok)),
                 "trusttunnel exchange");
  co_return ch;
}

Task<Result<std::shared_ptr<StreamConn>>> Client::Dial(const std::string& target) {
  auto ch = co_await RoundTrip(target, StreamUserAgent());
  if (!ch) co_return Fail(ch.error());
  co_return std::make_shared<StreamConn>(*ch);
}

Task<Result<std::shared_ptr<PacketConn>>> Client::ListenPacket() {
  auto ch = co_await RoundTrip(std::string(kUDPHost), "windows _udp2");
  if (!ch) co_return Fail(ch.error());
  co_return std::make_shared<PacketConn>(*ch, PacketConn::Side::kClient);
}

Task<Result<IcmpConnPtr>> Client::ListenICMP() {
  auto ch = co_await RoundTrip(std::string(kICMPHost), "windows _icmp");
  if (!ch) co_return Fail(ch.error());
  co_return std::make_shared<IcmpConn>(*ch);
}

Task<Status> Client::HealthCheck() {
  auto self = shared_from_this();
  auto check = Check();
  auto st = co_await Within(opt_.clock, kHealthCheckInterval, std::move(check));
  Rearm();
  co_return st;
}

Task<Status> Client::Check() {
  auto self = shared_from_this();  // the check may outlive the wait for it
  auto carrier = co_await Session();
  if (!carrier) co_return Fail(carrier.error());
  auto ex = co_await (*carrier)->Open(std::string(kCheckHost), "windows", auth_, false);
  if (!ex) co_return Fail(ex.error());
  ExchangePtr e = *ex;
  auto r = co_await e->AwaitStatus();
  e->Cancel();
  if (!r) co_return Fail(r.error());
  if (*r != 200) co_return Fail(Errorf("unexpected status code: %d", *r));
  co_return Ok();
}

Client::~Client() {
  CancelOn(std::move(idle_timer_));
  CancelOn(std::move(probe_timer_));
}

void Client::ResetConnections() {
  CarrierPtr c;
  {
    std::lock_guard lk(mu_);
    c = std::move(carrier_);
  }
  if (c) c->Close();
  Rearm();
}

void Client::Close() {
  CarrierPtr c;
  TimerOnPtr idle, probe;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(carrier_);
    idle = std::move(idle_timer_);
    probe = std::move(probe_timer_);
  }
  CancelOn(std::move(idle));
  CancelOn(std::move(probe));
  if (c) c->Close();
}

PoolClient::PoolClient(ClientOptions opt)
    : max_connections_(opt.max_connections),
      min_streams_(opt.min_streams),
      max_streams_(opt.max_streams),
      opt_(std::move(opt)) {
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) {
    max_connections_ = 8;
    min_streams_ = 5;
  }
  clients_.push_back(std::make_shared<Client>(opt_));
}

ClientPtr PoolClient::GetClient() {
  std::lock_guard lk(mu_);
  ClientPtr best;
  int64_t best_count = 0;
  for (const auto& c : clients_) {
    const int64_t n = c->Count();
    if (!best || n < best_count) {
      best = c;
      best_count = n;
    }
  }
  bool take = false;
  if (best) {
    if (best_count == 0) {
      take = true;
    } else if (max_connections_ >= 1) {
      take = int64_t(clients_.size()) >= max_connections_ || best_count < min_streams_;
    } else {
      take = max_streams_ > 0 && best_count < max_streams_;
    }
  }
  if (take) return best;
  clients_.push_back(std::make_shared<Client>(opt_));
  return clients_.back();
}

size_t PoolClient::Size() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

std::vector<ClientPtr> PoolClient::Clients() const {
  std::lock_guard lk(mu_);
  return clients_;
}

Task<Result<std::shared_ptr<StreamConn>>> PoolClient::Dial(const std::string& target) {
  co_return co_await GetClient()->Dial(target);
}

Task<Result<std::shared_ptr<PacketConn>>> PoolClient::ListenPacket() {
  co_return co_await GetClient()->ListenPacket();
}

Task<Result<IcmpConnPtr>> PoolClient::ListenICMP() {
  co_return co_await GetClient()->ListenICMP();
}

void PoolClient::Close() {
  std::vector<ClientPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(clients_);
  }
  for (const auto& c : all) c->Close();
}

}  // namespace orvane::transport::trusttunnel

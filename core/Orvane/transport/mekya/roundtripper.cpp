#include "transport/mekya/roundtripper.h"

#include "common/runtime/runtime.h"
#include "component/tls/tls.h"
#include "transport/xhttp/transport.h"

namespace orvane::transport::mekya {

namespace {

const context::Key<std::string>& AddrKey() {
  static const context::Key<std::string> k;
  return k;
}

}  // namespace

const Error& ErrRetryALPN() {
  static const Error e = Error::New("mekya: incorrect ALPN negotiated, try again");
  return e;
}

Error UnsupportedScheme(const std::string& scheme) {
  return Errorf("mekya: unsupported url scheme %q", scheme);
}

std::string RoundTripAddr(const xhttp::URL& u) {
  std::string host = u.host, port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string::npos) {
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string::npos &&
                                           host.find(':') == colon) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (port.empty()) port = "443";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct AlpnRoundTripper::Pending {
  net::ConnPtr conn;
  std::mutex mu;
  bool claimed = false;
  context::CancelFunc stop_timer;

  net::ConnPtr Claim() {
    std::lock_guard lk(mu);
    if (claimed) return nullptr;
    claimed = true;
    stop_timer();
    return std::move(conn);
  }
  void Close() {
    net::ConnPtr c;
    {
      std::lock_guard lk(mu);
      if (claimed) return;
      claimed = true;
      stop_timer();
      c = std::move(conn);
    }
    if (c) (void)c->Close();
  }
};

std::shared_ptr<AlpnRoundTripper> AlpnRoundTripper::New(DialFunc dial, int64_t h2_pool_size,
                                                        clock::ClockPtr clock) {
  auto rt = std::shared_ptr<AlpnRoundTripper>(new AlpnRoundTripper(std::move(dial), clock));
  std::weak_ptr<AlpnRoundTripper> weak = rt;
  auto hook = [weak](bool h2) -> xhttp::DialRawFunc {
    return [weak, h2](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(net::ErrClosed());
      co_return co_await self->DialOrGet(ctx, h2);
    };
  };
  // TLS is the dial function's: the transports take the connection as it comes.
  xhttp::WrapTLSFunc as_is = [](const context::Context&, net::ConnPtr c,
                                bool) -> Task<Result<net::ConnPtr>> { co_return c; };
  xhttp::TransportOptions opt{.clock = clock};
  rt->h1_ = xhttp::NewTransport(hook(false), as_is, {"http/1.1"}, std::chrono::seconds(-1), opt);
  const int64_t n = h2_pool_size < 2 ? 1 : h2_pool_size;
  for (int64_t i = 0; i < n; i++) {
    rt->h2_.push_back(xhttp::NewTransport(hook(true), as_is, {"h2"}, std::chrono::seconds(-1), opt));
  }
  return rt;
}

AlpnRoundTripper::~AlpnRoundTripper() { (void)Close(); }

bool AlpnRoundTripper::ShouldConnectWithH1(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = connect_with_h1_.find(key);
  return it != connect_with_h1_.end() && it->second;
}

size_t AlpnRoundTripper::NumParked() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, p] : pending_) {
    std::lock_guard plk(p->mu);
    if (!p->claimed) n++;
  }
  return n;
}

xhttp::RoundTripperPtr AlpnRoundTripper::NextH2() {
  std::lock_guard lk(mu_);
  auto rt = h2_[next_];
  next_ = (next_ + 1) % h2_.size();
  return rt;
}

Task<Result<xhttp::Response>> AlpnRoundTripper::RoundTrip(xhttp::Request req) {
  if (req.url.scheme != "https") co_return Fail(UnsupportedScheme(req.url.scheme));
  const std::string key = RoundTripAddr(req.url);
  req.ctx = context::WithValue(req.ctx, AddrKey(), key);
  for (int i = 0; i < kALPNAttempts; i++) {
    xhttp::RoundTripperPtr rt = ShouldConnectWithH1(key) ? h1_ : NextH2();
    auto r = co_await rt->RoundTrip(req);
    if (!r && Is(r.error(), ErrRetryALPN())) continue;
    co_return r;
  }
  co_return Fail("mekya: incorrect ALPN negotiated");
}

void AlpnRoundTripper::ParkLocked(const std::string& key, bool h2, net::ConnPtr c) {
  if (closed_) {
    (void)c->Close();
    return;
  }
  if (auto it = pending_.find({key, h2}); it != pending_.end()) it->second->Close();
  auto p = std::make_shared<Pending>();
  p->conn = c;
  auto timer = context::WithCancel(context::Background());
  context::Context life = timer.first;
  p->stop_timer = timer.second;
  pending_[{key, h2}] = p;
  std::weak_ptr<Pending> weak = p;
  runtime::Spawn(c->GetExecutor(), [weak, life, clock = clock_]() -> Task<void> {
    auto slept = co_await context::Run(life, clock->SleepUntil(clock->Now() + kParkTime));
    if (!slept) co_return;
    if (auto p = weak.lock()) p->Close();
  }, "mekya parked conn");
}

Task<Result<net::ConnPtr>> AlpnRoundTripper::DialOrGet(const context::Context& ctx,
                                                       bool expect_h2) {
  const std::string* kp = ctx.Value(AddrKey());
  const std::string key = kp ? *kp : "";
  auto guard = co_await dial_mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosed());
    auto h1 = connect_with_h1_.find(key);
    if ((h1 != connect_with_h1_.end() && h1->second) == expect_h2) co_return Fail(ErrRetryALPN());
    if (auto it = pending_.find({key, expect_h2}); it != pending_.end()) {
      auto p = it->second;
      pending_.erase(it);
      if (auto c = p->Claim()) co_return c;
    }
  }
  auto dialed = co_await dial_(ctx);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = *dialed;
  if (auto t = net::FindCapability<component::tls::Conn>(c)) {
    if (!t->State().handshake_complete) {
      if (auto st = co_await t->Handshake(); !st) {
        (void)c->Close();
        co_return Fail(st.error());
      }
    }
    const auto& state = t->State();
    const bool negotiated_h2 = state.negotiated_protocol == "h2";
    if (state.handshake_complete && negotiated_h2 != expect_h2) {
      std::lock_guard lk(mu_);
      ParkLocked(key, negotiated_h2, c);
      connect_with_h1_[key] = !negotiated_h2;
      co_return Fail(ErrRetryALPN());
    }
  }
  co_return c;
}

Status AlpnRoundTripper::Close() {
  std::map<std::pair<std::string, bool>, std::shared_ptr<Pending>> parked;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    parked = std::move(pending_);
    pending_.clear();
  }
  for (auto& [k, p] : parked) p->Close();
  if (h1_) httputils::CloseTransport(*h1_);
  for (auto& t : h2_) httputils::CloseTransport(*t);
  return Ok();
}

}  // namespace orvane::transport::mekya

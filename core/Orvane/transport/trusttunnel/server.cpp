/*
 * Serves TrustTunnel over stream and QUIC connections, turning each accepted CONNECT request into
 * a channel for a handler. A connection is tracked first, and its requests are then counted around
 * ServeHTTP, which checks the credentials, the method and the host before it builds the channel.
 * Those counts drive both the idle close and Shutdown, which waits for running requests up to a
 * limit. The mutex guards the connection list, the counts and the closing marks; connections are
 * closed after it is released.
 */
#include "transport/trusttunnel/server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cstdio>
#include <charconv>

#include "common/base64/base64.h"
#include "common/net/deadline/deadline.h"
#include "common/runtime/runtime.h"
#include "transport/http3/conn.h"

namespace orvane::transport::trusttunnel {

namespace {

// The response body: what the channel writes, pushed out at once.
class ResponseSink final : public Sink {
 public:
  explicit ResponseSink(xhttp::ResponseWriterPtr w) : w_(std::move(w)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    // Held through the flush, so concurrent records stay whole and joined_ has one user at a time.
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    if (!head.empty()) {
      // One unit: a record's header and payload leave together.
      joined_.assign(head.begin(), head.end());
      joined_.insert(joined_.end(), body.begin(), body.end());
      auto n = co_await w_->Write(joined_);
      if (!n) co_return Fail(n.error());
    } else if (!body.empty()) {
      auto n = co_await w_->Write(body);
      if (!n) co_return Fail(n.error());
    }
    // Flushed on every write so that a small record does not wait in a buffer for more data.
    if (auto f = co_await w_->Flush(); !f) co_return Fail(f.error());
    // The header is left out of the count, so callers see their own payload size.
    co_return body.size();
  }
  // The response ends here while the request body may go on (the origin answered and ended
  // first).
  Task<Status> CloseWrite() override {
    // Waits for a write in progress, so the response does not end in the middle of a record.
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    co_return co_await w_->CloseWrite();
  }
  // Otherwise the response ends when the request handling does.
  void Close() override {}

 private:
  xhttp::ResponseWriterPtr w_;
  async::Mutex mu_;
  std::vector<uint8_t> joined_;
};

class RequestSource final : public Source {
 public:
  explicit RequestSource(xhttp::BodyPtr b) : b_(std::move(b)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return b_->Read(b); }
  void Close() override { (void)b_->Close(); }

 private:
  xhttp::BodyPtr b_;
};

// Gives inputs of any length the same 32-byte size for the comparison in VerifyBasic.
std::array<uint8_t, 32> Digest(std::string_view s) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// "[::1]:443" gives host ::1 and port 443, and "example.com:80" splits at its colon. A bare IPv6
// address has several colons, so it is taken whole as the host with port 0.
netip::SocksAddr ParseAuthority(std::string_view a) {
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close != std::string_view::npos) {
      host = a.substr(1, close - 1);
      auto rest = a.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos &&
                                         a.find(':') == colon) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  uint16_t p = 0;
  if (!port.empty()) {
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // A number that overflows 16 bits, such as 70000, or has trailing characters, such as 80x,
    // becomes port 0.
    if (ec != std::errc() || ptr != port.data() + port.size()) p = 0;
  }
  // An IPv4-mapped address is unmapped to plain IPv4; what does not parse as an IP goes on as a
  // name with its port.
  if (auto ip = netip::ParseAddr(host)) {
    return netip::SocksAddr::FromAddrPort(netip::AddrPort(ip->Unmap(), p));
  }
  return netip::SocksAddr::Parse(std::string(host) + ":" + std::to_string(p));
}

std::optional<std::string> VerifyBasic(std::string_view value,
                                       const std::map<std::string, std::string>& users) {
  // The length test also refuses a missing header, which arrives here as a short value, and keeps
  // substr within range. The scheme name matches in any letter case.
  if (value.size() <= 5 || value.size() < 6 || !EqualFold(value.substr(0, 6), "Basic ")) {
    return std::nullopt;
  }
  auto decoded = base64::Decode(base64::kStdEncoding, value.substr(6));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold colons: "user:a:b" gives user and a:b.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string user = decoded->substr(0, colon);
  const std::string pass = decoded->substr(colon + 1);
  auto it = users.find(user);
  if (it == users.end()) return std::nullopt;
  // Digests of equal length, compared without an early exit.
  auto want = Digest(it->second);
  auto got = Digest(pass);
  if (CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0) return std::nullopt;
  return user;
}

Service::Service(context::Context ctx, clock::ClockPtr clock, std::map<std::string, std::string> users,
                 ServerHandler handler)
    : ctx_(std::move(ctx)),
      clock_(std::move(clock)),
      users_(std::make_shared<const std::map<std::string, std::string>>(std::move(users))),
      handler_(std::move(handler)) {}

// Hands out a shared pointer to a const map, so the caller can go on reading it without the lock.
std::shared_ptr<const std::map<std::string, std::string>> Service::Users() const {
  std::lock_guard lk(mu_);
  return users_;
}

// Returns null, with the connection already told to close, when shutdown has begun; the caller
// must then not serve it.
Service::TrackedPtr Service::Track(std::function<void()> close, const net::Executor& ex) {
  auto t = std::make_shared<Tracked>();
  t->close = std::move(close);
  t->idle_since = clock_->Now();
  {
    std::lock_guard lk(mu_);
    // Tested under the same lock as the insertion, so a connection is either in the list Shutdown
    // walks or turned away here.
    if (!shutting_) {
      conns_.push_back(t);
    } else {
      t->closed = true;
    }
  }
  if (t->closed) {
    t->close();
    return nullptr;
  }
  t->timer = clock_->NewTimer(ex);
  std::weak_ptr<Service> weak = weak_from_this();
  const auto at = t->idle_since + kServerIdleTimeout;
  // The timer is armed on the connection's own executor. The connection may have ended before this
  // task runs, so the closed mark is checked first.
  boost::asio::post(ex, [weak, t, at] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (t->closed) return;
    }
    ArmIdle(weak, t, at);
  });
  return t;
}

// On t's executor (where the connection was served).
void Service::Untrack(const TrackedPtr& t) {
  {
    std::lock_guard lk(mu_);
    // The mark stops a posted or pending idle check and keeps End and Shutdown from closing a
    // connection that is already finished.
    t->closed = true;
    std::erase(conns_, t);
  }
  t->timer->Cancel();
}

// Must be paired with End. The count in t decides when that connection is idle, the total when
// Shutdown may stop waiting.
void Service::Begin(const TrackedPtr& t) {
  std::lock_guard lk(mu_);
  ++t->active;
  ++active_;
}

void Service::End(const TrackedPtr& t) {
  bool close = false;
  std::shared_ptr<async::Latch> drained;
  {
    std::lock_guard lk(mu_);
    // Without a waiting Shutdown drained_ is null, and nothing is signalled. Moving it out leaves
    // it empty.
    if (--active_ == 0) drained = std::move(drained_);
    if (--t->active == 0) {
      t->idle_since = clock_->Now();
      // During shutdown a connection closes as soon as its own last request ends, without waiting
      // for requests on other connections.
      close = shutting_ && !t->closed;
      if (close) t->closed = true;
    }
  }
  if (close) t->close();
  if (drained) drained->CountDown();
}

size_t Service::Connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

int64_t Service::ActiveRequests() const {
  std::lock_guard lk(mu_);
  return active_;
}

// Closes t once it had no request in progress for the idle time. Runs on t's executor.
void Service::ArmIdle(std::weak_ptr<Service> weak, TrackedPtr t, clock::TimePoint at) {
  // t owns the timer, so a strong pointer in the timer's handler could keep both alive in a cycle.
  std::weak_ptr<Tracked> wt = t;
  t->timer->AsyncWait(at, [weak, wt](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    auto t = wt.lock();
    if (!self || !t) return;
    {
      std::lock_guard lk(self->mu_);
      if (t->closed) return;
      const auto now = self->clock_->Now();
      // Requests do not reset the timer; the check happens when it fires. With a timeout of T,
      // armed at 0, and a last request that ended at 0.4T, it fires at T and is armed again for
      // 1.4T. If a request is running, it looks again after another T. ArmIdle takes no lock, so
      // it can be called with mu_ held.
      if (t->active > 0 || now < t->idle_since + kServerIdleTimeout) {
        ArmIdle(weak, t, t->active > 0 ? now + kServerIdleTimeout : t->idle_since + kServerIdleTimeout);
        return;
      }
      t->closed = true;
    }
    t->close();
  });
}

// Closes idle connections first, then lets busy ones finish up to kShutdownLimit, and at last
// closes whatever is still open. Fails only if the limit was reached.
Task<Status> Service::Shutdown() {
  std::vector<TrackedPtr> idle;
  {
    std::lock_guard lk(mu_);
    shutting_ = true;
    for (const auto& t : conns_) {
      if (t->active == 0 && !t->closed) {
        t->closed = true;
        idle.push_back(t);
      }
    }
  }
  for (const auto& t : idle) t->close();
  // Ends at the last request's end (End) or at the limit, whichever is first.
  auto drained = std::make_shared<async::Latch>(1);
  // Shared with the timer's handler, which may outlive this coroutine's frame.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(mu_);
    // Looked at under the lock End uses to count down, so the last request is either already gone
    // here or finds drained_ set.
    if (active_ == 0) {
      drained->CountDown();
    } else {
      drained_ = drained;
    }
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = clock_->NewTimer(ex);
  timer->AsyncWait(clock_->Now() + kShutdownLimit, [drained, expired](boost::system::error_code ec) {
    if (ec) return;
    // Stored before the latch opens, so the woken coroutine sees that the limit ended the wait.
    expired->store(true);
    drained->CountDown();
  });
  (void)co_await drained->Wait();
  timer->Cancel();
  std::vector<TrackedPtr> rest;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : conns_) {
      if (!t->closed) {
        t->closed = true;
        rest.push_back(t);
      }
    }
  }
  for (const auto& t : rest) t->close();
  if (expired->load()) co_return Fail(Error::New("context deadline exceeded"));
  co_return Ok();
}

// The handler holds the service weakly; a request that starts after the service is gone returns
// without an answer. During a request, s keeps the service alive until End has run.
xhttp::Handler Service::Wrap(TrackedPtr t, net::NetAddrPtr local, net::NetAddrPtr remote) {
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak, t, local, remote](xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr r) -> Task<void> {
    auto s = weak.lock();
    if (!s) co_return;
    s->Begin(t);
    co_await s->ServeHTTP(std::move(w), std::move(r), local, remote);
    s->End(t);
  };
}

Task<void> Service::ServeConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  // Addresses and executor are taken now because conn is moved away further down.
  auto local = conn->LocalAddr();
  auto remote = conn->RemoteAddr();
  auto ex = conn->GetExecutor();
  // Closing may be asked for from another executor, such as the one running Shutdown, so it is
  // posted to the connection's own.
  auto t = Track([conn, ex] { boost::asio::post(ex, [conn] { (void)conn->Close(); }); }, ex);
  if (!t) co_return;
  auto h = Wrap(t, local, remote);
  xhttp::ServeOptions opt{.ctx = ctx_};
  co_await xhttp::ServeConn(std::move(conn), std::move(h), std::move(opt));
  Untrack(t);
}

Task<void> Service::ServeQUIC(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  auto local = conn->LocalAddr();
  auto remote = conn->RemoteAddr();
  auto h3 = http3::Connection::Server(conn);
  // Closing goes through the HTTP/3 connection, which the function keeps alive while it is
  // tracked.
  auto t = Track([h3] { (void)h3->Close(); }, conn->GetExecutor());
  if (!t) co_return;
  auto h = Wrap(t, local, remote);
  xhttp::ServeOptions opt{.ctx = ctx_};
  co_await xhttp::ServeHTTP3(h3, std::move(h), std::move(opt));
  Untrack(t);
}

Task<void> Service::ServeHTTP(xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr r,
                              net::NetAddrPtr local, net::NetAddrPtr remote) {
  auto self = shared_from_this();
  const std::string from = remote ? remote->String() : r->remote_addr;
  // This coroutine refers to the enclosing frame and to the caller's string, so each use is
  // awaited at once with a named string.
  auto refuse = [&](int status, const std::string& why) -> Task<void> {
    if (handler_.error) handler_.error("process connection from " + from + ": " + why);
    (void)co_await w->WriteHeader(status);
    (void)r->body->Close();
  };
  auto users = Users();
  auto user = VerifyBasic(r->header.Get("Proxy-Authorization"), *users);
  // Credentials come before everything else: a GET without valid ones gets 407, not 405.
  if (!user) {
    const std::string why = "authorization failed";
    co_await refuse(407, why);
    co_return;
  }
  if (r->method != "CONNECT") {
    const std::string why = "unexpected HTTP method " + r->method;
    co_await refuse(405, why);
    co_return;
  }
  const std::string& host = r->host;
  if (handler_.debug) {
    handler_.debug("[" + *user + "] request from " + from);
    handler_.debug("[" + *user + "] request to " + host);
  }
  // This has to come before the 200 below, since the status can no longer change once the head is
  // sent.
  if (host == kICMPHost && !handler_.new_icmp_connection) {
    (void)co_await w->WriteHeader(501);
    (void)co_await w->Flush();
    (void)r->body->Close();
    co_return;
  }
  // Answered with a bare 200 once the credentials are accepted; no channel is made and no handler
  // runs.
  if (host == kCheckHost) {
    (void)co_await w->WriteHeader(200);
    (void)co_await w->Flush();
    (void)r->body->Close();
    co_return;
  }
  if (auto st = co_await w->WriteHeader(200); !st) co_return;
  // The head is pushed out before any payload exists, because the client's side of the channel is
  // set up only when it arrives.
  if (auto st = co_await w->Flush(); !st) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, clock_, std::make_shared<ResponseSink>(w));
  ch->SetAddrs(local, remote);
  // The request body is available already, so the channel is set up at once and its reads do not
  // wait.
  ch->Setup(std::make_shared<RequestSource>(r->body), Error());
  if (host == kICMPHost) {
    auto ic = std::make_shared<IcmpConn>(ch);
    // The channel lasts as long as the handler: it is closed on return, even if a copy of ic was
    // kept.
    co_await handler_.new_icmp_connection(*user, ic);
    (void)ic->Close();
    co_return;
  }
  if (host == kUDPHost) {
    auto pc = std::make_shared<PacketConn>(ch, PacketConn::Side::kServer);
    // The destination is known only from the first record, so the handler cannot start until the
    // client has sent one.
    auto first = co_await pc->ReadRecord();
    if (!first) {
      (void)pc->Close();
      if (handler_.error) handler_.error("read first packet of " + from + ": " + first.error().Text());
      co_return;
    }
    // Worked out before the record is moved into Unread, which gives it back to the handler's
    // first read.
    auto dest = netip::SocksAddr::FromAddrPort(
        netip::AddrPort(first->addr.addr().Unmap(), first->addr.port()));
    pc->Unread(std::move(*first));
    if (handler_.new_packet_connection) {
      co_await handler_.new_packet_connection(*user, pc, remote, std::move(dest));
    }
    (void)pc->Close();
    co_return;
  }
  auto conn = std::make_shared<StreamConn>(ch);
  if (handler_.new_connection) {
    // Read deadlines bound single reads, as the engine's users of a stream expect; only the
    // channel's own deadline ends the whole channel.
    net::ConnPtr handed = net::deadline::NewDeadlineConn(conn, clock_);
    co_await handler_.new_connection(*user, std::move(handed), remote, ParseAuthority(host));
  }
  // Channel::CloseWrite does not check for a closed channel and the sink's Close does nothing, so
  // this mark is what stops a kept stream from ending the response after the handler returned.
  conn->CloseWrapper();
  (void)conn->Close();
}

}  // namespace orvane::transport::trusttunnel

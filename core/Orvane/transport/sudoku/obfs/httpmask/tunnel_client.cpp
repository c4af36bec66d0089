#include "transport/sudoku/obfs/httpmask/tunnel_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <deque>
#include <random>

#include "common/async/async.h"
#include "common/base64/base64.h"
#include "common/net/op_deadline.h"
#include "common/net/wrap/relay.h"
#include "common/net/wrap/websocket.h"
#include "common/runtime/run_on.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "component/tls/tls.h"
#include "transport/h2/session.h"
#include "transport/sudoku/obfs/httpmask/body.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/httpmask/preconnect.h"
#include "transport/sudoku/obfs/httpmask/ws.h"
#include "transport/websocket/websocket.h"

namespace orvane::transport::sudoku::httpmask {

namespace {

using body_detail::ChopCRLF;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// host:port split; false when it does not split.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    *host = std::string(s.substr(1, end - 1));
    *port = std::string(s.substr(end + 2));
    return true;
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}
std::string JoinHostPort(const std::string& h, const std::string& p) {
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + p;
}

std::mt19937_64& Gen() {
  thread_local std::mt19937_64 g(std::random_device{}());
  return g;
}
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& a) {
  return a[std::uniform_int_distribution<size_t>(0, N - 1)(Gen())];
}

}  // namespace

// One HTTP/2 connection of a transport and the requests it carries now.
struct H2Lane {
  h2::ClientSessionPtr session;
  int in_use = 0;                 // requests whose answers are not finished
  clock::TimePoint idle_since{};  // when in_use last fell to 0
};

namespace {

// The body of an HTTP/2 answer as a readable connection; closing it cancels the stream. The
// connection under it carries other streams: deadlines are not passed on (reads are bounded by
// their contexts).
class H2Body final : public net::ForwardingConn {
 public:
  explicit H2Body(h2::StreamPtr s) : net::ForwardingConn(s->Session()->Conn()), s_(std::move(s)) {}
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override { co_return Fail(net::ErrClosedPipe()); }
  Status Close() override {
    s_->Reset();
    return Ok();
  }
  Status SetDeadline(net::TimePoint) override { return Ok(); }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  h2::StreamPtr s_;
};

// An answer whose body is still to be read: over an HTTP/1.1 connection of its own (conn, with
// br and h1 framing the body), or as a stream of an HTTP/2 connection (lane, stream).
struct Response {
  int code = 0;
  std::string status;
  std::map<std::string, std::string> headers;  // lower-cased names, the first value of each
  net::ConnPtr body;
  std::shared_ptr<BufferedConn> br;
  std::shared_ptr<BodyReader> h1;
  net::ConnPtr conn;
  std::shared_ptr<H2Lane> lane;
  h2::StreamPtr stream;

  // Trailer fields (lower-cased names) once the body has ended.
  std::map<std::string, std::string> Trailers() const {
    if (h1) return h1->trailers();
    std::map<std::string, std::string> out;
    if (stream) {
      for (const auto& [k, v] : stream->Trailers()) out.emplace(strings::ToLower(k), v);
    }
    return out;
  }
};

bool NegotiatedH2(const net::ConnPtr& c) {
  auto t = std::dynamic_pointer_cast<component::tls::Conn>(c);
  return t && t->State().negotiated_protocol == "h2";
}

bool IsRetryable(const Error& e) {
  if (!e) return false;
  if (Is(e, net::ErrEOF()) || Is(e, net::ErrClosedPipe()) || Is(e, net::ErrClosed())) return true;
  const std::string t = strings::ToLower(e.Text());
  if (t.find("unexpected eof") != std::string::npos || t.find("server closed idle connection") != std::string::npos ||
      t.find("connection reset") != std::string::npos || t.find("broken pipe") != std::string::npos ||
      t.find("connection aborted") != std::string::npos || t.find("dial") != std::string::npos ||
      t.find("connect") != std::string::npos) {
    return true;
  }
  return e.Timeout();
}


constexpr auto kIdleLimit = std::chrono::seconds(30);
constexpr auto kResponseHeaderLimit = std::chrono::seconds(20);
// Receive windows of the HTTP/2 connections: each download may run 4 MiB ahead of its reader, and
// all the streams of one connection together 32 MiB (the most a connection holds unread).
constexpr uint32_t kH2StreamWindow = 4 << 20;
constexpr uint32_t kH2ConnectionWindow = 32 << 20;

}  // namespace

// The connections of one tunnel target: kept-alive ones waiting for the next request, and the
// preconnect dialer with its prepared pool. Lives on one executor: every connection it holds was
// dialled there and is used there only.
class TunnelTransport : public std::enable_shared_from_this<TunnelTransport> {
 public:
  TunnelTransport(net::Executor ex, HTTPDialTarget target, DialFunc dial, int max_idle, clock::ClockPtr clock,
                  component::ca::CertPoolPtr roots)
      : ex_(ex),
        target_(std::move(target)),
        max_idle_(max_idle > 0 ? static_cast<size_t>(max_idle) : 32),
        clock_(std::move(clock)),
        dialer_(std::make_shared<PreconnectDialer>(ex, target_, std::move(dial), clock_, std::move(roots))) {}
  ~TunnelTransport() {
    for (auto& l : lanes_) l->session->Close();
  }

  const net::Executor& executor() const { return ex_; }
  const HTTPDialTarget& target() const { return target_; }
  const clock::ClockPtr& clock() const { return clock_; }
  PreconnectDialer& dialer() { return *dialer_; }

  // Where one request goes, and whether it reuses a connection that served earlier requests or
  // was opened ahead.
  struct Carrier {
    net::ConnPtr conn;              // an HTTP/1.1 connection for this request alone
    std::shared_ptr<H2Lane> lane;   // or an HTTP/2 connection with a stream reserved on it
    bool reused = false;
  };

  // The carrier of one request: an HTTP/2 connection with room for another stream, else the most
  // recently parked kept-alive connection, else a prepared one (all reused), else a new one; when
  // fresh is asked for (a retry after a connection failed), an HTTP/2 connection still usable (so
  // not the one that failed) or a new one. A connection whose TLS handshake chose "h2" becomes
  // one more HTTP/2 connection of the transport.
  net::Task<Result<Carrier>> Get(const context::Context& ctx, bool fresh) {
    auto self = shared_from_this();
    if (auto lane = ReserveLane()) co_return Carrier{nullptr, lane, true};
    auto c = co_await GetConn(ctx, fresh);
    if (!c) co_return Fail(c.error());
    auto [conn, reused] = *c;
    if (!NegotiatedH2(conn)) co_return Carrier{conn, nullptr, reused};
    // Another request may have opened an HTTP/2 connection meanwhile: this one is then spare.
    if (auto lane = ReserveLane()) {
      (void)conn->Close();
      co_return Carrier{nullptr, lane, true};
    }
    h2::SessionOptions so;
    so.clock = clock_;
    so.stream_window = kH2StreamWindow;
    so.connection_window = kH2ConnectionWindow;
    auto s = h2::ClientSession::Start(conn, so);
    if (!s) {
      (void)conn->Close();
      co_return Fail(s.error());
    }
    auto lane = std::make_shared<H2Lane>();
    lane->session = *s;
    lane->in_use = 1;
    {
      std::lock_guard lk(mu_);
      lanes_.push_back(lane);
    }
    runtime::Spawn(ex_, WatchLane(weak_from_this(), lane, clock_), "sudoku-tunnel-h2-idle");
    co_return Carrier{nullptr, lane, reused};
  }

  // Whether a request would now find an HTTP/2 connection with room for its stream.
  bool H2Room() const {
    std::lock_guard lk(mu_);
    return std::any_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->session->Usable() && HasRoom(*l); });
  }

  // Ends one request's use of its HTTP/2 connection.
  void ReleaseLane(const std::shared_ptr<H2Lane>& lane) {
    std::lock_guard lk(mu_);
    if (--lane->in_use == 0) lane->idle_since = clock_->Now();
  }

  // HTTP/2 connections: open now, and of those how many carry no request.
  std::pair<size_t, size_t> H2Count() const {
    std::lock_guard lk(mu_);
    size_t idle = 0;
    for (const auto& l : lanes_) idle += l->in_use == 0;
    return {lanes_.size(), idle};
  }

  // A connection for one request: the most recently parked kept-alive one, else a prepared one
  // (both reused), else a new one; only a new one when fresh is asked for.
  net::Task<Result<std::pair<net::ConnPtr, bool>>> GetConn(const context::Context& ctx, bool fresh) {
    while (!fresh) {
      Idle e;
      {
        std::lock_guard lk(mu_);
        if (idle_.empty()) break;
        e = std::move(idle_.back());
        idle_.pop_back();
      }
      e.watch->taken = true;
      e.watch->stop();
      auto usable = co_await e.watch->usable.Wait();
      if (usable && *usable) co_return std::pair<net::ConnPtr, bool>{e.conn, true};
      (void)e.conn->Close();
    }
    // A prepared connection was opened earlier and may have been closed by the server since, as
    // a kept-alive one: it counts as reused.
    if (!fresh) {
      auto p = co_await dialer_->pool()->Take(ctx);
      if (!p) co_return Fail(p.error());
      if (*p) co_return std::pair<net::ConnPtr, bool>{*p, true};
    }
    auto c = co_await dialer_->DialFresh(ctx, "tcp", target_.url_host);
    if (!c) co_return Fail(c.error());
    co_return std::pair<net::ConnPtr, bool>{*c, false};
  }

  // Parks c for the next request; closed when max_idle already wait.
  void PutIdle(net::ConnPtr c) {
    auto w = std::make_shared<Watch>();
    auto [wctx, stop] = context::WithTimeout(context::WithClock(context::Background(), clock_), kIdleLimit);
    w->stop = stop;
    uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < max_idle_) {
        id = next_id_++;
        idle_.push_back(Idle{id, c, w});
      }
    }
    if (id == 0) {
      stop();
      (void)c->Close();
      return;
    }
    runtime::Spawn(ex_, WatchIdle(shared_from_this(), id, c, wctx, w), "sudoku-tunnel-idle");
  }

  // The kept-alive connections and the HTTP/2 connections that carry no request (before a retry,
  // so that it does not meet a broken one; streams of other tunnels are left alone).
  void CloseIdle() {
    std::deque<Idle> all;
    std::vector<std::shared_ptr<H2Lane>> lanes;
    {
      std::lock_guard lk(mu_);
      all.swap(idle_);
      for (auto it = lanes_.begin(); it != lanes_.end();) {
        const bool idle = (*it)->in_use == 0;
        if (idle || !(*it)->session->Usable()) {
          if (idle) lanes.push_back(*it);
          it = lanes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : all) {
      e.watch->stop();
      (void)e.conn->Close();
    }
    for (auto& l : lanes) l->session->Close(Error::New("http2: idle connection closed"));
  }
  // The kept-alive connections and the prepared pool, for good.
  void CloseIdleConnections() {
    CloseIdle();
    dialer_->Close();
  }

  size_t IdleCount() const {
    std::lock_guard lk(mu_);
    return idle_.size();
  }

 private:
  // An idle connection is read from while it waits: the server's close (or any byte, or the idle
  // limit) drops it; a request that takes it stops the read first.
  struct Watch {
    std::atomic<bool> taken{false};
    context::CancelFunc stop;
    async::SharedResult<bool> usable;
  };
  struct Idle {
    uint64_t id = 0;
    net::ConnPtr conn;
    std::shared_ptr<Watch> watch;
  };

  // Whether the peer lets one more stream open on l (on the executor).
  static bool HasRoom(const H2Lane& l) {
    return l.session->CanTakeNewStream() && static_cast<uint32_t>(l.in_use) < l.session->PeerMaxConcurrentStreams();
  }

  // A usable HTTP/2 connection with room for one more stream, reserved for the caller.
  std::shared_ptr<H2Lane> ReserveLane() {
    std::lock_guard lk(mu_);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      auto& l = *it;
      if (!l->session->Usable()) {
        it = lanes_.erase(it);
        continue;
      }
      if (HasRoom(*l)) {
        ++l->in_use;
        return l;
      }
      ++it;
    }
    return nullptr;
  }

  // Closes an HTTP/2 connection once it has carried no request for the idle limit; ends when the
  // connection ends or leaves the transport.
  static net::Task<void> WatchLane(std::weak_ptr<TunnelTransport> weak, std::shared_ptr<H2Lane> lane,
                                   clock::ClockPtr clock) {
    auto wake = clock->Now() + kIdleLimit;
    for (;;) {
      (void)co_await clock->SleepUntil(wake);
      auto self = weak.lock();
      if (!self || !lane->session->Usable()) co_return;
      bool close = false;
      {
        std::lock_guard lk(self->mu_);
        auto it = std::find(self->lanes_.begin(), self->lanes_.end(), lane);
        if (it == self->lanes_.end()) co_return;
        if (lane->in_use == 0 && clock->Now() - lane->idle_since >= kIdleLimit) {
          self->lanes_.erase(it);
          close = true;
        } else {
          wake = (lane->in_use == 0 ? lane->idle_since : clock->Now()) + kIdleLimit;
        }
      }
      if (close) {
        lane->session->Close(Error::New("http2: idle connection closed"));
        co_return;
      }
    }
  }

  static net::Task<void> WatchIdle(std::shared_ptr<TunnelTransport> self, uint64_t id, net::ConnPtr c,
                                   context::Context wctx, std::shared_ptr<Watch> w) {
    uint8_t b = 0;
    auto r = co_await context::Run(wctx, c->Read(std::span<uint8_t>(&b, 1)));
    // Stopped by a taker with nothing read and no end seen: the connection is as it was parked.
    const bool usable = w->taken && !r && !Is(r.error(), net::ErrEOF());
    bool drop = false;
    {
      std::lock_guard lk(self->mu_);
      auto it = std::find_if(self->idle_.begin(), self->idle_.end(), [&](const Idle& e) { return e.id == id; });
      if (it != self->idle_.end()) {
        self->idle_.erase(it);
        drop = true;
      }
    }
    if (drop) (void)c->Close();
    w->stop();
    w->usable.Set(usable);
  }

  net::Executor ex_;
  HTTPDialTarget target_;
  size_t max_idle_;
  clock::ClockPtr clock_;
  std::shared_ptr<PreconnectDialer> dialer_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<H2Lane>> lanes_;
};

namespace {

// One HTTP session of a tunnel: where its requests go and how they are signed.
struct Session {
  std::string mode;  // "stream" or "poll"
  TunnelDialOptions o;
  TunnelAuthPtr auth;
  std::shared_ptr<TunnelTransport> transport;
  bool own_transport = false;  // made for this tunnel alone: it ends with the tunnel
  std::string push_url, pull_url, fin_url, close_url;  // path and query

  const HTTPDialTarget& target() const { return transport->target(); }
  PreconnectDialer& dialer() const { return transport->dialer(); }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(o.clock->WallNow().time_since_epoch()).count();
  }

  // One request; the body of the answer stays to be read, then Finish hands the connection back.
  net::Task<Result<Response>> RoundTrip(const context::Context& ctx, std::string_view method, std::string url,
                                        std::string_view sign_path, std::string body,
                                        std::string_view content_type) const {
    const std::string tok = MakeToken(auth, mode, method, sign_path, Now());
    if (!tok.empty()) url = SetQueryParam(url, "auth", tok);
    // The header fields in order; over HTTP/1.1 also "Connection: keep-alive", which HTTP/2 has
    // no place for (its connections always stay).
    std::vector<std::pair<std::string, std::string>> fields = {
        {"User-Agent", std::string(Pick(kUserAgents))},
        {"Accept", std::string(Pick(kAccepts))},
        {"Accept-Language", std::string(Pick(kAcceptLanguages))},
        {"Accept-Encoding", std::string(Pick(kAcceptEncodings))},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"X-Sudoku-Tunnel", mode},
        {"X-Sudoku-Version", "1"}};
    if (!tok.empty()) fields.emplace_back("Authorization", "Bearer " + tok);
    if (!content_type.empty()) fields.emplace_back("Content-Type", std::string(content_type));
    if (method == "POST") fields.emplace_back("Content-Length", std::to_string(body.size()));
    std::string req = std::string(method) + " " + url + " HTTP/1.1\r\nHost: " + target().header_host + "\r\n";
    for (const auto& [k, v] : fields) {
      req += k + ": " + v + "\r\n";
      if (k == "Pragma") req += "Connection: keep-alive\r\n";
    }
    req += "\r\n";
    const size_t head_size = req.size();
    // At most one more attempt, on a connection that did not fail this request.
    for (bool fresh = false;; fresh = true) {
      auto got = co_await transport->Get(ctx, fresh);
      if (!got) co_return Fail(got.error());
      if (got->lane) {
        bool lost = false;
        auto r = co_await RoundTrip2(ctx, got->lane, method, url, fields, body, &lost);
        // A request that met a broken reused connection before any answer goes once more on a
        // new one.
        if (!r && lost && got->reused && !fresh && !ctx.Err()) continue;
        co_return r;
      }
      if (req.size() == head_size) req += body;
      net::ConnPtr c = got->conn;
      const bool reused = got->reused;
      // A kept-alive connection the server closed meanwhile fails before any byte of the answer:
      // the request then goes once more on a new connection.
      auto w = co_await context::Run(ctx, c->Write(Bytes(req)));
      if (!w) {
        (void)c->Close();
        if (reused && !fresh && !ctx.Err()) continue;
        co_return Fail(w.error());
      }
      Response r;
      r.conn = c;
      r.br = std::make_shared<BufferedConn>(c, 8192);
      auto [hctx, hcancel] = context::WithTimeout(ctx, kResponseHeaderLimit);
      std::string partial;
      auto status = co_await context::Run(hctx, r.br->ReadLine(&partial));
      if (!status) {
        hcancel();
        (void)c->Close();
        if (reused && partial.empty() && !fresh && !ctx.Err()) continue;
        co_return Fail(status.error());
      }
      const std::string_view sl = ChopCRLF(*status);
      if (!sl.starts_with("HTTP/1.") || sl.size() < 12) {
        hcancel();
        (void)c->Close();
        co_return Fail(Errorf("malformed HTTP response %q", std::string(sl)));
      }
      r.status = std::string(sl.substr(9));
      r.code = std::atoi(std::string(sl.substr(9, 3)).c_str());
      for (;;) {
        auto line = co_await context::Run(hctx, r.br->ReadLine(&partial));
        if (!line) {
          hcancel();
          (void)c->Close();
          co_return Fail(line.error());
        }
        const std::string_view l = ChopCRLF(*line);
        if (l.empty()) break;
        const size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        r.headers.emplace(strings::ToLower(strings::TrimSpace(l.substr(0, colon))),
                          std::string(strings::TrimSpace(l.substr(colon + 1))));
      }
      hcancel();
      BodyReader::Kind kind = BodyReader::Kind::kUntilEnd;
      int64_t length = 0;
      if (strings::ToLower(r.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
        kind = BodyReader::Kind::kChunked;
      } else if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
        kind = BodyReader::Kind::kLength;
        length = std::atoll(it->second.c_str());
      }
      r.h1 = std::make_shared<BodyReader>(r.br, kind, length);
      r.body = r.h1;
      co_return r;
    }
  }

  // One request as a stream of an HTTP/2 connection (its reservation taken over: ended by Finish,
  // or here on failure). *lost tells that a failure came with the end of the whole connection
  // (not a refusal of this stream).
  net::Task<Result<Response>> RoundTrip2(const context::Context& ctx, std::shared_ptr<H2Lane> lane,
                                         std::string_view method, const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         const std::string& body, bool* lost) const {
    h2::Headers hs = {{":method", std::string(method)},
                      {":scheme", target().scheme},
                      {":authority", target().header_host},
                      {":path", url}};
    for (const auto& [k, v] : fields) hs.emplace_back(strings::ToLower(k), v);
    auto opened = co_await lane->session->OpenAsync(std::move(hs), !body.empty());
    if (!opened) {
      transport->ReleaseLane(lane);
      *lost = true;
      co_return Fail(opened.error());
    }
    h2::StreamPtr st = *opened;
    auto fail = [&](Error e) -> Result<Response> {
      st->Reset();
      transport->ReleaseLane(lane);
      *lost = !lane->session->Usable();
      return Fail(std::move(e));
    };
    if (!body.empty()) {
      auto w = co_await context::Run(ctx, st->Write(Bytes(body)));
      if (!w) co_return fail(w.error());
      st->CloseWrite();
    }
    auto [hctx, hcancel] = context::WithTimeout(ctx, kResponseHeaderLimit);
    auto head = co_await context::Run(hctx, st->AwaitResponse());
    hcancel();
    if (!head) co_return fail(head.error());
    Response r;
    r.code = head->status;
    r.status = std::to_string(head->status) + " " +
               std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(head->status)));
    for (const auto& [k, v] : head->headers) r.headers.emplace(strings::ToLower(k), v);
    r.lane = std::move(lane);
    r.stream = st;
    r.body = std::make_shared<H2Body>(st);
    co_return r;
  }

  // Ends the use of r's connection: kept alive for the next request when its answer was read to
  // the end and the server did not ask to close, else closed.
  void Finish(Response& r, bool read_to_end) const {
    if (r.lane) {
      if (!read_to_end || !r.stream->Ended()) r.stream->Reset();
      transport->ReleaseLane(std::exchange(r.lane, nullptr));
      return;
    }
    if (!r.conn) return;
    auto c = std::exchange(r.conn, nullptr);
    const bool keep = read_to_end && r.h1 && r.h1->Ended() && r.br->Buffered().empty() &&
                      strings::ToLower(r.headers["connection"]).find("close") == std::string::npos;
    if (keep) {
      transport->PutIdle(std::move(c));
    } else {
      (void)c->Close();
    }
  }
};

net::Task<std::string> ReadSmallBody(const context::Context& ctx, const Session& s, Response& r) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  bool ended = false;
  while (out.size() < 4096) {
    auto n = co_await context::Run(ctx, r.body->Read(std::span<uint8_t>(buf).first(4096 - out.size())));
    if (!n) {
      ended = Is(n.error(), net::ErrEOF());
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  s.Finish(r, ended);
  co_return out;
}

net::Task<void> SleepFor(const clock::ClockPtr& c, clock::Duration d) { (void)co_await c->SleepUntil(c->Now() + d); }
// The same, cut short when ctx ends.
net::Task<void> SleepFor(const context::Context& ctx, const clock::ClockPtr& c, clock::Duration d) {
  (void)co_await context::Run(ctx, c->SleepUntil(c->Now() + d));
}

// Receives from ch until at passes. Unlike a receive under a deadline context, a chunk taken
// from ch is returned even when at passes meanwhile: a write is never lost to the tick.
net::Task<Result<std::vector<uint8_t>>> ReceiveUntil(async::Channel<std::vector<uint8_t>>& ch, clock::Clock& clk,
                                                      clock::TimePoint at) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto timer = clk.NewTimer(ex);
  timer->AsyncWait(at, [signal](boost::system::error_code ec) {
    if (!ec) signal->emit(boost::asio::cancellation_type::terminal);
  });
  auto [ep, r] = co_await boost::asio::co_spawn(
      ex, ch.Receive(),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  timer->Cancel();
  if (ep) std::rethrow_exception(ep);
  co_return std::move(r);
}

bool MultiplexOn(std::string_view m) { return strings::ToLower(strings::TrimSpace(m)) == "on"; }

net::Task<Result<std::shared_ptr<Session>>> DialSession(const context::Context& ctx,
                                                        std::shared_ptr<TunnelTransport> transport, bool own,
                                                        const TunnelDialOptions& o, std::string mode) {
  auto s = std::make_shared<Session>();
  s->mode = mode;
  s->o = o;
  s->auth = TunnelAuth::New(o.auth_key, std::chrono::seconds(0));
  s->transport = std::move(transport);
  s->own_transport = own;
  std::string url = JoinPathRoot(o.path_root, "/session");
  const bool early = o.early_handshake && !o.early_handshake->request_payload.empty();
  if (early) {
    const auto& p = o.early_handshake->request_payload;
    url = SetQueryParam(url, "ed", base64::Encode(base64::kRawURLEncoding,
                                                  {reinterpret_cast<const char*>(p.data()), p.size()}));
  }
  // The warm-up starts with the authorize request; a failed dial cancels it. A transport of this
  // tunnel alone ends with the failure; a shared one stays usable. A transport that holds an
  // HTTP/2 connection with room carries the tunnel's requests there and dials nothing: no warm-up.
  context::CancelFunc cancel_warmup = [] {};
  if (!s->transport->H2Room()) cancel_warmup = s->dialer().Preconnect(ctx, MultiplexOn(o.multiplex) ? 4 : 3);
  auto fail = [&](Error e) -> Result<std::shared_ptr<Session>> {
    cancel_warmup();
    if (own) s->transport->CloseIdleConnections();
    return Fail(std::move(e));
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = co_await s->RoundTrip(ctx, "GET", url, "/session", "", "");
    if (!r) {
      if (attempt < 2 && IsRetryable(r.error()) && !ctx.Err()) {
        s->transport->CloseIdle();
        co_await SleepFor(o.clock, std::chrono::milliseconds(25));
        continue;
      }
      co_return fail(r.error());
    }
    const std::string body = co_await ReadSmallBody(ctx, *s, *r);
    if (r->code == 200) {
      auto a = ParseAuthorizeResponse(body);
      if (!a)
        co_return fail(
            Errorf("%s authorize failed: %q", mode, std::string(strings::TrimSpace(body))));
      if (early && !a->early_payload.empty() && o.early_handshake->handle_response) {
        if (auto st = co_await o.early_handshake->handle_response(std::move(a->early_payload)); !st) {
          co_return fail(st.error());
        }
      }
      const std::string up = JoinPathRoot(o.path_root, "/api/v1/upload");
      const std::string t = SetQueryParam("", "token", a->token).substr(1);
      s->push_url = up + "?" + t;
      s->pull_url = JoinPathRoot(o.path_root, "/stream") + "?" + t;
      s->fin_url = up + "?" + t + "&fin=1";
      s->close_url = up + "?" + t + "&close=1";
      co_return s;
    }
    if (attempt < 2 && r->code >= 500) {
      s->transport->CloseIdle();
      co_await SleepFor(o.clock, std::chrono::milliseconds(25));
      continue;
    }
    co_return fail(Errorf("%s authorize bad status: %s (%s)", mode, r->status,
                          std::string(strings::TrimSpace(body))));
  }
  co_return fail(Error::New("unreachable"));
}

net::Task<Status> SendSessionControl(std::shared_ptr<Session> s, std::string url) {
  auto [ctx, cancel] = context::WithTimeout(context::WithClock(context::Background(), s->o.clock), std::chrono::seconds(5));
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = co_await s->RoundTrip(ctx, "POST", url, "/api/v1/upload", "", "");
    if (!r) {
      last = r.error();
      if (!ctx.Err() && IsRetryable(last)) continue;
      break;
    }
    (void)co_await ReadSmallBody(ctx, *s, *r);
    if (r->code == 200 || (attempt > 0 && (r->code == 403 || r->code == 404 || r->code == 410))) {
      cancel();
      co_return Ok();
    }
    cancel();
    co_return Fail(Errorf("session control bad status: %s", r->status));
  }
  cancel();
  co_return Fail(last ? last : Error::New("session control failed"));
}

class TunnelConn final : public net::Conn,
                         public net::wrap::WriteCloser,
                         public HTTPMaskReadyWaiter,
                         public std::enable_shared_from_this<TunnelConn> {
 public:
  // ex: where the tunnel's requests run (its transport's executor); user_ex: where its user is.
  TunnelConn(net::Executor ex, net::Executor user_ex, std::shared_ptr<Session> s)
      : ex_(std::move(ex)),
        user_ex_(std::move(user_ex)),
        s_(std::move(s)),
        wr_dl_(user_ex_, s_->o.clock) {
    auto [ctx, cancel] = context::WithCancel(context::WithClock(context::Background(), s_->o.clock));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void Start() {
    runtime::Spawn(ex_, PullLoop(shared_from_this()), "sudoku-tunnel-pull");
    runtime::Spawn(ex_, PushLoop(shared_from_this()), "sudoku-tunnel-push");
    if (MultiplexOn(s_->o.multiplex)) {
      runtime::Spawn(ex_, s_->dialer().MaintainPreconnect(ctx_, 1), "sudoku-tunnel-preconnect");
    }
  }
  net::Task<Status> WaitHTTPMaskReady(const context::Context& ctx) override {
    auto closed_err = [self = shared_from_this()] { return self->CloseErr(); };
    if (auto st = co_await readiness_.Wait(ctx, closed_latch_, closed_err); !st) co_return st;
    if (MultiplexOn(s_->o.multiplex)) co_return co_await s_->dialer().pool()->WaitReady(ctx, closed_latch_, 1);
    co_return Ok();
  }
  bool poll() const { return s_->mode == "poll"; }

  net::Executor GetExecutor() const override { return user_ex_; }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t{0};
    if (read_buf_.empty()) {
      auto c = co_await rx_.Receive();
      if (!c) co_return Fail(read_eof_ && !closed_ ? net::ErrEOF() : CloseErr());
      read_buf_ = std::move(*c);
    }
    const size_t n = std::min(b.size(), read_buf_.size());
    std::memcpy(b.data(), read_buf_.data(), n);
    read_buf_.erase(read_buf_.begin(), read_buf_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return size_t{0};
    if (closed_) co_return Fail(CloseErr());
    if (write_closed_) co_return Fail(net::ErrClosedPipe());
    if (wr_dl_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    // The queue fills while the uploads wait: the wait for room ends at the write deadline, also
    // one set while the write waits.
    auto outer = (co_await boost::asio::this_coro::cancellation_state).slot();
    auto ex = co_await boost::asio::this_coro::executor;
    auto [ep, st] = co_await boost::asio::co_spawn(
        ex, write_ch_.Send(std::vector<uint8_t>(b.begin(), b.end())),
        boost::asio::bind_cancellation_slot(wr_dl_.Begin(outer),
                                            boost::asio::as_tuple(boost::asio::use_awaitable)));
    const auto why = wr_dl_.End();
    if (ep) std::rethrow_exception(ep);
    if (!st) {
      if (closed_) co_return Fail(CloseErr());
      if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
      if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
      co_return Fail(net::ErrClosedPipe());
    }
    co_return b.size();
  }
  net::Task<Status> CloseWrite() override {
    if (!write_closed_.exchange(true)) write_ch_.Close();
    co_await write_done_.Wait();
    if (Error e = WriteErr()) co_return Fail(e);
    co_return Ok();
  }
  Status Close() override {
    CloseWithError(net::ErrClosedPipe());
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  // Bounds the writes, on the user's executor (where they run).
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &TunnelConn::wr_dl_, t);
  }

  // Any executor may close the tunnel: its user's (Close) or the loops'.
  void CloseWithError(Error reason) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        close_err_ = reason ? reason : net::ErrClosedPipe();
        closed_ = true;
        first = true;
      }
    }
    if (first) {
      rx_.Close();
      write_ch_.Close();
      cancel_();
      closed_latch_->CountDown();
      if (s_->own_transport) s_->dialer().Close();  // the tunnel's own pool ends with it
    }
    runtime::Spawn(ex_, [](std::shared_ptr<Session> s) -> net::Task<void> {
      (void)co_await SendSessionControl(s, s->close_url);
      if (s->own_transport) s->transport->CloseIdleConnections();
    }(s_), "sudoku-tunnel-close");
  }

 private:
  Error CloseErr() const {
    std::lock_guard lk(mu_);
    return close_err_ ? close_err_ : net::ErrClosedPipe();
  }
  Error WriteErr() const {
    std::lock_guard lk(mu_);
    return write_err_;
  }
  void SetWriteErr(Error e) {
    std::lock_guard lk(mu_);
    if (!write_err_) write_err_ = std::move(e);
  }

  static net::Task<void> PullLoop(std::shared_ptr<TunnelConn> self) {
    auto& s = *self->s_;
    const std::string word = s.mode;
    clock::Duration backoff = std::chrono::milliseconds(10);
    int errors = 0, quick_empty = 0;
    std::vector<uint8_t> buf(32768);
    while (!self->closed_) {
      auto [rctx, rcancel] = self->poll() ? context::WithTimeout(self->ctx_, std::chrono::seconds(30))
                                          : context::WithCancel(self->ctx_);
      const auto started = s.o.clock->Now();
      auto r = co_await s.RoundTrip(rctx, "GET", s.pull_url, "/stream", "", "");
      if (!r) {
        rcancel();
        if (self->closed_) co_return;
        if (!IsRetryable(r.error()) || errors > 11) {
          self->CloseWithError(Errorf("%s pull request failed: %w", word, r.error()));
          co_return;
        }
        s.transport->CloseIdle();  // the retry must not meet another broken kept-alive connection
        co_await SleepFor(self->ctx_, s.o.clock, backoff);
        backoff = std::min<clock::Duration>(backoff * 2, std::chrono::milliseconds(250));
        ++errors;
        continue;
      }
      if (r->code == 200) {
        self->readiness_.MarkPullReady();
        bool any = false;
        auto last_data = started;
        Error end;
        if (!self->poll()) {
          for (;;) {
            auto n = co_await context::Run(rctx, r->body->Read(buf));
            if (!n) {
              end = n.error();
              break;
            }
            any = true;
            last_data = s.o.clock->Now();
            if (!(co_await self->rx_.Send(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))))) {
              s.Finish(*r, false);
              rcancel();
              co_return;
            }
          }
        } else {
          BufferedConn lines(r->body, 65536 + 2);
          for (;;) {
            std::string partial;
            auto l = co_await context::Run(rctx, lines.ReadLine(&partial));
            if (!l) {
              end = l.error();
              break;
            }
            const std::string_view t = strings::TrimSpace(*l);
            if (t.empty()) continue;
            auto d = base64::Decode(base64::kStdEncoding, t);
            if (!d) {
              s.Finish(*r, false);
              rcancel();
              self->CloseWithError(Errorf("poll pull decode failed: %w", d.error()));
              co_return;
            }
            if (d->empty()) continue;
            any = true;
            last_data = s.o.clock->Now();
            if (!(co_await self->rx_.Send(std::vector<uint8_t>(d->begin(), d->end())))) {
              s.Finish(*r, false);
              rcancel();
              co_return;
            }
          }
        }
        s.Finish(*r, Is(end, net::ErrEOF()));
        rcancel();
        const bool announced =
            strings::ToLower(r->headers["trailer"]).find("x-sudoku-stream-eof") !=
            std::string::npos;
        if (Is(end, net::ErrEOF())) {
          const auto trailers = r->Trailers();
          auto it = trailers.find("x-sudoku-stream-eof");
          if (it != trailers.end() && it->second == "1") {
            self->read_eof_ = true;
            self->rx_.Close();
            co_return;
          }
        } else if (!self->closed_ && !IsRetryable(end)) {
          self->CloseWithError(Errorf("%s pull read failed: %w", word, end));
          co_return;
        }
        if (self->write_closed_ && !announced) {
          if (any && s.o.clock->Now() - last_data <= std::chrono::seconds(1)) {
            self->CloseWithError(net::ErrEOF());
            co_return;
          }
          if (!any && s.o.clock->Now() - started <= std::chrono::seconds(1) && ++quick_empty >= 2) {
            self->CloseWithError(net::ErrEOF());
            co_return;
          }
        } else {
          quick_empty = 0;
        }
        if (!any && !self->poll()) co_await SleepFor(self->ctx_, s.o.clock, std::chrono::milliseconds(25));
        backoff = std::chrono::milliseconds(10);
        errors = 0;
        continue;
      }
      (void)co_await ReadSmallBody(rctx, s, *r);
      rcancel();
      if (r->code == 408 || r->code == 429 || r->code >= 500) {
        co_await SleepFor(self->ctx_, s.o.clock, std::chrono::milliseconds(10));
        backoff = std::chrono::milliseconds(20);
        errors = 1;
        continue;
      }
      if (self->write_closed_ && (r->code == 403 || r->code == 410)) {
        self->CloseWithError(net::ErrEOF());
      } else {
        self->CloseWithError(Errorf("%s pull bad status: %s", word, r->status));
      }
      co_return;
    }
  }

  // The bytes waiting for the next upload: the raw bytes in the split form, lines of standard
  // padded base64 (one line per piece of at most 16 KiB of one write) in the poll form.
  struct Batch {
    std::string body;
    size_t raw = 0;
  };

  // One upload of the batch, retried while the failure is transient; the batch is emptied once
  // the server took it.
  static net::Task<Status> Flush(std::shared_ptr<TunnelConn> self, Batch& batch) {
    if (batch.body.empty()) co_return Ok();
    auto& s = *self->s_;
    // A batch is sent again only when it cannot have been delivered: the server answered 408, 429
    // or 5xx, or the connection was never made. 13 attempts, 10 ms doubling to 250 ms between.
    clock::Duration delay = std::chrono::milliseconds(10);
    for (int attempt = 0;; ++attempt) {
      if (self->closed_) co_return Fail(self->CloseErr());
      auto [uctx, ucancel] = context::WithTimeout(self->ctx_, std::chrono::seconds(20));
      const char* type = self->poll() ? "text/plain" : "application/octet-stream";
      auto r = co_await s.RoundTrip(uctx, "POST", s.push_url, "/api/v1/upload", batch.body, type);
      Error failure;
      bool retry = false;
      if (!r) {
        failure = r.error();
        retry = IsTunnelDialError(failure);
      } else {
        (void)co_await ReadSmallBody(uctx, s, *r);
        if (r->code == 200) {
          ucancel();
          batch.body.clear();
          batch.raw = 0;
          self->readiness_.MarkPushReady();
          co_return Ok();
        }
        failure = Errorf("bad status: %s", r->status);
        retry = r->code >= 500 || r->code == 408 || r->code == 429;
      }
      ucancel();
      if (!retry || attempt >= 12) co_return Fail(failure);
      s.transport->CloseIdle();
      auto slept = co_await context::Run(self->ctx_, s.o.clock->SleepUntil(s.o.clock->Now() + delay));
      if (!slept || self->closed_) co_return Fail(self->poll() ? self->CloseErr() : net::ErrClosedPipe());
      delay = std::min<clock::Duration>(delay * 2, std::chrono::milliseconds(250));
    }
  }

  // Adds one write to the batch, uploading first what would make the batch too large. *flushed
  // tells whether an upload went out (the tick then starts again).
  static net::Task<Status> Append(std::shared_ptr<TunnelConn> self, Batch& batch, const std::vector<uint8_t>& chunk,
                                  bool* flushed) {
    if (!self->poll()) {
      if (!batch.body.empty() && batch.body.size() + chunk.size() > kSplitBatch) {
        if (auto st = co_await Flush(self, batch); !st) co_return st;
        *flushed = true;
      }
      batch.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());  // may exceed the batch size
      batch.raw = batch.body.size();
      co_return Ok();
    }
    for (size_t at = 0; at < chunk.size(); at += kPollPiece) {
      const size_t n = std::min(kPollPiece, chunk.size() - at);
      const size_t encoded = (n + 2) / 3 * 4;
      if (!batch.body.empty() &&
          (batch.raw + n > kPollBatch || batch.body.size() + encoded + 1 > kPollBody)) {
        if (auto st = co_await Flush(self, batch); !st) co_return st;
        *flushed = true;
      }
      batch.body += base64::Encode(base64::kStdEncoding, {reinterpret_cast<const char*>(chunk.data() + at), n});
      batch.body += '\n';
      batch.raw += n;
    }
    co_return Ok();
  }

  // Uploads are batched on a 5 ms tick that starts when the previous upload ended: the writes
  // queued meanwhile leave together at the next tick, or at once when the batch is full. An idle
  // connection does not wake on the tick: the first write after a pause waits for the tick due
  // next, as counted from the last upload.
  static net::Task<void> PushLoop(std::shared_ptr<TunnelConn> self) {
    const auto& clk = self->s_->o.clock;
    const std::string word = self->s_->mode;
    const size_t full = self->poll() ? kPollBatch : kSplitBatch;
    Batch batch;
    clock::TimePoint armed = clk->Now();
    clock::TimePoint tick = armed + kPushTick;
    Error result;
    for (;;) {
      Result<std::vector<uint8_t>> c = Fail(Error::New("no chunk"));
      if (batch.body.empty()) {
        c = co_await self->write_ch_.Receive();
        if (c) {
          const auto since = clk->Now() - armed;
          tick = armed + kPushTick * (since / kPushTick + 1);
        }
      } else {
        c = co_await ReceiveUntil(self->write_ch_, *clk, tick);
      }
      if (self->closed_) {
        result = self->CloseErr();
        break;
      }
      Status st = Ok();
      if (c) {
        bool flushed = false;
        st = co_await Append(self, batch, *c, &flushed);
        if (st && batch.raw >= full) {
          st = co_await Flush(self, batch);
          flushed = true;
        }
        if (st && flushed) {
          armed = clk->Now();
          tick = armed + kPushTick;
        }
      } else if (!Is(c.error(), async::ErrChannelClosed())) {  // the tick
        st = co_await Flush(self, batch);
        armed = clk->Now();
        tick = armed + kPushTick;
      } else {
        // The write side closed: the queue is drained (a closed queue hands out what it holds
        // first); what is left goes up, then the half-close.
        st = co_await Flush(self, batch);
        if (st) {
          if (auto fin = co_await SendSessionControl(self->s_, self->s_->fin_url); !fin) {
            result = Errorf("%s FIN failed: %w", word, fin.error());
            self->CloseWithError(result);
          }
          break;
        }
      }
      if (!st) {
        result = Errorf("%s push flush failed: %w", word, st.error());
        if (!self->closed_) self->CloseWithError(result);  // a closed connection sent its close request
        break;
      }
    }
    if (result) self->SetWriteErr(result);
    self->write_done_.CountDown();
  }

  static constexpr size_t kSplitBatch = 256 * 1024;  // buffered bytes that make a split upload leave
  static constexpr size_t kPollBatch = 65536;        // raw bytes that make a poll upload leave
  static constexpr size_t kPollBody = 131072;        // encoded bytes a poll upload holds at most
  static constexpr size_t kPollPiece = 16384;        // raw bytes of one poll line at most
  static constexpr clock::Duration kPushTick = std::chrono::milliseconds(5);

  net::Executor ex_, user_ex_;
  std::shared_ptr<Session> s_;
  net::OpDeadline wr_dl_;  // used on user_ex_
  context::Context ctx_ = context::Background();
  context::CancelFunc cancel_;
  async::Channel<std::vector<uint8_t>> rx_{64};
  async::Channel<std::vector<uint8_t>> write_ch_{64};
  async::Latch write_done_{1};
  std::shared_ptr<async::Latch> closed_latch_ = std::make_shared<async::Latch>(1);
  TunnelReadiness readiness_;
  mutable std::mutex mu_;  // close_err_ and write_err_
  std::atomic<bool> closed_{false}, write_closed_{false}, read_eof_{false};
  Error close_err_, write_err_;
  std::vector<uint8_t> read_buf_;
};

// The session and its connection, on the transport's executor.
net::Task<Result<std::shared_ptr<TunnelConn>>> OpenTunnel(context::Context ctx, std::shared_ptr<TunnelTransport> t,
                                                          bool own, TunnelDialOptions o, std::string mode,
                                                          net::Executor user_ex) {
  auto s = co_await DialSession(ctx, t, own, o, mode);
  if (!s) co_return Fail(s.error());
  auto c = std::make_shared<TunnelConn>(t->executor(), std::move(user_ex), *s);
  c->Start();
  co_return c;
}

net::Task<Result<net::ConnPtr>> DialForm(const context::Context& ctx, std::shared_ptr<TunnelTransport> t, bool own,
                                         const TunnelDialOptions& o, std::string mode) {
  auto here = co_await boost::asio::this_coro::executor;
  const net::Executor home = t->executor();
  auto opened = co_await runtime::RunOn(home, OpenTunnel(ctx, std::move(t), own, o, std::move(mode), here));
  if (!opened) co_return Fail(opened.error());
  std::shared_ptr<TunnelConn> c = *opened;
  if (o.early_handshake && o.early_handshake->wrap_conn &&
      (!o.early_handshake->ready || o.early_handshake->ready())) {
    auto w = o.early_handshake->wrap_conn(c);
    if (!w) {
      c->CloseWithError(net::ErrClosedPipe());
      co_return Fail(w.error());
    }
    if (*w) co_return *w;
    co_return net::ConnPtr(c);
  }
  if (o.upgrade) {
    auto u = co_await o.upgrade(c);
    if (!u) {
      c->CloseWithError(net::ErrClosedPipe());
      co_return Fail(u.error());
    }
    if (*u) co_return *u;
  }
  co_return net::ConnPtr(c);
}

// A transport for one tunnel of the package function, on the caller's executor.
net::Task<Result<net::ConnPtr>> DialOwnForm(const context::Context& ctx, const std::string& server,
                                            const TunnelDialOptions& o, std::string mode) {
  if (!o.dial_context) co_return Fail("httpmask: DialContext is nil");
  auto target = NormalizeHTTPDialTarget(server, o.tls_enabled, o.host_override);
  if (!target) co_return Fail(target.error());
  auto t = std::make_shared<TunnelTransport>(co_await boost::asio::this_coro::executor, *target, o.dial_context, 32,
                                             o.clock, o.roots);
  co_return co_await DialForm(ctx, std::move(t), true, o, std::move(mode));
}

// Returns the early handshake's wrapping when it is complete, else the upgrade's, else c.
net::Task<Result<net::ConnPtr>> EarlyOrUpgrade(net::ConnPtr c, const TunnelDialOptions& o) {
  if (o.early_handshake && o.early_handshake->wrap_conn &&
      (!o.early_handshake->ready || o.early_handshake->ready())) {
    auto w = o.early_handshake->wrap_conn(c);
    if (!w) co_return Fail(w.error());
    co_return *w ? *w : c;
  }
  if (o.upgrade) {
    auto u = co_await o.upgrade(c);
    if (!u) co_return Fail(u.error());
    co_return *u ? *u : c;
  }
  co_return c;
}

// The answer head of the upgrade, read a byte at a time so that the frames behind it stay
// buffered.
net::Task<Result<std::string>> ReadAnswerHead(net::wrap::BufferedConn& c) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= 8192) co_return Fail(Error::New("websocket: upgrade answer too large"));
    auto b = co_await c.ReadByte();
    if (!b) co_return Fail(b.error());
    head.push_back(static_cast<char>(*b));
  }
  co_return head;
}

net::Task<Result<net::ConnPtr>> DialWS(const context::Context& ctx, const std::string& server,
                                       const TunnelDialOptions& o) {
  if (!o.dial_context) co_return Fail("httpmask: DialContext is nil");
  auto t = NormalizeWSDialTarget(server, o.tls_enabled, o.host_override);
  if (!t) co_return Fail(t.error());
  const auto auth = TunnelAuth::New(o.auth_key, std::chrono::seconds(0));
  std::string target = JoinPathRoot(o.path_root, "/ws");
  if (o.early_handshake && !o.early_handshake->request_payload.empty()) {
    const auto& p = o.early_handshake->request_payload;
    target = SetQueryParam(target, "ed", base64::Encode(base64::kRawURLEncoding,
                                                        {reinterpret_cast<const char*>(p.data()), p.size()}));
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(o.clock->WallNow().time_since_epoch()).count();
  const std::string tok = MakeToken(auth, "ws", "GET", "/ws", now);
  if (!tok.empty()) target = SetQueryParam(target, "auth", tok);
  uint8_t key_raw[16];
  for (auto& b : key_raw) b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(Gen()));
  const std::string key = base64::Encode(base64::kStdEncoding, {reinterpret_cast<const char*>(key_raw), sizeof key_raw});
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + t->header_host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: " + std::string(Pick(kUserAgents)) +
                    "\r\nAccept: " + std::string(Pick(kAccepts)) + "\r\nAccept-Language: " +
                    std::string(Pick(kAcceptLanguages)) + "\r\nAccept-Encoding: " +
                    std::string(Pick(kAcceptEncodings)) +
                    "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nX-Sudoku-Tunnel: ws\r\n"
                    "X-Sudoku-Version: 1\r\n";
  if (!tok.empty()) req += "Authorization: Bearer " + tok + "\r\n";
  req += "\r\n";
  auto c = co_await o.dial_context(ctx, "tcp", t->dial_address);
  if (!c) co_return Fail(c.error());
  if (t->scheme == "wss") {
    c = co_await TunnelTLSClient(ctx, *c, t->server_name, o.clock, o.roots);
    if (!c) co_return Fail(c.error());
  }
  net::ConnPtr raw = *c;
  auto fail = [&raw](Error e) -> Result<net::ConnPtr> {
    (void)raw->Close();
    return Fail(std::move(e));
  };
  if (auto w = co_await context::Run(ctx, raw->Write(Bytes(req))); !w) co_return fail(w.error());
  auto br = std::make_shared<net::wrap::BufferedConn>(raw);
  auto head = co_await context::Run(ctx, ReadAnswerHead(*br));
  if (!head) co_return fail(head.error());
  auto ans = websocket::ParseAnswerHead(*head);
  if (!ans) co_return fail(ans.error());
  if (ans->code != 101) co_return fail(Errorf("websocket: bad handshake: %s", ans->status));
  const std::string* accept = ans->headers.Get("Sec-WebSocket-Accept");
  if (!accept || strings::TrimSpace(*accept) != net::wrap::GetWebSocketSecAccept(key)) {
    co_return fail(Error::New("websocket: bad handshake"));
  }
  if (o.early_handshake && o.early_handshake->handle_response) {
    for (const auto& [name, value] : ans->headers.fields) {
      if (strings::ToLower(name) != "x-sudoku-early") continue;
      auto d = base64::Decode(base64::kRawURLEncoding, strings::TrimSpace(value));
      if (!d) co_return fail(d.error());
      auto st = co_await o.early_handshake->handle_response(std::vector<uint8_t>(d->begin(), d->end()));
      if (!st) co_return fail(st.error());
    }
  }
  auto ws = std::make_shared<WSStreamConn>(br, true, o.clock);
  auto out = co_await EarlyOrUpgrade(ws, o);
  if (!out) {
    (void)ws->Close();
    co_return Fail(out.error());
  }
  co_return *out;
}

}  // namespace

Result<HTTPDialTarget> NormalizeHTTPDialTarget(std::string_view server_address, bool tls,
                                               std::string_view host_override) {
  std::string host, port;
  if (!SplitHostPort(server_address, &host, &port)) {
    return Fail(Errorf("invalid server address %q: %w", std::string(server_address),
                       Errorf("address %s: missing port in address", std::string(server_address))));
  }
  std::string name = host;
  if (!host_override.empty()) {
    std::string oh, op;
    if (SplitHostPort(host_override, &oh, &op)) {
      if (!oh.empty()) name = oh;
      if (!op.empty()) port = op;
    } else {
      name = std::string(host_override);
    }
  }
  HTTPDialTarget t;
  t.scheme = tls ? "https" : "http";
  t.url_host = JoinHostPort(name, port);
  t.dial_address = JoinHostPort(host, port);
  t.server_name = TrimPortForHost(name);
  const std::string def = tls ? "443" : "80";
  t.header_host = port == def ? (name.find(':') != std::string::npos ? "[" + name + "]" : name) : t.url_host;
  return t;
}

Result<WSDialTarget> NormalizeWSDialTarget(std::string_view server_address, bool tls,
                                           std::string_view host_override) {
  WSDialTarget t;
  std::string addr(strings::TrimSpace(server_address));
  t.scheme = tls ? "wss" : "ws";
  if (const size_t sep = addr.find("://"); sep != std::string::npos) {
    const std::string scheme = strings::ToLower(addr.substr(0, sep));
    if (scheme == "ws" || scheme == "wss") {
      t.scheme = scheme;
      std::string rest = addr.substr(sep + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
      addr = rest;
    }
  }
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    if (addr.find(':') != std::string::npos) {
      return Fail(Errorf("invalid server address %q: %w", std::string(server_address),
                         Errorf("address %s: too many colons in address", addr)));
    }
    host = addr;
    port = t.scheme == "wss" ? "443" : "80";
  }
  std::string url_name = host;
  if (!host_override.empty()) {
    std::string oh, op;
    if (SplitHostPort(host_override, &oh, &op)) {
      if (!op.empty()) port = op;
      if (!oh.empty()) url_name = oh;
    } else {
      url_name = std::string(host_override);
    }
  }
  t.url_host = JoinHostPort(url_name, port);
  t.dial_address = JoinHostPort(host, port);
  t.server_name = TrimPortForHost(t.url_host);
  const std::string def = t.scheme == "wss" ? "443" : "80";
  t.header_host = port == def ? (url_name.find(':') != std::string::npos ? "[" + url_name + "]" : url_name)
                              : t.url_host;
  return t;
}

net::Task<Result<net::ConnPtr>> DialTunnel(const context::Context& ctx, std::string server_address,
                                           TunnelDialOptions o) {
  if (!o.clock) co_return Fail(Error::New("httpmask: no clock given"));
  const std::string mode = NormalizeTunnelMode(o.mode);
  if (mode == "legacy") co_return Fail("legacy mode does not use http tunnel");
  if (mode == "ws") co_return co_await DialWS(ctx, server_address, o);
  if (mode == "stream" || mode == "poll") co_return co_await DialOwnForm(ctx, server_address, o, mode);
  auto [sctx, scancel] = context::WithTimeout(ctx, std::chrono::seconds(3));
  auto st = co_await DialOwnForm(sctx, server_address, o, "stream");
  scancel();
  if (st) co_return st;
  // The stream attempt may have spent the early hello (the server's replay check saw its nonce):
  // the poll tunnel runs the full handshake through the upgrade step instead.
  if (o.upgrade) o.early_handshake.reset();
  auto pl = co_await DialOwnForm(ctx, server_address, o, "poll");
  if (pl) co_return pl;
  co_return Fail(Errorf("auto tunnel failed: stream: %v; poll: %w", st.error().Text(), pl.error()));
}


Result<std::shared_ptr<TunnelClient>> TunnelClient::New(net::Executor ex, std::string_view server_address, bool tls,
                                                        std::string_view host_override, DialFunc dial, int max_idle,
                                                        clock::ClockPtr clock, component::ca::CertPoolPtr roots) {
  if (!dial) return Fail(Error::New("httpmask: DialContext is nil"));
  auto target = NormalizeHTTPDialTarget(server_address, tls, host_override);
  if (!target) return Fail(target.error());
  clock = clock::Require(std::move(clock), "sudoku tunnel client");
  return std::make_shared<TunnelClient>(
      std::make_shared<TunnelTransport>(std::move(ex), *target, std::move(dial), max_idle, std::move(clock),
                                        std::move(roots)));
}

net::Task<Result<net::ConnPtr>> TunnelClient::DialTunnel(const context::Context& ctx, TunnelDialOptions o) {
  if (!t_) co_return Fail(Error::New("nil tunnel client"));
  const std::string mode = NormalizeTunnelMode(o.mode);
  if (mode == "legacy") co_return Fail(Error::New("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return Fail(Error::New("ws mode does not support TunnelClient reuse"));
  o.clock = t_->clock();
  if (mode == "stream" || mode == "poll") co_return co_await DialForm(ctx, t_, false, o, mode);
  auto [sctx, scancel] = context::WithTimeout(ctx, std::chrono::seconds(3));
  auto st = co_await DialForm(sctx, t_, false, o, "stream");
  scancel();
  if (st) co_return st;
  auto pl = co_await DialForm(ctx, t_, false, o, "poll");
  if (pl) co_return pl;
  co_return Fail(Errorf("auto tunnel failed: stream: %v; poll: %w", st.error().Text(), pl.error()));
}

void TunnelClient::CloseIdleConnections() {
  if (t_) t_->CloseIdleConnections();
}

size_t TunnelClient::IdleConnections() const { return t_ ? t_->IdleCount() : 0; }

}  // namespace orvane::transport::sudoku::httpmask

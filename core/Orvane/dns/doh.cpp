// DNS over HTTPS (RFC 8484, GET form). Each upstream keeps one HTTP client, made on the first
// query and made anew after a failure: over plain http URLs HTTP/1.1; over https HTTP/2 or
// HTTP/1.1 as the server picks from the offered protocols (the configured ones, in order). The
// client keeps its connections: up to eight idle HTTP/1.1 connections, or one HTTP/2 connection
// that carries every request (a PING when nothing arrived for 30 s), each closed after 300 s
// without a request. A reused connection that breaks before answering is replaced at once; a
// query that times out on a client that already existed resets the client and runs again, at
// most twice. Requests carry no User-Agent.
//
// HTTP/3 runs over one QUIC connection per upstream, kept until it fails or is reset: always when
// "h3" is the only protocol, and with prefer-h3 when a QUIC handshake beats a TLS handshake to the
// same server (raced once, and again after a reset). The QUIC connection lives on the executor it
// was dialled from; requests from other workers run their stream there.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "common/async/async.h"
#include "common/base64/base64.h"
#include "common/convert/url.h"
#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "common/netip/destination.h"
#include "common/strings/strings.h"
#include "component/http/http.h"
#include "component/tls/client/state.h"
#include "component/tls/tls.h"
#include "dns/client.h"
#include "dns/quic_upstream.h"
#include "log/log.h"
#include "transport/h2/session.h"
#include "transport/http3/conn.h"

namespace orvane::dns {

namespace {

namespace asio = boost::asio;
namespace h3 = transport::http3;

// The HTTP/3 side of one upstream: its QUIC connection and the HTTP/3 session on it.
struct H3Session {
  QuicUpstreamConnPtr quic;
  h3::ConnectionPtr http;
  void Close() {
    if (http) (void)http->Close();
    if (quic) (void)quic->Close(0);
  }
};
using H3SessionPtr = std::shared_ptr<H3Session>;

bool ShouldRetry(const Error& err, const transport::quic::Connection* conn) {
  return err && (err.Timeout() || IsQUICRetryError(err, conn));
}

constexpr size_t kMaxIdleConns = 8;
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr auto kH2PingAfter = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxBody = 65535;

struct HttpReply {
  int status = 0;
  std::string proto;
  std::string body;
};

Task<Result<bool>> HandshakeTLS(std::shared_ptr<component::tls::Conn> c) {
  auto s = co_await c->Handshake();
  if (!s) co_return Fail(s.error());
  co_return true;
}

// One request over an HTTP/1.1 connection; *keep tells whether the connection may serve another.
Task<Result<HttpReply>> Get1(std::shared_ptr<component::http::ConnClient> c, std::string url,
                             bool* keep) {
  const component::http::Header header = {{"Accept", {"application/dns-message"}}};
  auto r = co_await c->Request(url, "GET", header, kMaxBody);
  if (!r) co_return Fail(r.error());
  *keep = strings::ToLower(r->Get("Connection")).find("close") == std::string::npos;
  co_return HttpReply{r->status_code, r->proto, std::move(r->body)};
}

// The response to a request stream of an HTTP/2 connection, its body read up to kMaxBody.
Task<Result<HttpReply>> Read2(transport::h2::StreamPtr stream) {
  auto head = co_await stream->AwaitResponse();
  if (!head) co_return Fail(head.error());
  HttpReply r{head->status, "HTTP/2.0", {}};
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) break;
      co_return Fail(n.error());
    }
    if (r.body.size() + *n > kMaxBody) {
      co_return Fail(Error::Wrap(
          gofmt::Sprintf("http: response body too large (limit %d bytes)", kMaxBody),
          component::http::ErrBodyTooLarge()));
    }
    r.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return r;
}

// The HTTP/1.1 and HTTP/2 client of one upstream and the connections it keeps: idle HTTP/1.1
// connections (the most recent serves next, the oldest goes first), or one HTTP/2 connection for
// all requests once the server chose HTTP/2. Connections unused for kIdleTimeout are closed.
class HttpTransport : public std::enable_shared_from_this<HttpTransport> {
 public:
  // tls: the settings of https connections (null: plain HTTP/1.1).
  HttpTransport(net::DialerPtr dialer, std::string host, uint16_t port,
                std::shared_ptr<component::ca::ClientConfig> tls, clock::ClockPtr clock)
      : dialer_(std::move(dialer)),
        host_(std::move(host)),
        port_(port),
        tls_(std::move(tls)),
        clock_(std::move(clock)) {
    std::tie(life_, end_) = context::WithCancel(context::WithClock(context::Background(), clock_));
  }
  ~HttpTransport() { (void)Close(); }

  // GET of url (path and query in target, the URL's host in authority), bounded by ctx.
  Task<Result<HttpReply>> Get(const context::Context& ctx, const std::string& url,
                              const std::string& authority, const std::string& target) {
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
      transport::h2::ClientSessionPtr s;
      std::shared_ptr<component::http::ConnClient> c;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(net::ErrClosed());
        if (h2_ && h2_->Usable()) {
          s = h2_;
          ++h2_active_;
        } else if (!idle_.empty()) {
          c = std::move(idle_.back().conn);
          idle_.pop_back();
        }
      }
      const bool reused = s || c;
      if (!reused) {
        bool is_h2 = false;
        auto d = co_await Dial(ctx, &is_h2);
        if (!d) co_return Fail(d.error());
        if (is_h2) {
          transport::h2::SessionOptions opt;
          opt.clock = clock_;
          opt.ping_interval = kH2PingAfter;
          auto started = transport::h2::ClientSession::Start(*d, opt);
          if (!started) co_return Fail(started.error());
          s = *started;
          transport::h2::ClientSessionPtr old;
          bool closed;
          {
            std::lock_guard lk(mu_);
            closed = closed_;
            if (!closed) {
              // Concurrent first requests each dialled; the last connection serves the next ones,
              // the others end with their request.
              old = std::exchange(h2_, s);
              if (old && old->Usable() && h2_active_ > 0) old.reset();
              h2_active_ = 1;
              h2_last_ = clock_->Now();
            }
          }
          if (old) old->Close();
          if (closed) {
            s->Close();
            co_return Fail(net::ErrClosed());
          }
        } else {
          c = std::make_shared<component::http::ConnClient>(*d);
        }
      }
      Result<HttpReply> r = Fail(net::ErrClosed());
      if (s) {
        r = co_await Get2(ctx, s, authority, target);
        {
          std::lock_guard lk(mu_);
          if (h2_ == s) {
            if (h2_active_ > 0) --h2_active_;
            h2_last_ = clock_->Now();
          }
        }
        StartSweeper(ex);
      } else {
        bool keep = false;
        r = co_await context::Run(ctx, Get1(c, url, &keep));
        if (r && keep) {
          Put(std::move(c));
          StartSweeper(ex);
        } else {
          (void)c->Close();
        }
      }
      if (r || !reused || attempt > 0 || ctx.Err() || r.error().Timeout() ||
          Is(r.error(), component::http::ErrBodyTooLarge())) {
        co_return r;
      }
      // A kept connection that broke before it answered (closed by the server while idle, or the
      // HTTP/2 connection went away): once more on a new connection.
    }
  }

  // Closes every connection; later requests fail.
  Status Close() {
    std::deque<Idle> idle;
    transport::h2::ClientSessionPtr s;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      idle.swap(idle_);
      s = std::move(h2_);
    }
    end_();
    for (auto& i : idle) (void)i.conn->Close();
    if (s) s->Close();
    return Ok();
  }

 private:
  struct Idle {
    std::shared_ptr<component::http::ConnClient> conn;
    clock::TimePoint since;
  };

  Task<Result<net::ConnPtr>> Dial(const context::Context& ctx, bool* is_h2) {
    const std::string network = "tcp";
    auto tcp = co_await dialer_->DialContext(ctx, network, netip::Destination::FromHost(host_, port_));
    if (!tcp) co_return Fail(tcp.error());
    if (!tls_) co_return *tcp;
    auto tc = component::tls::Conn::Client(*tcp, tls_);
    auto [hctx, cancel] = context::WithTimeout(ctx, kTLSHandshakeTimeout);
    auto hs = co_await context::Run<bool>(hctx, HandshakeTLS(tc));
    cancel();
    if (!hs) {
      (void)tc->Close();
      co_return Fail(hs.error());
    }
    net::ConnPtr conn = tc;
    *is_h2 = component::tls::GetTLSConnectionState(conn).negotiated_protocol == "h2";
    co_return conn;
  }

  Task<Result<HttpReply>> Get2(const context::Context& ctx, transport::h2::ClientSessionPtr s,
                               const std::string& authority, const std::string& target) {
    transport::h2::Headers hs = {{":method", "GET"},
                                 {":scheme", "https"},
                                 {":authority", authority},
                                 {":path", target},
                                 {"accept", "application/dns-message"}};
    auto st = co_await s->OpenAsync(std::move(hs), false);
    if (!st) co_return Fail(st.error());
    auto stream = *st;
    auto r = co_await context::Run(ctx, Read2(stream));
    if (!r) stream->Reset();
    co_return r;
  }

  void Put(std::shared_ptr<component::http::ConnClient> c) {
    std::shared_ptr<component::http::ConnClient> evicted;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        evicted = std::move(c);
      } else {
        if (idle_.size() >= kMaxIdleConns) {
          evicted = std::move(idle_.front().conn);
          idle_.pop_front();
        }
        idle_.push_back({std::move(c), clock_->Now()});
      }
    }
    if (evicted) (void)evicted->Close();
  }

  // Closes the connections that went unused for kIdleTimeout; when the transport keeps another
  // one, the time it may go next, else none (and the sweeper ends).
  std::optional<clock::TimePoint> Sweep() {
    const auto now = clock_->Now();
    std::vector<std::shared_ptr<component::http::ConnClient>> old;
    transport::h2::ClientSessionPtr s;
    std::optional<clock::TimePoint> due;
    {
      std::lock_guard lk(mu_);
      while (!idle_.empty() && now - idle_.front().since >= kIdleTimeout) {
        old.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
      }
      if (h2_ && h2_active_ == 0 && now - h2_last_ >= kIdleTimeout) s = std::move(h2_);
      if (!idle_.empty()) due = idle_.front().since + kIdleTimeout;
      if (h2_) {
        const auto h2_due = h2_active_ == 0 ? h2_last_ + kIdleTimeout : now + kIdleTimeout;
        if (!due || h2_due < *due) due = h2_due;
      }
      if (!due || closed_) sweeping_ = false;
    }
    for (auto& c : old) (void)c->Close();
    if (s) s->Close(Error::New("http2: idle connection closed"));
    return due;
  }

  static Task<Result<bool>> SleepTill(clock::ClockPtr clock, clock::TimePoint at) {
    auto s = co_await clock->SleepUntil(at);
    if (!s) co_return Fail(s.error());
    co_return true;
  }

  // Starts the task that closes kept connections once idle for kIdleTimeout; it runs only while
  // a connection is kept.
  void StartSweeper(const net::Executor& ex) {
    {
      std::lock_guard lk(mu_);
      if (sweeping_ || closed_) return;
      sweeping_ = true;
    }
    std::weak_ptr<HttpTransport> weak = weak_from_this();
    runtime::Spawn(
        ex,
        [weak, clock = clock_, life = life_]() -> Task<void> {
          for (;;) {
            std::optional<clock::TimePoint> due;
            if (auto t = weak.lock()) {
              due = t->Sweep();
            }
            if (!due) co_return;
            auto slept = co_await context::Run<bool>(life, SleepTill(clock, *due));
            if (!slept) co_return;
          }
        },
        "doh idle connections");
  }

  net::DialerPtr dialer_;
  std::string host_;
  uint16_t port_;
  std::shared_ptr<component::ca::ClientConfig> tls_;
  clock::ClockPtr clock_;
  context::Context life_;
  context::CancelFunc end_;
  std::mutex mu_;
  bool closed_ = false;
  bool sweeping_ = false;
  std::deque<Idle> idle_;
  transport::h2::ClientSessionPtr h2_;
  int h2_active_ = 0;
  clock::TimePoint h2_last_{};
};
using HttpTransportPtr = std::shared_ptr<HttpTransport>;

class DoHClient final : public Client {
 public:
  DoHClient(std::string url, net::DialerPtr dialer, const NameServer& ns,
            std::shared_ptr<ClientStats> stats, component::ca::TrustStorePtr trust,
            clock::ClockPtr clock)
      : url_(std::move(url)),
        clock_(clock::Require(std::move(clock), "dns over https client")),
        skip_cert_verify_(ParamTrue(ns.Params, "skip-cert-verify")),
        name_cert_verify_(ns.Params.contains("name-cert-verify") ? ns.Params.at("name-cert-verify")
                                                                  : ""),
        stats_(std::move(stats)),
        dialer_(std::move(dialer)),
        trust_(std::move(trust)) {
    versions_ = {"http/1.1", "h2"};
    if (ns.PreferH3) versions_.push_back("h3");
    if (ParamTrue(ns.Params, "h3")) versions_ = {"h3"};
    auto u = common::convert::ParseUrl(url_);
    if (u && u->scheme == "https" && Has("h3")) {
      h3_ = true;
      h3_only_ = !Has("h2") && !Has("http/1.1");
      quic_.host = u->Hostname();
      try {
        quic_.port = static_cast<uint16_t>(std::stoul(u->Port().empty() ? "443" : u->Port()));
      } catch (...) {
        quic_.port = 443;
      }
      authority_ = u->host;
      path_ = u->path.empty() ? "/" : u->path;
      quic_.alpn = "h3";
      quic_.skip_cert_verify = skip_cert_verify_;
      quic_.name_cert_verify = name_cert_verify_;
      quic_.trust = trust_;
      quic_.clock = clock_;
      quic_.sessions = component::tls::client::NewMemorySessionCache(4);
      quic_.early_data = true;
    }
  }
  ~DoHClient() override {
    ResetConnection();
  }

  std::string Address() const override { return url_; }

  void ResetConnection() override {
    H3SessionPtr s;
    {
      std::lock_guard lk(h3_mu_);
      s = std::move(session_);
      chose_h3_.reset();
    }
    if (s) s->Close();
    HttpTransportPtr c;
    {
      std::lock_guard lk(client_mu_);
      c = std::move(client_);
    }
    if (c) (void)c->Close();
  }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    if (h3_) {
      bool use = h3_only_;
      if (!use) {
        auto d = co_await ChooseH3(ctx);
        if (!d) co_return Fail(Errorf("failed to init http client: %w", d.error()));
        use = *d;
      }
      if (use) co_return co_await ExchangeH3(ctx, m);
    }
    // The id is 0 on the wire so that caches in between can share answers.
    Msg q = m;
    q.header.id = 0;
    bool existed = false;
    auto c = GetClient(&existed);
    if (!c) co_return Fail(Errorf("failed to init http client: %w", c.error()));
    auto r = co_await ExchangeHTTPS(ctx, *c, q);
    for (int retry = 0; !r && existed && retry < 2 && ShouldRetry(r.error(), nullptr); ++retry) {
      auto n = ResetClient(r.error());
      if (!n) {
        r = Fail(Errorf("failed to reset http client: %w", n.error()));
        break;
      }
      r = co_await ExchangeHTTPS(ctx, *n, q);
    }
    if (!r) {
      const Error& err = r.error();
      if (Is(err, context::Canceled()) || Is(err, context::DeadlineExceeded())) co_return r;
      auto reset = ResetClient(err);
      co_return Fail(Errorf("%w (resErr:%v)", err, reset ? Error() : reset.error()));
    }
    r->header.id = m.header.id;
    co_return r;
  }

 private:
  bool Has(const std::string& v) const {
    return std::find(versions_.begin(), versions_.end(), v) != versions_.end();
  }

  // The current HTTP/1.1 and HTTP/2 client, made when there is none; *existed tells which.
  Result<HttpTransportPtr> GetClient(bool* existed) {
    std::lock_guard lk(client_mu_);
    if (client_) {
      *existed = true;
      return client_;
    }
    log::Debugln("creating a new http client");
    auto c = CreateClient();
    if (c) client_ = *c;
    return c;
  }

  Result<HttpTransportPtr> CreateClient() {
    auto u = common::convert::ParseUrl(url_);
    if (!u) return Fail(Errorf("[%s] initializing http transport: %w", url_, u.error()));
    const bool tls = u->scheme != "http";
    uint16_t port = tls ? 443 : 80;
    if (!u->Port().empty()) {
      try {
        port = static_cast<uint16_t>(std::stoul(u->Port()));
      } catch (...) {
        return Fail(Errorf("[%s] initializing http transport: %w", url_,
                           Errorf("invalid port %q", u->Port())));
      }
    }
    std::shared_ptr<component::ca::ClientConfig> cfg;
    if (tls) {
      if (!Has("http/1.1") && !Has("h2")) {
        return Fail(Errorf("[%s] initializing http transport: %w", url_,
                           Error::New("HTTP1/1 and HTTP2 are not supported by this upstream")));
      }
      component::ca::Option opt;
      opt.TLSConfig = std::make_shared<component::ca::ClientConfig>();
      // An IP literal is verified against the certificate's IP entries and sent without SNI.
      opt.TLSConfig->server_name = u->Hostname();
      opt.TLSConfig->insecure_skip_verify = skip_cert_verify_;
      opt.TLSConfig->clock = clock_;  // certificates are checked at the engine's corrected time
      opt.TLSConfig->min_version = TLS1_2_VERSION;
      opt.TLSConfig->next_protos = versions_;
      opt.NameCertVerify = name_cert_verify_;
      opt.trust = trust_;
      auto done = component::ca::GetTLSConfig(opt);
      if (!done) return Fail(Errorf("[%s] initializing http transport: %w", url_, done.error()));
      cfg = *done;
    }
    return std::make_shared<HttpTransport>(dialer_, u->Hostname(), port, cfg, clock_);
  }

  // Replaces the current client by a new one after err.
  Result<HttpTransportPtr> ResetClient(const Error& err) {
    HttpTransportPtr old;
    Result<HttpTransportPtr> c = Fail(net::ErrClosed());
    {
      std::lock_guard lk(client_mu_);
      old = std::move(client_);
      log::Debugln("re-creating the http client due to %v", err);
      c = CreateClient();
      if (c) client_ = *c;
    }
    if (old) {
      if (auto s = old->Close(); !s) {
        log::Warnln("warning: failed to close the old http client: %v", s.error());
      }
    }
    return c;
  }

  Task<Result<Msg>> ExchangeHTTPS(const context::Context& ctx, HttpTransportPtr client,
                                  const Msg& q) {
    auto wire = Pack(q);
    if (!wire) co_return Fail(Errorf("packing message: %w", wire.error()));
    auto u = common::convert::ParseUrl(url_);
    if (!u) co_return Fail(Errorf("creating http request to %s: %w", url_, u.error()));
    u->raw_query = "dns=" + base64::Encode(base64::kRawURLEncoding,
                                           {reinterpret_cast<const char*>(wire->data()),
                                            wire->size()});
    u->force_query = false;
    u->fragment.clear();
    u->raw_fragment.clear();
    const std::string url = u->String();
    std::string target = u->EscapedPath();
    if (target.empty()) target = "/";
    target += "?" + u->raw_query;
    // One request, its connection and its body, within the client's time-out.
    auto [rctx, cancel] = context::WithTimeout(ctx, kDnsTimeout);
    auto resp = co_await client->Get(rctx, url, u->host, target);
    cancel();
    if (!resp) {
      Error e = resp.error();
      if (!ctx.Err() && rctx.Err()) e = net::ErrDeadlineExceeded();
      if (Is(e, component::http::ErrBodyTooLarge())) {
        co_return Fail(Errorf("reading %s: %w", url_, e));
      }
      co_return Fail(Errorf("requesting %s: %w", url_, e));
    }
    if (resp->status != 200) {
      co_return Fail(Errorf("expected status %d, got %d from %s", 200, resp->status, url_));
    }
    log::Debugln("[DNS] %s answered over %s", url_, resp->proto);
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(resp->body.data()),
                                  resp->body.size());
    auto r = Unpack(body);
    if (!r) {
      stats_->bad_replies++;
      co_return Fail(Errorf("unpacking response from %s: body is %s: %w", url_, resp->body,
                            r.error()));
    }
    if (r->header.id != q.header.id) co_return Fail(ErrId());
    co_return r;
  }

  // prefer-h3: races a QUIC handshake against a TLS one once (until the next reset); true when
  // HTTP/3 is to be used. The QUIC probe's connection becomes the session.
  Task<Result<bool>> ChooseH3(const context::Context& ctx) {
    {
      std::lock_guard lk(h3_mu_);
      if (chose_h3_) co_return *chose_h3_;
    }
    auto g = co_await probe_mu_.Lock();
    if (!g) co_return Fail(g.error());
    {
      std::lock_guard lk(h3_mu_);
      if (chose_h3_) co_return *chose_h3_;
    }
    struct Race {
      async::Channel<std::pair<bool, Error>> done{2};  // (is QUIC, error)
      std::mutex mu;
      QuicUpstreamConnPtr quic;
      bool quic_lost = false;
    };
    auto race = std::make_shared<Race>();
    auto ex = co_await asio::this_coro::executor;
    auto [pctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(10));
    auto dialer = dialer_;
    auto params = quic_;
    runtime::Spawn(
        ex,
        [race, pctx = pctx, dialer, params]() -> Task<void> {
          const auto start = params.clock->Now();
          auto c = co_await DialQuicUpstream(pctx, *dialer, params);
          if (!c) {
            race->done.TrySend({true, Errorf("opening QUIC connection to %s: %w",
                                             netip::JoinHostPort(params.host,
                                                                 std::to_string(params.port)),
                                             c.error())});
            co_return;
          }
          log::Debugln("elapsed on establishing a QUIC connection: %s",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          params.clock->Now() - start)
                                          .count()) +
                           "ms");
          bool lost;
          {
            std::lock_guard lk(race->mu);
            lost = race->quic_lost;
            if (!lost) race->quic = *c;
          }
          if (lost) (void)(*c)->Close(0);
          race->done.TrySend({true, Error()});
        },
        "doh quic probe");
    runtime::Spawn(
        ex,
        [race, pctx = pctx, dialer, params, versions = versions_]() -> Task<void> {
          const auto start = params.clock->Now();
          const std::string tcp = "tcp";
          auto conn =
              co_await dialer->DialContext(pctx, tcp, netip::Destination::FromHost(params.host, params.port));
          if (!conn) {
            race->done.TrySend({false, Errorf("opening TLS connection: %w", conn.error())});
            co_return;
          }
          component::ca::Option opt;
          opt.TLSConfig = std::make_shared<component::ca::ClientConfig>();
          opt.TLSConfig->server_name = params.host;
          opt.TLSConfig->insecure_skip_verify = params.skip_cert_verify;
          opt.TLSConfig->next_protos = versions;
          opt.TLSConfig->clock = params.clock;
          opt.NameCertVerify = params.name_cert_verify;
          opt.trust = params.trust;
          auto cfg = component::ca::GetTLSConfig(opt);
          if (!cfg) {
            (*conn)->Close();
            race->done.TrySend({false, Errorf("opening TLS connection: %w", cfg.error())});
            co_return;
          }
          auto tls = component::tls::Conn::Client(*conn, *cfg);
          auto hs = co_await tls->Handshake();
          tls->Close();
          if (!hs) {
            race->done.TrySend({false, Errorf("opening TLS connection: %w", hs.error())});
            co_return;
          }
          log::Debugln("elapsed on establishing a TLS connection: %s",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          params.clock->Now() - start)
                                          .count()) +
                           "ms");
          race->done.TrySend({false, Error()});
        },
        "doh tls probe");
    auto first = co_await race->done.Receive();
    cancel();
    bool use_h3 = false;
    Error why;
    if (!first) {
      why = first.error();
    } else if (first->first) {
      use_h3 = !first->second;
      why = first->second;
    } else if (first->second) {
      log::Debugln("probing TLS: %v", first->second);
      use_h3 = true;
    } else {
      why = Error::New("TLS was faster than QUIC, prefer it");
    }
    QuicUpstreamConnPtr won;
    {
      // A probe that finishes after the decision closes its own connection.
      std::lock_guard lk(race->mu);
      race->quic_lost = true;
      won = std::exchange(race->quic, nullptr);
    }
    if (won && !use_h3) (void)won->Close(0);
    if (use_h3) {
      log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", url_);
    } else {
      log::Debugln("[%s] using HTTP/2 for this upstream: %v", url_, why);
    }
    std::lock_guard lk(h3_mu_);
    chose_h3_ = use_h3;
    if (won && use_h3 && !session_) {
      auto s = std::make_shared<H3Session>();
      s->quic = won;
      s->http = h3::Connection::Client(won->conn);
      session_ = s;
    } else if (won && use_h3) {
      (void)won->Close(0);
    }
    co_return use_h3;
  }

  Task<Result<H3SessionPtr>> Session(const context::Context& ctx) {
    {
      std::lock_guard lk(h3_mu_);
      if (session_) co_return session_;
    }
    auto c = co_await DialQuicUpstream(ctx, *dialer_, quic_);
    if (!c) co_return Fail(c.error());
    auto s = std::make_shared<H3Session>();
    s->quic = *c;
    s->http = h3::Connection::Client((*c)->conn);
    H3SessionPtr stored;
    {
      std::lock_guard lk(h3_mu_);
      // Queries that found no session dial at once; the first one stored is used by them all (a
      // query may already be waiting on it), and the later ones close their own unused.
      if (session_) {
        stored = session_;
      } else {
        session_ = s;
      }
    }
    if (stored) {
      s->Close();
      co_return stored;
    }
    co_return s;
  }

  // Drops the session (when it is still `s`), so that the next query dials again.
  void ResetSession(const H3SessionPtr& s) {
    {
      std::lock_guard lk(h3_mu_);
      if (session_ != s) return;
      session_.reset();
    }
    s->Close();
  }

  Task<Result<Msg>> ExchangeH3(const context::Context& ctx, const Msg& m) {
    Msg q = m;
    q.header.id = 0;
    bool existed;
    {
      std::lock_guard lk(h3_mu_);
      existed = session_ != nullptr;
    }
    auto [rctx, cancel] = context::WithTimeout(ctx, kDnsTimeout);
    H3SessionPtr used;
    auto r = co_await OneH3(rctx, q, &used);
    for (int retry = 0; !r && existed && retry < 2 &&
                        ShouldRetry(r.error(), used ? used->quic->conn.get() : nullptr);
         ++retry) {
      if (used) ResetSession(used);
      r = co_await OneH3(rctx, q, &used);
    }
    cancel();
    if (!r) {
      if (ctx.Err()) co_return r;
      if (used) ResetSession(used);
      co_return Fail(Errorf("%w (resErr:%v)", r.error(), Error()));
    }
    r->header.id = m.header.id;
    co_return r;
  }

  Task<Result<Msg>> OneH3(const context::Context& ctx, const Msg& q, H3SessionPtr* used) {
    auto wire = Pack(q);
    if (!wire) co_return Fail(Errorf("packing message: %w", wire.error()));
    auto s = co_await Session(ctx);
    if (!s) co_return Fail(Errorf("[%s] initializing http transport: %w", url_, s.error()));
    *used = *s;
    h3::Request req;
    req.method = "GET";
    req.scheme = "https";
    req.authority = authority_;
    req.path = path_ + "?dns=" +
               base64::Encode(base64::kRawURLEncoding,
                              {reinterpret_cast<const char*>(wire->data()), wire->size()});
    req.headers.push_back({"accept", "application/dns-message"});
    auto r = co_await runtime::AwaitOn((*s)->http->Quic()->GetExecutor(), RoundTripH3(ctx, *s, req));
    if (!r) {
      if (auto e = ctx.Err()) co_return Fail(e);
    }
    co_return r;
  }

  Task<Result<Msg>> RoundTripH3(const context::Context& ctx, H3SessionPtr s, h3::Request req) {
    auto ex = co_await s->http->RoundTrip(req);
    if (!ex) co_return Fail(Errorf("requesting %s: %w", url_, ex.error()));
    auto stream = ex->stream;
    auto cut = ctx.OnDone([stream, clock = clock_](const Error&) {
      (void)stream->SetDeadline(clock->Now());
    });
    // A deadline ends nothing by itself: it bounds the stream directly.
    if (auto d = ctx.Deadline()) (void)stream->SetDeadline(*d);
    std::vector<uint8_t> body, buf(4096);
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n) {
        if (Is(n.error(), net::ErrEOF())) break;
        stream->Cancel(h3::kRequestCancelled);
        co_return Fail(Errorf("reading %s: %w", url_, n.error()));
      }
      if (body.size() + *n > 65535) {
        stream->Cancel(h3::kRequestCancelled);
        co_return Fail(Errorf("reading %s: %w", url_, Error::New("response body too large")));
      }
      body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    (void)stream->Close();
    if (ex->response.status != 200) {
      co_return Fail(Errorf("expected status %d, got %d from %s", 200, ex->response.status, url_));
    }
    auto reply = Unpack(body);
    if (!reply) {
      stats_->bad_replies++;
      co_return Fail(Errorf("unpacking response from %s: body is %s: %w", url_,
                            std::string(body.begin(), body.end()), reply.error()));
    }
    if (reply->header.id != 0) co_return Fail(ErrId());
    log::Debugln("[DNS] %s answered over %s", url_, "HTTP/3.0");
    co_return reply;
  }

  std::string url_;
  clock::ClockPtr clock_;
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  std::vector<std::string> versions_;
  std::shared_ptr<ClientStats> stats_;
  net::DialerPtr dialer_;
  component::ca::TrustStorePtr trust_;
  bool h3_ = false, h3_only_ = false;
  QuicDialParams quic_;
  std::string authority_, path_;
  std::mutex h3_mu_;
  H3SessionPtr session_;
  std::optional<bool> chose_h3_;
  async::Mutex probe_mu_;
  std::mutex client_mu_;
  HttpTransportPtr client_;
};

}  // namespace

ClientPtr NewDoHClient(const std::string& url, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env) {
  return std::make_shared<DoHClient>(url, env->dialer(resolver, ns), ns, env->stats, env->trust,
                                     env->clock);
}

}  // namespace orvane::dns

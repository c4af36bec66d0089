// DNS over HTTPS (RFC 8484, GET form) through the engine's HTTP client: HTTP/1.1 for plain http
// URLs, and HTTP/2 or HTTP/1.1 over TLS as the server picks from the offered protocols. Every
// request opens its own connection (the engine client keeps none), so there is nothing to reset.
//
// HTTP/3 runs over one QUIC connection per upstream, kept until it fails or is reset: always when
// "h3" is the only protocol, and with prefer-h3 when a QUIC handshake beats a TLS handshake to the
// same server (raced once, and again after a reset). The QUIC connection lives on the executor it
// was dialled from; requests from other workers run their stream there.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/async.h"
#include "common/base64/base64.h"
#include "common/convert/url.h"
#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "component/http/http.h"
#include "component/tls/tls.h"
#include "dns/client.h"
#include "dns/quic_upstream.h"
#include "log/log.h"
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

class DoHClient final : public Client {
 public:
  DoHClient(std::string url, net::DialerPtr dialer, const NameServer& ns,
            std::shared_ptr<ClientStats> stats, component::ca::TrustStorePtr trust,
            clock::ClockPtr clock)
      : url_(std::move(url)),
        clock_(clock::Require(std::move(clock), "dns over https client")),
        http_(dialer, std::make_shared<component::http::Settings>(), trust),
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
  ~DoHClient() override { ResetConnection(); }

  std::string Address() const override { return url_; }

  void ResetConnection() override {
    H3SessionPtr s;
    {
      std::lock_guard lk(h3_mu_);
      s = std::move(session_);
      chose_h3_.reset();
    }
    if (s) s->Close();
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
    if (std::find(versions_.begin(), versions_.end(), "h2") == versions_.end()) {
      co_return Fail(Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"));
    }
    // The id is 0 on the wire so that caches in between can share answers.
    Msg q = m;
    q.header.id = 0;
    auto wire = Pack(q);
    if (!wire) co_return Fail(wire.error());
    std::string url = url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "dns=" +
                      base64::Encode(base64::kRawURLEncoding,
                                     {reinterpret_cast<const char*>(wire->data()), wire->size()});
    component::http::Header header = {{"Accept", {"application/dns-message"}}};
    component::ca::Option tls;
    tls.TLSConfig = std::make_shared<component::ca::ClientConfig>();
    tls.TLSConfig->insecure_skip_verify = skip_cert_verify_;
    tls.TLSConfig->clock = clock_;  // certificates are checked at the engine's corrected time
    tls.TLSConfig->min_version = TLS1_2_VERSION;
    for (const auto& v : versions_) {
      if (v != "h3") tls.TLSConfig->next_protos.push_back(v);
    }
    tls.NameCertVerify = name_cert_verify_;
    auto [rctx, cancel] = context::WithTimeout(ctx, kDnsTimeout);
    const std::string method = "GET";
    std::vector<component::http::Option> opts;
    opts.push_back(component::http::WithCAOption(tls));
    opts.push_back(component::http::WithBodyLimit(65535));
    const std::optional<std::string> no_body;
    auto resp = co_await http_.Request(rctx, url, method, header, no_body, std::move(opts));
    cancel();
    if (!resp) co_return Fail(resp.error());
    if (resp->status_code != 200) {
      co_return Fail(Errorf("dns: unexpected status %d from %s", resp->status_code, url_));
    }
    log::Debugln("[DNS] %s answered over %s", url_, resp->proto);
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(resp->body.data()),
                                  resp->body.size());
    auto r = Unpack(body);
    if (!r) {
      stats_->bad_replies++;
      co_return Fail(r.error());
    }
    r->header.id = m.header.id;
    co_return r;
  }

 private:
  bool Has(const std::string& v) const {
    return std::find(versions_.begin(), versions_.end(), v) != versions_.end();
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
        [race, pctx = pctx, dialer, params]() -> Task<void> {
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
          opt.TLSConfig->next_protos = {"h2", "http/1.1"};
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
    if (reply->header.id != 0) co_return Fail(Error::New("dns: id mismatch"));
    log::Debugln("[DNS] %s answered over %s", url_, "HTTP/3.0");
    co_return reply;
  }

  std::string url_;
  clock::ClockPtr clock_;
  component::http::Client http_;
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
};

}  // namespace

ClientPtr NewDoHClient(const std::string& url, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env) {
  return std::make_shared<DoHClient>(url, env->dialer(resolver, ns), ns, env->stats, env->trust,
                                     env->clock);
}

}  // namespace orvane::dns

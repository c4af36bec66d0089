// DNS over HTTPS (RFC 8484, GET form) through the engine's HTTP client: HTTP/1.1 for plain http
// URLs, and HTTP/2 or HTTP/1.1 over TLS as the server picks from the offered protocols. Every
// request opens its own connection (the engine client keeps none), so there is nothing to reset.
// HTTP/3 waits for the QUIC transport: "h3" alone gives a client that fails every query.
#include "common/base64/base64.h"
#include "component/http/http.h"
#include "dns/client.h"
#include "log/log.h"

namespace orvane::dns {

namespace {

class DoHClient final : public Client {
 public:
  DoHClient(std::string url, net::DialerPtr dialer, const NameServer& ns,
            std::shared_ptr<ClientStats> stats, component::ca::TrustStorePtr trust,
            clock::ClockPtr clock)
      : url_(std::move(url)),
        clock_(clock::Require(std::move(clock), "dns over https client")),
        http_(std::move(dialer), std::make_shared<component::http::Settings>(), std::move(trust)),
        skip_cert_verify_(ParamTrue(ns.Params, "skip-cert-verify")),
        name_cert_verify_(ns.Params.contains("name-cert-verify") ? ns.Params.at("name-cert-verify")
                                                                  : ""),
        stats_(std::move(stats)) {
    versions_ = {"http/1.1", "h2"};
    if (ns.PreferH3) versions_.push_back("h3");
    if (ParamTrue(ns.Params, "h3")) versions_ = {"h3"};
  }

  std::string Address() const override { return url_; }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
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
  std::string url_;
  clock::ClockPtr clock_;
  component::http::Client http_;
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  std::vector<std::string> versions_;
  std::shared_ptr<ClientStats> stats_;
};

}  // namespace

ClientPtr NewDoHClient(const std::string& url, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env) {
  return std::make_shared<DoHClient>(url, env->dialer(resolver, ns), ns, env->stats, env->trust,
                                     env->clock);
}

}  // namespace orvane::dns

#include "adapter/outbound/stack/gost_plugin.h"

#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/options.h"
#include "adapter/outbound/stack/tlsopts.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/gost/websocket.h"

namespace orvane::adapter::outbound::stack {

namespace {

struct GostObfsOption {
  std::string mode;
  std::string host;
  std::string path;
  bool tls = false;
  ECHOptions ech_opts;
  TLSOptions tls_opts;  // the plain TLS keys, as every protocol reads them
  std::map<std::string, std::string> headers;
  bool mux = true;
  static const structure::Fields& StructureFields() {
    using G = GostObfsOption;
    static const structure::Fields f = {
        structure::Field<&G::mode>("Mode", R"(obfs:"mode")"),
        structure::Field<&G::host>("Host", R"(obfs:"host,omitempty")"),
        structure::Field<&G::path>("Path", R"(obfs:"path,omitempty")"),
        structure::Field<&G::tls>("TLS", R"(obfs:"tls,omitempty")"),
        structure::Field<&G::ech_opts>("ECHOpts", R"(obfs:"ech-opts,omitempty")"),
        structure::Embed<&G::tls_opts>("TLSOptions"),
        structure::Field<&G::headers>("Headers", R"(obfs:"headers,omitempty")"),
        structure::Field<&G::mux>("Mux", R"(obfs:"mux,omitempty")"),
    };
    return f;
  }
};

Error InitError(const PluginSettings& s, const Error& e) {
  return Errorf("%s initialize gost-plugin error: %w", s.subject, e);
}

}  // namespace

Result<Plugin> GostPlugin(const boost::json::object& opts, const PluginSettings& s) {
  GostObfsOption o;
  o.host = std::string(kDefaultObfsHost);
  if (auto st = structure::NewTagDecoder("obfs").Decode(opts, &o); !st) {
    return Fail(InitError(s, st.error()));
  }
  if (o.mode != "websocket") return Fail(Errorf("%s obfs mode error: %s", s.subject, o.mode));
  transport::gost::Option ws{.host = o.host,
                             .port = std::to_string(s.port),
                             .path = o.path,
                             .headers = o.headers,
                             .tls = o.tls,
                             .tls_layer = nullptr,
                             .mux = o.mux,
                             .clock = s.clock};
  Plugin p;
  p.word = "gost-plugin";
  p.mode = "websocket";
  p.host = o.host;
  p.tls = o.tls;
  if (o.tls) {
    if (!s.trust) return Fail(ErrNoTrustPool("gost-plugin"));
    auto ech = o.ech_opts.Parse(nullptr);
    if (!ech) return Fail(InitError(s, ech.error()));
    // The certificate keys count only with TLS on; the Host header, when set, names the server.
    auto cfg = std::make_shared<component::ca::ClientConfig>();
    cfg->server_name = transport::gost::GostTLSServerName(ws);
    cfg->insecure_skip_verify = o.tls_opts.skip_cert_verify;
    cfg->next_protos = {"http/1.1"};
    cfg->clock = s.clock;
    component::ca::Option co;
    co.TLSConfig = cfg;
    co.trust = s.trust;
    co.Fingerprint = o.tls_opts.fingerprint;
    co.NameCertVerify = o.tls_opts.name_cert_verify;
    co.Certificate = o.tls_opts.certificate;
    co.PrivateKey = o.tls_opts.private_key;
    auto done = component::ca::GetTLSConfig(co);
    if (!done) return Fail(InitError(s, done.error()));
    std::shared_ptr<const component::ca::ClientConfig> tls_cfg = *done;
    // With ech-opts the engine's own client carries the encrypted client hello.
    ws.tls_layer = [tls_cfg, ech = *ech](const context::Context& ctx, net::ConnPtr c,
                                         const std::string&) -> Task<Result<net::ConnPtr>> {
      return ClientTLS(ctx, std::move(c), tls_cfg, nullptr, ech);
    };
  }
  // The upgrade (and the TLS below it) waits for the server, so it runs as a guarded step.
  p.layer = [ws](const context::Context& ctx, net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
    net::ConnPtr upgraded;
    std::function<Task<Status>()> upgrade = [&ws, &ctx, c, &upgraded]() -> Task<Status> {
      auto u = co_await transport::gost::NewGostWebsocket(ctx, c, ws);
      if (!u) co_return Fail(u.error());
      upgraded = std::move(*u);
      co_return Ok();
    };
    Status us = co_await GuardHandshake(ctx, c, upgrade);
    if (!us) co_return Fail(us.error());
    co_return upgraded;
  };
  return p;
}

}  // namespace orvane::adapter::outbound::stack

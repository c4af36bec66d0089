// The TLS security layers of the stack. One choice per connection, in this order: REALITY over a
// browser-like hello (its own word, "reality"), a browser-like hello of the engine's own TLS
// client when client-fingerprint names a browser, and otherwise the standard TLS client. The
// encrypted client hello rides on whichever client runs; the standard client cannot send one, so
// with ech-opts and no browser fingerprint the engine's own client sends its own hello.
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "adapter/outbound/stack/stack.h"
#include "component/tls/client/client.h"
#include "component/tls/client/fingerprint.h"
#include "component/tls/client/reality.h"
#include "component/tls/tls.h"
#include "transport/jls/jls.h"
#include "transport/restls/client.h"
#include "transport/shadowtls/client.h"
#include "transport/tlsmirror/tlsmirror.h"

namespace orvane::adapter::outbound::stack {

namespace tlsc = component::tls::client;

namespace {

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// The browser identity and its shape of the stack's client-fingerprint; no shape for "", "none",
// and words the table does not know.
struct Hello {
  tlsc::HelloID id;
  tlsc::ShapePtr shape;
};
std::optional<Hello> BrowserHello(tlsc::Fingerprints* table, const std::string& word) {
  if (!table) return std::nullopt;
  auto id = table->GetFingerprint(word);
  if (!id) return std::nullopt;
  auto shape = tlsc::ShapeOf(*id);
  if (!shape) return std::nullopt;
  return Hello{*id, std::move(shape)};
}
std::optional<Hello> BrowserHello(const Stack& s) {
  return BrowserHello(s.Fingerprints().get(), s.Sec().client_fingerprint);
}

Error NoTLS(const Stack& s, std::string_view mode) {
  return ConnectError(s.Settings().addr, Errorf("%s requires TLS", mode));
}

}  // namespace

tlsc::ShapePtr BrowserShape(tlsc::Fingerprints* table, const std::string& word) {
  auto hello = BrowserHello(table, word);
  return hello ? hello->shape : nullptr;
}

Task<Result<net::ConnPtr>> ClientTLS(const context::Context& ctx, net::ConnPtr conn,
                                     std::shared_ptr<const component::ca::ClientConfig> cfg,
                                     tlsc::ShapePtr shape, std::shared_ptr<const ECHConfig> ech) {
  std::shared_ptr<component::tls::Conn> std_tls;
  std::shared_ptr<tlsc::Conn> own_tls;
  if (!shape && !ech) {
    std_tls = component::tls::Conn::Client(conn, std::move(cfg));
  } else {
    auto own = std::make_shared<tlsc::Config>();
    own->shape = std::move(shape);  // null: the own client's own hello
    if (ech) {
      auto list = co_await ech->ClientConfig(ctx, cfg->server_name);
      if (!list) co_return Fail(Errorf("resolve ECH config error: %w", list.error()));
      own->ech_config_list.assign(list->begin(), list->end());
    }
    own->tls = std::move(cfg);
    own_tls = tlsc::Conn::New(conn, std::move(own));
  }
  std::function<Task<Status>()> step = [std_tls, own_tls]() -> Task<Status> {
    if (own_tls) co_return co_await own_tls->Handshake();
    co_return co_await std_tls->Handshake();
  };
  Status st = co_await GuardHandshake(ctx, conn, step);
  if (!st) co_return Fail(st.error());
  if (own_tls) co_return net::ConnPtr(own_tls);
  co_return net::ConnPtr(std_tls);
}

Task<Result<net::ConnPtr>> TLSLayer(const context::Context& ctx, net::ConnPtr conn,
                                    const Stack& s) {
  const auto& cfg = s.TLSConfig();
  if (!cfg) co_return Fail(NoTLS(s, "tls"));
  auto hello = BrowserHello(s);
  tlsc::ShapePtr shape = hello ? hello->shape : nullptr;
  std::shared_ptr<const ECHConfig> ech = s.ECH();
  auto out = co_await ClientTLS(ctx, std::move(conn), cfg, std::move(shape), std::move(ech));
  if (!out) co_return Fail(ConnectError(s.Settings().addr, out.error()));
  co_return out;
}

Task<Result<net::ConnPtr>> RealityLayer(const context::Context& ctx, net::ConnPtr conn,
                                        const Stack& s) {
  const auto& cfg = s.TLSConfig();
  if (!cfg) co_return Fail(NoTLS(s, "REALITY"));
  auto hello = BrowserHello(s);
  if (!hello) {
    co_return Fail(ConnectError(
        s.Settings().addr, Error::New("REALITY is based on uTLS, please set a client-fingerprint")));
  }
  tlsc::RealityConfig rc;
  rc.PublicKey = s.Reality()->public_key;
  rc.ShortID = s.Reality()->short_id;
  rc.SupportX25519MLKEM768 = s.Reality()->support_x25519mlkem768;
  const clock::ClockPtr clk = clock::Require(cfg->clock, "reality");
  tlsc::RealityDeps deps;
  deps.clock = clk;
  deps.roots = cfg->roots;
  deps.random = RandomU64;
  deps.spawn = tlsc::RealitySpawn(conn->GetExecutor());
  deps.sleep = tlsc::RealitySleep(clk);
  Result<std::shared_ptr<tlsc::Conn>> out = Fail(ErrNotSupport());
  auto step = [&]() -> Task<Status> {
    out = co_await tlsc::GetRealityConn(ctx, conn, cfg->server_name, rc, hello->id, deps);
    if (!out) co_return Fail(out.error());
    co_return Ok();
  };
  Status st = co_await GuardHandshake(ctx, conn, step);
  if (!st) co_return Fail(ConnectError(s.Settings().addr, st.error()));
  co_return net::ConnPtr(std::move(*out));
}

Task<Result<net::ConnPtr>> ShadowTLSLayer(const context::Context& ctx, net::ConnPtr conn,
                                          const Stack& s) {
  const auto& cfg = s.TLSConfig();
  if (!cfg) co_return Fail(NoTLS(s, "ShadowTLS"));
  const auto& st = *s.ShadowTLS();
  auto base = std::make_shared<component::ca::ClientConfig>(*cfg);
  if (base->next_protos.empty()) base->next_protos = {"h2", "http/1.1"};
  base->min_version = TLS1_2_VERSION;
  if (st.version == 1) base->max_version = TLS1_2_VERSION;
  auto hs = transport::shadowtls::MakeHandshake(base, st.version, s.Sec().client_fingerprint,
                                                s.Fingerprints());
  auto client = transport::shadowtls::Client::New(st.version, st.password, false, std::move(hs));
  if (!client) co_return Fail(ConnectError(s.Settings().addr, client.error()));
  auto out = co_await client->DialContextConn(ctx, std::move(conn));
  if (!out) co_return Fail(ConnectError(s.Settings().addr, out.error()));
  co_return out;
}

// restls: a copy of the prepared configuration, completed with the stack's server name, ALPN and
// certificate checks (its pin or other name already folded into the TLS settings).
Task<Result<net::ConnPtr>> RestlsLayer(const context::Context& ctx, net::ConnPtr conn,
                                       const Stack& s) {
  const auto& cfg = s.TLSConfig();
  if (!cfg) co_return Fail(NoTLS(s, "Restls"));
  transport::restls::ClientConfig rc = *s.Restls()->prepared;
  rc.server_name = cfg->server_name;
  rc.alpn = cfg->next_protos;
  rc.insecure_skip_verify = cfg->insecure_skip_verify;
  rc.verify_connection = cfg->verify_connection;
  rc.roots = cfg->roots;
  rc.clock = cfg->clock;
  auto out = co_await transport::restls::NewRestls(ctx, std::move(conn), rc);
  if (!out) co_return Fail(ConnectError(s.Settings().addr, out.error()));
  co_return out;
}

Task<Result<net::ConnPtr>> JLSLayer(const context::Context& ctx, net::ConnPtr conn,
                                    const Stack& s) {
  const auto& cfg = s.TLSConfig();
  if (!cfg) co_return Fail(NoTLS(s, "JLS"));
  const auto& jls = *s.JLS();
  std::optional<std::vector<std::string>> alpn;
  if (!cfg->next_protos.empty()) alpn = cfg->next_protos;
  auto jc = transport::jls::NewClientConfig(cfg->server_name, jls.username, jls.password,
                                            std::move(alpn));
  if (!jc) co_return Fail(ConnectError(s.Settings().addr, jc.error()));
  jc->client_fingerprint = s.Sec().client_fingerprint;
  const transport::jls::ClientDeps deps{.clock = clock::Require(cfg->clock, "jls"),
                                        .roots = cfg->roots,
                                        .fingerprints = s.Fingerprints(),
                                        .random = nullptr};
  auto out = co_await transport::jls::NewClient(ctx, std::move(conn), &*jc, deps);
  if (!out) co_return Fail(ConnectError(s.Settings().addr, out.error()));
  co_return out;
}

namespace {

uint64_t U64Of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) return v->as_int64() > 0 ? uint64_t(v->as_int64()) : 0;
  if (v->is_double()) {
    const double d = v->as_double();  // checked before the conversion
    if (!(d > 0)) return 0;
    return d < 18446744073709551616.0 ? uint64_t(d) : UINT64_MAX;
  }
  return 0;
}

bool BoolOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

transport::tlsmirror::Config TLSMirrorConfigOf(const TLSMirrorOptions& o) {
  transport::tlsmirror::Config c;
  c.primary_key = o.primary_key;
  c.explicit_nonce_cipher_suites = o.explicit_nonce_ciphersuites;
  if (const auto* t = o.defer_instance_derived_write_time.if_object()) {
    c.defer_instance_derived_write = {.base_nanoseconds = U64Of(*t, "base-nanoseconds"),
                                      .uniform_random_multiplier_nanoseconds =
                                          U64Of(*t, "uniform-random-multiplier-nanoseconds")};
  }
  if (const auto* p = o.transport_layer_padding.if_object()) {
    c.transport_layer_padding = BoolOf(*p, "enabled");
  }
  if (const auto* e = o.connection_enrolment.if_object()) {
    transport::tlsmirror::ConnectionEnrolment ce;
    if (const auto* v = e->if_contains("primary-ingress-outbound"); v && v->is_string()) {
      ce.primary_ingress_outbound = std::string(v->as_string());
    }
    if (const auto* v = e->if_contains("primary-egress-outbound"); v && v->is_string()) {
      ce.primary_egress_outbound = std::string(v->as_string());
    }
    c.connection_enrolment = std::move(ce);
  }
  if (!o.embedded_traffic_generator.steps.empty()) {
    transport::tlsmirror::TrafficGenerator g;
    for (const auto& so : o.embedded_traffic_generator.steps) {
      transport::tlsmirror::TrafficStep st{
          .name = so.name,
          .host = so.host,
          .path = so.path,
          .method = so.method,
          .connection_ready = so.connection_ready,
          .connection_recall_exit = so.connection_recall_exit,
          .wait_time = {.base_nanoseconds = so.wait_time.base_nanoseconds,
                        .uniform_random_multiplier_nanoseconds =
                            so.wait_time.uniform_random_multiplier_nanoseconds},
          .h2_do_not_wait_for_download_finish = so.h2_do_not_wait_for_download_finish,
      };
      for (const auto& h : so.headers) st.headers.push_back({h.name, h.value, h.values});
      for (const auto& n : so.next_step) st.next_step.push_back({n.weight, n.goto_location});
      g.steps.push_back(std::move(st));
    }
    c.embedded_traffic_generator = std::move(g);
  }
  c.sequence_watermarking_enabled = o.sequence_watermarking_enabled;
  return c;
}

Task<Result<net::ConnPtr>> TLSMirrorLayer(const context::Context& ctx, net::ConnPtr conn,
                                          const Stack& s) {
  const auto& cfg = s.TLSConfig();
  if (!cfg) co_return Fail(NoTLS(s, "TLSMirror"));
  transport::tlsmirror::ClientConfig mc;
  mc.config = TLSMirrorConfigOf(s.TLSMirror());
  mc.server_name = cfg->server_name;
  mc.skip_cert_verify = cfg->insecure_skip_verify;
  mc.forward_address_hint = cfg->server_name;
  auto hello = BrowserHello(s);
  tlsc::ShapePtr shape = hello ? hello->shape : nullptr;
  std::shared_ptr<const ECHConfig> ech = s.ECH();
  // The carrier: the TLS client of the "tls" layer with the same settings, on the mirror's pipe.
  mc.handshake = [cfg, shape, ech](const context::Context& c,
                                   net::ConnPtr pipe) -> Task<Result<net::ConnPtr>> {
    co_return co_await ClientTLS(c, std::move(pipe), cfg, shape, ech);
  };
  if (auto self = s.Settings().self_dialer) {
    // The control connection of connection enrolment goes through the same outbound.
    mc.enrollment_dialer = [self](const context::Context& c, const std::string& network,
                                  const std::string& address) -> Task<Result<net::ConnPtr>> {
      if (!self->dial) co_return Fail(Error::New("tlsmirror: the outbound cannot dial through itself"));
      co_return co_await self->dial(c, network, address);
    };
  }
  auto out = co_await transport::tlsmirror::Dial(ctx, std::move(conn), mc);
  if (!out) co_return Fail(ConnectError(s.Settings().addr, out.error()));
  co_return out;
}

}  // namespace orvane::adapter::outbound::stack

#include "adapter/outbound/gost/gost.h"

#include "adapter/outbound/stack/stack.h"
#include "constant/adapter_type.h"

namespace orvane::adapter::outbound {

namespace gost = transport::gost;

const structure::Fields& GostRelayOption::StructureFields() {
  using G = GostRelayOption;
  static const structure::Fields f = {
      structure::Embed<&G::basic>("BasicOption"),
      structure::Field<&G::name>("Name", R"(proxy:"name")"),
      structure::Field<&G::server>("Server", R"(proxy:"server")"),
      structure::Field<&G::port>("Port", R"(proxy:"port")"),
      structure::Field<&G::forward>("Forward", R"(proxy:"forward,omitempty")"),
      structure::Field<&G::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&G::tls>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&G::mux>("Mux", R"(proxy:"mux,omitempty")"),
      structure::Field<&G::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&G::username>("Username", R"(proxy:"username,omitempty")"),
      structure::Field<&G::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Embed<&G::tls_opts>("TLSOptions"),
      structure::Field<&G::client_fingerprint>("ClientFingerprint",
                                               R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

namespace {

// The TLS layer of the relay connection: the certificate options, no ALPN; the browser hello that
// client-fingerprint names (the engine's own client), else the standard TLS client.
gost::TLSLayer RelayTLS(std::shared_ptr<const component::ca::ClientConfig> cfg,
                        std::shared_ptr<const component::tls::client::Shape> shape) {
  return [cfg = std::move(cfg), shape = std::move(shape)](
             const context::Context& ctx, net::ConnPtr conn,
             const std::string&) -> Task<Result<net::ConnPtr>> {
    return stack::ClientTLS(ctx, std::move(conn), cfg, shape, nullptr);
  };
}

}  // namespace

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "gost-relay outbound");
  if (opt.server.empty() || opt.port < 1 || opt.port > 65535) {
    return Fail(Errorf("gost-relay %s requires a valid server and port", opt.name));
  }
  std::string addr = ServerAddress(opt.server, opt.port);
  gost::TLSLayer tls;
  if (opt.tls) {
    if (!env->fingerprints) return Fail(ErrNoBrowserWords("gost-relay " + opt.name));
    auto cfg = opt.tls_opts.PlainClient(opt.sni.empty() ? opt.server : opt.sni, *env);
    if (!cfg) return Fail(cfg.error());
    tls = RelayTLS(std::move(*cfg), stack::BrowserShape(env->fingerprints.get(), opt.client_fingerprint));
  }
  gost::RelayOption ro;
  ro.server = opt.server;
  ro.port = opt.port;
  ro.forward = opt.forward;
  ro.tls = opt.tls;
  ro.mux = opt.mux;
  ro.sni = opt.sni;
  ro.username = opt.username;
  ro.password = opt.password;
  ro.skip_cert_verify = opt.tls_opts.skip_cert_verify;
  ro.name_cert_verify = opt.tls_opts.name_cert_verify;
  ro.fingerprint = opt.tls_opts.fingerprint;
  ro.certificate = opt.tls_opts.certificate;
  ro.private_key = opt.tls_opts.private_key;
  ro.client_fingerprint = opt.client_fingerprint;
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kGostRelay, opt.udp);
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<GostRelay>(basic, std::move(base), std::move(env), std::move(opt));
  out->SetRelay(gost::NewRelayDialer(out->GetDialer(), std::move(ro), std::move(tls)));
  return out;
}

Task<Result<constant::ConnPtr>> GostRelay::DialContext(const context::Context& ctx,
                                                       const constant::Metadata& m) {
  auto dest = netip::Destination::Parse(m.RemoteAddress());
  if (!dest) co_return Fail(ConnectError(Addr(), dest.error()));
  const std::string tcp = "tcp";
  auto c = co_await relay_->DialContext(ctx, tcp, *dest);
  if (!c) co_return Fail(ConnectError(Addr(), c.error()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(const context::Context& ctx,
                                                                     const constant::Metadata& m) {
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  const netip::AddrPort peer(meta.dst_ip.Unmap(), meta.dst_port);
  const std::string udp = "udp", none;
  auto pc = co_await relay_->ListenPacket(ctx, udp, none, peer);
  if (!pc) co_return Fail(Errorf("%s udp connect error: %w", Addr(), pc.error()));
  co_return NewPacketConn(std::move(*pc), Self());
}

void RegisterGostRelay(Registry& r) {
  r.Register("gost-relay", Kind<GostRelayOption>(NewGostRelay));
}

}  // namespace orvane::adapter::outbound

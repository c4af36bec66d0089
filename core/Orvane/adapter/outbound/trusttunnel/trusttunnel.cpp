#include "adapter/outbound/trusttunnel/trusttunnel.h"

#include <algorithm>

#include "common/net/deadline/deadline.h"
#include "common/net/packet/packet.h"

namespace orvane::adapter::outbound {

namespace tt = transport::trusttunnel;
using namespace std::chrono_literals;

namespace {
constexpr auto kCarrierDialTimeout = 10s;

}  // namespace

const structure::Fields& TrustTunnelOption::StructureFields() {
  using T = TrustTunnelOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port")"),
      structure::Field<&T::username>("UserName", R"(proxy:"username,omitempty")"),
      structure::Field<&T::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&T::health_check>("HealthCheck", R"(proxy:"health-check,omitempty")"),
      structure::Field<&T::quic>("Quic", R"(proxy:"quic,omitempty")"),
      structure::Field<&T::congestion_controller>("CongestionController",
                                                  R"(proxy:"congestion-controller,omitempty")"),
      structure::Field<&T::cwnd>("CWND", R"(proxy:"cwnd,omitempty")"),
      structure::Field<&T::bbr_profile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
      structure::Field<&T::max_connections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
      structure::Field<&T::min_streams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
      structure::Field<&T::max_streams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
      structure::Embed<&T::tls>("TLSOptions"),
      structure::Embed<&T::security>("SecurityOptions"),
  };
  return f;
}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "trusttunnel outbound");
  std::string addr = ServerAddress(opt.server, opt.port);
  if (opt.quic) {
    // The list rule of HTTP/3 is checked first, as it would be with the transport built.
    const auto& a = opt.security.alpn;
    if (!a.empty() && std::find(a.begin(), a.end(), "h3") == a.end()) {
      return Fail(Error::New("require alpn h3"));
    }
    return Fail(Error::New("trusttunnel over HTTP/3 (quic) is not built yet"));
  }
  // The ALPN list is settled here, on this outbound's own copy.
  std::vector<std::string> alpn = opt.security.alpn;
  if (alpn.empty()) alpn = {"h2"};
  if (std::find(alpn.begin(), alpn.end(), "h2") == alpn.end()) {
    return Fail(Error::New("require alpn h2"));
  }
  if (opt.health_check) return Fail(Error::New("trusttunnel health-check is not built yet"));
  stack::TransportOptions t;
  t.tls = opt.tls;
  t.security = opt.security;
  t.security.alpn = alpn;
  // No camouflage layers for this type.
  t.security.reality_opts = {};
  t.security.tlsmirror_opts = {};
  t.security.shadow_tls_opts = {};
  t.security.restls_opts = {};
  t.security.jls_opts = {};
  auto st = stack::Stack::Build(t,
                                {.subject = "trusttunnel " + addr,
                                 .addr = addr,
                                 .tls = true,
                                 .server_name = opt.sni.empty() ? opt.server : opt.sni,
                                 .alpn = alpn},
                                *env);
  if (!st) return Fail(st.error());
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kTrustTunnel, opt.udp);
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<TrustTunnel>(basic, std::move(base), env, std::move(opt),
                                               std::move(*st));
  std::weak_ptr<TrustTunnel> weak = out;
  const auto& o = out->option_;
  out->pool_ = std::make_unique<tt::PoolClient>(tt::ClientOptions{
      .dial = [weak]() -> Task<Result<net::ConnPtr>> {
        auto self = weak.lock();
        if (!self) co_return Fail(net::ErrClosedPipe());
        co_return co_await self->DialCarrier();
      },
      .server = addr,
      .username = o.username,
      .password = o.password,
      .clock = env->Clock(),
      .max_connections = o.max_connections,
      .min_streams = o.min_streams,
      .max_streams = o.max_streams});
  return out;
}

tt::PoolClient& TrustTunnel::Pool() { return *pool_; }

Task<Result<net::ConnPtr>> TrustTunnel::DialCarrier() {
  auto self = Self();
  co_return co_await stack::DialPooledCarrier(*this, *stack_, kCarrierDialTimeout);
}

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(const context::Context& ctx,
                                                         const constant::Metadata& m) {
  auto self = Self();
  auto s = co_await pool_->Dial(m.RemoteAddress());
  if (!s) co_return Fail(s.error());
  co_return NewConn(net::deadline::NewDeadlineConn(std::move(*s), Env().Clock()), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(
    const context::Context& ctx, const constant::Metadata& m) {
  auto self = Self();
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto pc = co_await pool_->ListenPacket();
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), self);
}

Status TrustTunnel::Close() {
  pool_->Close();
  return Ok();
}

void RegisterTrustTunnel(Registry& r) {
  r.Register("trusttunnel", Kind<TrustTunnelOption>(NewTrustTunnel));
}

}  // namespace orvane::adapter::outbound

#include "adapter/outbound/trusttunnel/trusttunnel.h"

#include <algorithm>

#include "common/net/deadline/deadline.h"
#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "constant/adapter_type.h"
#include "log/log.h"
#include "transport/quic/dial/dial_quic.h"

namespace orvane::adapter::outbound {

namespace tt = transport::trusttunnel;
using namespace std::chrono_literals;

namespace {
constexpr auto kCarrierDialTimeout = 10s;

// The outbound's dialer as the packet dialer of the QUIC dial step.
class BasePacketDialer final : public transport::quic::dial::PacketDialer {
 public:
  explicit BasePacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    co_return co_await d_->ListenPacket(ctx, network, address, raddr);
  }

 private:
  constant::DialerPtr d_;
};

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
  // The ALPN list is settled here, on this outbound's own copy.
  const std::string want = opt.quic ? "h3" : "h2";
  std::vector<std::string> alpn = opt.security.alpn;
  if (alpn.empty()) alpn = {want};
  if (std::find(alpn.begin(), alpn.end(), want) == alpn.end()) {
    return Fail(Error::New("require alpn " + want));
  }
  std::shared_ptr<const component::tls::client::Config> quic_tls;
  if (opt.quic) {
    auto c = opt.tls.QuicClient(opt.sni.empty() ? opt.server : opt.sni, alpn, *env, "trusttunnel");
    if (!c) return Fail(c.error());
    auto cfg = std::make_shared<component::tls::client::Config>();
    cfg->tls = *c;
    quic_tls = std::move(cfg);
  }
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
  out->quic_tls_ = std::move(quic_tls);
  std::weak_ptr<TrustTunnel> weak = out;
  const auto& o = out->option_;
  const std::string name = o.name;
  out->pool_ = std::make_unique<tt::PoolClient>(tt::ClientOptions{
      .dial = [weak]() -> Task<Result<net::ConnPtr>> {
        auto self = weak.lock();
        if (!self) co_return Fail(net::ErrClosedPipe());
        co_return co_await self->DialCarrier();
      },
      .quic = o.quic,
      .dial_quic = [weak]() -> Task<Result<tt::QuicDialed>> {
        auto self = weak.lock();
        if (!self) co_return Fail(net::ErrClosedPipe());
        co_return co_await self->DialQuic();
      },
      .health_check = o.health_check,
      .health_result =
          [name](const Status& st) {
            if (st) {
              log::Debugln("[TrustTunnel] %s health check ok", name);
            } else {
              log::Debugln("[TrustTunnel] %s health check failed: %s", name, st.error().Text());
            }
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

// The QUIC connection of one pooled client: version 1, 74 s idle time, a 128 KiB initial stream
// window, path-MTU discovery, the profile's ECH and congestion controller.
Task<Result<tt::QuicDialed>> TrustTunnel::DialQuic() {
  auto self = Self();
  auto ctx = context::WithClock(context::Background(), Env().Clock());
  auto hp = netip::SplitHostPort(Addr());
  if (!hp) co_return Fail(hp.error());
  auto tls = co_await WithECH(ctx, quic_tls_, stack_->ECH(), hp->host);
  if (!tls) co_return Fail(tls.error());
  transport::quic::endpoint::ClientOptions q;
  q.params.initial_max_stream_data_bidi_local = 128 << 10;
  q.params.initial_max_stream_data_bidi_remote = 128 << 10;
  q.params.initial_max_stream_data_uni = 1 << 20;
  q.params.initial_max_data = 16 << 20;
  q.params.initial_max_streams_bidi = 0;
  q.params.initial_max_streams_uni = 16;  // the server's control and QPACK streams
  q.params.max_idle_timeout_ms = 74'000;
  q.pmtu_discovery = true;
  q.clock = Env().Clock();
  auto [dctx, cancel] = context::WithTimeout(ctx, kCarrierDialTimeout);
  auto d = co_await transport::quic::dial::DialQuic(
      dctx, Addr(), DialOptions(), std::make_shared<BasePacketDialer>(GetDialer()), *tls,
      std::move(q), {.Early = true, .ConnectionIDLength = 0});
  cancel();
  if (!d) co_return Fail(d.error());
  transport::quic::dial::SetCongestionController(*d->conn, option_.congestion_controller,
                                                 static_cast<int>(option_.cwnd), option_.bbr_profile);
  co_return tt::QuicDialed{d->conn, d->pc};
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

#include "adapter/outbound/shadowquic/shadowquic.h"

#include "adapter/outbound/stack/options.h"
#include "common/net/packet/packet.h"
#include "common/utils/strings.h"
#include "constant/adapter_type.h"
#include "transport/quic/dial/dial_quic.h"
#include "transport/shadowquic/quic_setup.h"

namespace orvane::adapter::outbound {

namespace sq = transport::shadowquic;
namespace quic = transport::quic;
namespace tc = component::tls::client;

const structure::Fields& ShadowQuicOption::StructureFields() {
  using T = ShadowQuicOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port")"),
      structure::Field<&T::username>("Username", R"(proxy:"username,omitempty")"),
      structure::Field<&T::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
      structure::Field<&T::quic_versions>("QUICVersions", R"(proxy:"quic-versions,omitempty")"),
      structure::Field<&T::udp_over_stream>("UDPOverStream", R"(proxy:"udp-over-stream,omitempty")"),
      structure::Field<&T::zero_rtt>("ZeroRTT", R"(proxy:"zero-rtt,omitempty")"),
      structure::Field<&T::keep_alive_interval>("KeepAliveInterval", R"(proxy:"keep-alive-interval,omitempty")"),
      structure::Field<&T::congestion_controller>("CongestionController",
                                                  R"(proxy:"congestion-controller,omitempty")"),
      structure::Field<&T::up>("Up", R"(proxy:"up,omitempty")"),
      structure::Field<&T::down>("Down", R"(proxy:"down,omitempty")"),
      structure::Field<&T::cwnd>("CWND", R"(proxy:"cwnd,omitempty")"),
      structure::Field<&T::bbr_profile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
      structure::Field<&T::recv_window_conn>("ReceiveWindowConn", R"(proxy:"recv-window-conn,omitempty")"),
      structure::Field<&T::recv_window>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
      structure::Field<&T::disable_mtu_discovery>("DisableMTUDiscovery",
                                                  R"(proxy:"disable-mtu-discovery,omitempty")"),
      structure::Field<&T::max_datagram_frame_size>("MaxDatagramFrameSize",
                                                    R"(proxy:"max-datagram-frame-size,omitempty")"),
      structure::Field<&T::max_open_streams>("MaxOpenStreams", R"(proxy:"max-open-streams,omitempty")"),
  };
  return f;
}

namespace {

class BasePacketDialer final : public quic::dial::PacketDialer {
 public:
  explicit BasePacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx, const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    auto pc = co_await d_->ListenPacket(ctx, network, address, raddr);
    if (!pc) co_return pc;
    // The handshake ends with the dial's scope: its socket is closed then, which ends the attempt
    // instead of leaving it to the idle timeout.
    std::weak_ptr<net::PacketConn> weak = *pc;
    guard_ = ctx.OnDone([weak](const Error&) {
      if (auto p = weak.lock()) (void)p->Close();
    });
    co_return pc;
  }
  // The dial is over (either way): the scope no longer reaches the socket.
  void Release() { guard_.Reset(); }

 private:
  constant::DialerPtr d_;
  context::Context::Registration guard_;
};

}  // namespace

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "shadowquic outbound");
  const std::string addr = ServerAddress(opt.server, opt.port);

  // The profile has no certificate keys: a JLS server is recognised by its own hello.
  auto done = stack::TLSOptions{}.QuicClient(opt.sni.empty() ? opt.server : opt.sni, opt.alpn, *env,
                                             "shadowquic outbound");
  if (!done) return Fail(done.error());
  auto tls = std::make_shared<tc::Config>();
  tls->tls = *done;
  tls->jls = tc::JlsUser{opt.username, opt.password};
  if (opt.zero_rtt) tls->sessions = tc::NewMemorySessionCache(1);

  if (opt.max_datagram_frame_size <= 0) opt.max_datagram_frame_size = 1400;
  if (opt.max_open_streams <= 0) opt.max_open_streams = 1024;
  if (opt.cwnd <= 0) opt.cwnd = 32;

  std::vector<uint32_t> versions = sq::DefaultQUICVersions();
  if (!opt.quic_versions.empty()) {
    auto v = sq::ParseQUICVersions(opt.quic_versions);
    if (!v) return Fail(v.error());
    versions = std::move(*v);
  }

  quic::endpoint::ClientOptions q;
  q.version = versions.front();
  const uint64_t stream_window = opt.recv_window_conn > 0 ? static_cast<uint64_t>(opt.recv_window_conn) : 1572864;
  const uint64_t conn_window = opt.recv_window > 0 ? static_cast<uint64_t>(opt.recv_window) : 6710886;
  q.params.initial_max_stream_data_bidi_local = stream_window;
  q.params.initial_max_stream_data_bidi_remote = stream_window;
  q.params.initial_max_stream_data_uni = stream_window;
  q.params.initial_max_data = conn_window;
  // A window given is both initial and maximum; the defaults grow from 1.5 MiB to 15 MiB and
  // from 6.4 MiB to 64 MiB.
  q.max_stream_receive_window = opt.recv_window_conn > 0 ? stream_window : 15728640;
  q.max_connection_receive_window = opt.recv_window > 0 ? conn_window : 67108864;
  q.params.initial_max_streams_bidi = static_cast<uint64_t>(opt.max_open_streams);
  q.params.initial_max_streams_uni = static_cast<uint64_t>(opt.max_open_streams);
  q.params.max_idle_timeout_ms = 30000;
  q.params.max_datagram_frame_size = static_cast<uint64_t>(opt.max_datagram_frame_size);
  q.pmtu_discovery = !opt.disable_mtu_discovery;
  q.early_data = opt.zero_rtt;
  // Otherwise the stack's default: no keep-alive.
  if (opt.keep_alive_interval > 0) q.keep_alive = std::chrono::milliseconds(opt.keep_alive_interval);
  q.clock = env->Clock();

  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kShadowQuic, true);
  base.tfo = false;
  base.mptcp = false;
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<ShadowQuic>(basic, std::move(base), env, opt);
  out->tls_ = tls;
  out->quic_ = std::move(q);
  out->versions_ = std::move(versions);

  sq::ClientOption co;
  std::weak_ptr<ShadowQuic> weak = out;
  co.dial = [weak](const context::Context& ctx) -> Task<Result<quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail("proxy removed");
    co_return co_await self->Dial(ctx);
  };
  co.udp_over_stream = opt.udp_over_stream;
  co.congestion_controller = opt.congestion_controller;
  co.send_bps = utils::StringToBps(opt.up);
  co.receive_bps = utils::StringToBps(opt.down);
  co.cwnd = static_cast<int>(std::clamp<int64_t>(opt.cwnd, 0, 1 << 20));
  co.bbr_profile = opt.bbr_profile;
  co.clock = env->Clock();
  out->client_ = std::make_shared<sq::Client>(std::move(co));
  return out;
}

ShadowQuic::~ShadowQuic() {
  if (client_) (void)client_->CloseNow();
}

Status ShadowQuic::Close() {
  if (client_) return client_->CloseNow();
  return Ok();
}

bool RefusedQuicVersion(const Error& e) { return Is(e, quic::ErrVersionNegotiation()); }

Task<Result<quic::ConnectionPtr>> ShadowQuic::Dial(const context::Context& ctx) {
  const quic::dial::DialQuicOption early{.Early = option_.zero_rtt, .ConnectionIDLength = 0};
  Error last;
  for (const uint32_t version : versions_) {
    auto pd = std::make_shared<BasePacketDialer>(GetDialer());
    auto q = quic_.CopyWithoutController();
    q.version = version;
    // Run arms the scope's deadline: the dial ends with it (and the guard closes the socket).
    auto d = co_await context::Run(
        ctx, quic::dial::DialQuic(ctx, Addr(), DialOptions(), pd, tls_, std::move(q), early));
    pd->Release();
    if (d) co_return d->conn;
    if (auto e = ctx.Err()) co_return Fail(e);
    last = d.error();
    if (!RefusedQuicVersion(last)) break;
  }
  co_return Fail(last);
}

Task<Result<constant::ConnPtr>> ShadowQuic::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  auto c = co_await client_->DialContext(ctx, m);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowQuic::ListenPacketContext(const context::Context& ctx,
                                                                      const constant::Metadata& m) {
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto pc = co_await client_->ListenPacket(ctx, meta);
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), Self());
}

void RegisterShadowQuic(Registry& r) { r.Register("shadowquic", Kind<ShadowQuicOption>(NewShadowQuic)); }

}  // namespace orvane::adapter::outbound

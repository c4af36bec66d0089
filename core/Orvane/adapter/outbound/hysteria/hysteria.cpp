#include "adapter/outbound/hysteria/hysteria.h"

#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "common/utils/strings.h"
#include "constant/adapter_type.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/quic/dial/dial_quic.h"

namespace orvane::adapter::outbound {

namespace hy = transport::hysteria;
namespace quic = transport::quic;

const structure::Fields& HysteriaOption::StructureFields() {
  using T = HysteriaOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port,omitempty")"),
      structure::Field<&T::ports>("Ports", R"(proxy:"ports,omitempty")"),
      structure::Field<&T::protocol>("Protocol", R"(proxy:"protocol,omitempty")"),
      structure::Field<&T::obfs_protocol>("ObfsProtocol", R"(proxy:"obfs-protocol,omitempty")"),
      structure::Field<&T::up>("Up", R"(proxy:"up")"),
      structure::Field<&T::up_speed>("UpSpeed", R"(proxy:"up-speed,omitempty")"),
      structure::Field<&T::down>("Down", R"(proxy:"down")"),
      structure::Field<&T::down_speed>("DownSpeed", R"(proxy:"down-speed,omitempty")"),
      structure::Field<&T::auth>("Auth", R"(proxy:"auth,omitempty")"),
      structure::Field<&T::auth_string>("AuthString", R"(proxy:"auth-str,omitempty")"),
      structure::Field<&T::obfs>("Obfs", R"(proxy:"obfs,omitempty")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::ech_opts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      structure::Embed<&T::tls>("TLSOptions"),
      structure::Field<&T::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
      structure::Field<&T::receive_window_conn>("ReceiveWindowConn",
                                                R"(proxy:"recv-window-conn,omitempty")"),
      structure::Field<&T::receive_window>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
      structure::Field<&T::disable_mtu_discovery>("DisableMTUDiscovery",
                                                  R"(proxy:"disable-mtu-discovery,omitempty")"),
      structure::Field<&T::fast_open>("FastOpen", R"(proxy:"fast-open,omitempty")"),
      structure::Field<&T::hop_interval>("HopInterval", R"(proxy:"hop-interval,omitempty")"),
  };
  return f;
}

namespace {

constexpr uint64_t kMaxDatagramFrameSize = 1400;
constexpr uint64_t kStreamWindow = 1572864;
constexpr uint64_t kConnWindow = 6710886;
constexpr uint64_t kMbps = 125000;

// Standard Base64 with padding; the error names the first byte that does not fit.
Result<std::string> DecodeStdBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return Fail(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(at)));
  };
  std::string out;
  if (s.size() % 4 != 0) return illegal(s.size() - s.size() % 4);
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t acc = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = s[i + j];
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        if (j == 2 && s[i + 3] != '=') return illegal(i + 3);
        ++pad;
        acc <<= 6;
        continue;
      }
      const int v = value(c);
      if (v < 0 || pad > 0) return illegal(i + j);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<char>(acc));
  }
  return out;
}

// Opens the QUIC connection's sockets through the outbound's dialer and lays the packet layer
// the options choose over them.
class HyPacketDialer final : public quic::dial::PacketDialer {
 public:
  HyPacketDialer(constant::DialerPtr d, hy::TransportConfig t) : d_(std::move(d)), t_(std::move(t)) {}

  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    auto d = d_;
    // Sockets opened by later hops outlive the dial: they are opened without its deadline.
    bool first = true;
    context::Context dial_ctx = ctx;
    hy::SocketOpener open = [d, network, address, raddr, first,
                             dial_ctx]() mutable -> net::Task<Result<net::PacketConnPtr>> {
      const context::Context c = first ? dial_ctx : context::Background();
      first = false;
      co_return co_await d->ListenPacket(c, network, address, raddr);
    };
    auto pc = co_await hy::QuicPacketConn(t_, raddr, open);
    if (!pc) co_return pc;
    // The handshake ends with the dial's scope: closing the socket ends the attempt.
    std::weak_ptr<net::PacketConn> weak = *pc;
    guard_ = ctx.OnDone([weak](const Error&) {
      if (auto p = weak.lock()) (void)p->Close();
    });
    co_return pc;
  }
  void Release() { guard_.Reset(); }

 private:
  constant::DialerPtr d_;
  hy::TransportConfig t_;
  context::Context::Registration guard_;
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t up_bps = utils::StringToBps(up);
  if (up_bps == 0) return Fail(Errorf("invaild upload speed: %s", up));
  uint64_t down_bps = utils::StringToBps(down);
  if (down_bps == 0) return Fail(Errorf("invaild download speed: %s", down));
  return std::make_pair(up_bps, down_bps);
}

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "hysteria outbound");
  const std::string addr = ServerAddress(opt.server, opt.port);

  std::vector<std::string> alpn = opt.alpn;
  if (alpn.empty()) alpn = {"hysteria"};
  auto done = opt.tls.QuicClient(opt.sni.empty() ? opt.server : opt.sni, alpn, *env,
                                 "hysteria outbound");
  if (!done) return Fail(done.error());
  auto ech = opt.ech_opts.Parse(nullptr);
  if (!ech) return Fail(ech.error());

  quic::endpoint::ClientOptions q;
  const uint64_t stream_window =
      opt.receive_window_conn > 0 ? static_cast<uint64_t>(opt.receive_window_conn) : kStreamWindow;
  const uint64_t conn_window =
      opt.receive_window > 0 ? static_cast<uint64_t>(opt.receive_window) : kConnWindow;
  q.params.initial_max_stream_data_bidi_local = stream_window;
  q.params.initial_max_stream_data_bidi_remote = stream_window;
  q.params.initial_max_stream_data_uni = stream_window;
  q.params.initial_max_data = conn_window;
  // A window given is both initial and maximum; the defaults grow from 1.5 MiB to 15 MiB and
  // from 6.4 MiB to 64 MiB.
  q.max_stream_receive_window = opt.receive_window_conn > 0 ? stream_window : 15728640;
  q.max_connection_receive_window = opt.receive_window > 0 ? conn_window : 67108864;
  q.params.initial_max_streams_bidi = 1024;
  q.params.initial_max_streams_uni = 16;
  q.params.max_idle_timeout_ms = 30000;
  q.params.max_datagram_frame_size = kMaxDatagramFrameSize;
  // A PING after 10 s without a packet: idle relays outlive the 30 s idle timeout.
  q.keep_alive = std::chrono::seconds(10);
  q.pmtu_discovery = !opt.disable_mtu_discovery;
  q.clock = env->Clock();

  if (!opt.obfs_protocol.empty()) opt.protocol = opt.obfs_protocol;
  if (opt.protocol.empty()) opt.protocol = "udp";
  if (opt.hop_interval == 0) opt.hop_interval = 10;

  std::string auth = opt.auth_string;
  if (!opt.auth.empty()) {
    auto a = DecodeStdBase64(opt.auth);
    if (!a) return Fail(a.error());
    auth = std::move(*a);
  }
  hy::ObfuscatorPtr obfs;
  if (!opt.obfs.empty()) obfs = std::make_shared<hy::XPlusObfuscator>(opt.obfs);

  auto speed = opt.Speed();
  if (!speed) return Fail(speed.error());
  const uint64_t send = opt.up_speed > 0 ? static_cast<uint64_t>(opt.up_speed) * kMbps : speed->first;
  const uint64_t recv =
      opt.down_speed > 0 ? static_cast<uint64_t>(opt.down_speed) * kMbps : speed->second;

  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kHysteria, true);
  base.tfo = opt.fast_open;
  base.mptcp = false;
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<Hysteria>(basic, std::move(base), env, opt);
  auto tls = std::make_shared<component::tls::client::Config>();
  tls->tls = *done;
  out->tls_ = tls;
  out->quic_ = std::move(q);
  out->ech_ = *ech;
  out->obfs_ = obfs;
  out->send_bps_ = send;
  out->recv_bps_ = recv;
  out->auth_ = auth;

  hy::ClientConfig cc;
  std::weak_ptr<Hysteria> weak = out;
  cc.dial = [weak](const context::Context& ctx) -> Task<Result<hy::Dialed>> {
    auto self = weak.lock();
    if (!self) co_return Fail("proxy removed");
    co_return co_await self->DialQuic(ctx);
  };
  cc.send_bps = send;
  cc.recv_bps = recv;
  cc.auth = auth;
  cc.fast_open = opt.fast_open;
  cc.clock = env->Clock();
  cc.congestion = [](uint64_t bps) -> quic::congestion::CongestionControlPtr {
    return std::make_unique<hy::congestion::BrutalSender>(bps);
  };
  out->client_ = std::make_shared<hy::Client>(std::move(cc));
  return out;
}

Hysteria::~Hysteria() {
  if (client_) (void)client_->Close();
}

Status Hysteria::Close() {
  if (client_) return client_->Close();
  return Ok();
}

Task<Result<hy::Dialed>> Hysteria::DialQuic(const context::Context& ctx) {
  auto with_ech = co_await WithECH(ctx, tls_, ech_, option_.server);
  if (!with_ech) co_return Fail(with_ech.error());
  auto tls = std::move(*with_ech);
  std::string address = Addr();
  if (!option_.ports.empty()) {
    // The list is read when a connection is made; the first socket is aimed at its first port
    // (the hopping connection picks the port it sends to).
    auto ports = hy::ParsePorts(option_.ports);
    if (!ports) co_return Fail(ports.error());
    address = ServerAddress(option_.server, (*ports)[0]);
  }
  hy::TransportConfig t;
  t.protocol = option_.protocol;
  t.server_ports = option_.ports;
  t.obfs = obfs_;
  t.hop_interval = std::chrono::seconds(option_.hop_interval);
  t.clock = Env().Clock();
  auto pd = std::make_shared<HyPacketDialer>(GetDialer(), std::move(t));
  const quic::dial::DialQuicOption how{.Early = false, .ConnectionIDLength = 0};
  auto d = co_await quic::dial::DialQuic(ctx, address, DialOptions(), pd, tls,
                                         quic_.CopyWithoutController(), how);
  pd->Release();
  if (!d) {
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(d.error());
  }
  co_return hy::Dialed{d->conn, d->pc};
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(const context::Context& ctx,
                                                      const constant::Metadata& m) {
  std::string host = m.host;
  if (host.empty()) host = m.dst_ip.IsValid() ? m.dst_ip.String() : "<nil>";
  auto c = co_await client_->DialTCP(ctx, host, m.dst_port);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(const context::Context& ctx,
                                                                    const constant::Metadata& m) {
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto pc = co_await client_->DialUDP(ctx);
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), Self());
}

void RegisterHysteria(Registry& r) {
  r.Register("hysteria", Kind<HysteriaOption>(NewHysteria));
}

}  // namespace orvane::adapter::outbound

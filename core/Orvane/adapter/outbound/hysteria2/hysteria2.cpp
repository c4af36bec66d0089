#include "adapter/outbound/hysteria2/hysteria2.h"

#include <openssl/rand.h>

#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "common/utils/ranges.h"
#include "common/utils/strings.h"
#include "constant/adapter_type.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/hop.h"
#include "transport/quic/dial/dial_quic.h"

namespace orvane::adapter::outbound {

namespace hy2 = transport::hysteria2;
namespace quic = transport::quic;

const structure::Fields& Hysteria2RealmOption::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&Hysteria2RealmOption::enable>("Enable", R"(proxy:"enable,omitempty")"),
      structure::Field<&Hysteria2RealmOption::server_url>("ServerURL",
                                                          R"(proxy:"server-url,omitempty")"),
      structure::Field<&Hysteria2RealmOption::token>("Token", R"(proxy:"token,omitempty")"),
      structure::Field<&Hysteria2RealmOption::realm_id>("RealmID", R"(proxy:"realm-id,omitempty")"),
      structure::Field<&Hysteria2RealmOption::stun_servers>("STUNServers",
                                                            R"(proxy:"stun-servers,omitempty")"),
      structure::Field<&Hysteria2RealmOption::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Embed<&Hysteria2RealmOption::tls>("TLSOptions"),
      structure::Field<&Hysteria2RealmOption::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
  };
  return f;
}

const structure::Fields& Hysteria2Option::StructureFields() {
  using T = Hysteria2Option;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port,omitempty")"),
      structure::Field<&T::ports>("Ports", R"(proxy:"ports,omitempty")"),
      structure::Field<&T::hop_interval>("HopInterval", R"(proxy:"hop-interval,omitempty")"),
      structure::Field<&T::up>("Up", R"(proxy:"up,omitempty")"),
      structure::Field<&T::down>("Down", R"(proxy:"down,omitempty")"),
      structure::Field<&T::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&T::obfs>("Obfs", R"(proxy:"obfs,omitempty")"),
      structure::Field<&T::obfs_password>("ObfsPassword", R"(proxy:"obfs-password,omitempty")"),
      structure::Field<&T::obfs_min_packet_size>("ObfsMinPacketSize",
                                                 R"(proxy:"obfs-min-packet-size,omitempty")"),
      structure::Field<&T::obfs_max_packet_size>("ObfsMaxPacketSize",
                                                 R"(proxy:"obfs-max-packet-size,omitempty")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::ech_opts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      structure::Embed<&T::tls>("TLSOptions"),
      structure::Field<&T::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
      structure::Field<&T::cwnd>("CWND", R"(proxy:"cwnd,omitempty")"),
      structure::Field<&T::bbr_profile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
      structure::Field<&T::udp_mtu>("UdpMTU", R"(proxy:"udp-mtu,omitempty")"),
      structure::Field<&T::handshake_timeout>("HandshakeTimeout",
                                              R"(proxy:"handshake-timeout,omitempty")"),
      structure::Field<&T::initial_stream_receive_window>(
          "InitialStreamReceiveWindow", R"(proxy:"initial-stream-receive-window,omitempty")"),
      structure::Field<&T::max_stream_receive_window>(
          "MaxStreamReceiveWindow", R"(proxy:"max-stream-receive-window,omitempty")"),
      structure::Field<&T::initial_connection_receive_window>(
          "InitialConnectionReceiveWindow", R"(proxy:"initial-connection-receive-window,omitempty")"),
      structure::Field<&T::max_connection_receive_window>(
          "MaxConnectionReceiveWindow", R"(proxy:"max-connection-receive-window,omitempty")"),
      structure::Field<&T::realm_opts>("RealmOpts", R"(proxy:"realm-opts,omitempty")"),
  };
  return f;
}

namespace {

// The largest QUIC datagram frame this side accepts.
constexpr uint64_t kMaxDatagramFrameSize = 1400;

class BasePacketDialer final : public quic::dial::PacketDialer {
 public:
  BasePacketDialer(constant::DialerPtr d, std::optional<hy2::Salamander> s,
                   std::vector<uint16_t> ports, size_t first, std::chrono::seconds min,
                   std::chrono::seconds max, clock::ClockPtr clock)
      : d_(std::move(d)), s_(std::move(s)), ports_(std::move(ports)), first_(first), min_(min),
        max_(max), clock_(std::move(clock)) {}

  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    auto pc = co_await Open(ctx, network, address, raddr);
    if (!pc) co_return pc;
    if (ports_.empty()) {
      Guard(ctx, *pc);
      co_return pc;
    }
    hy2::HopConfig h;
    h.server = raddr.addr();
    h.ports = ports_;
    h.first_index = first_;
    h.peer = raddr;
    h.min_interval = min_;
    h.max_interval = max_;
    h.clock = clock_;
    auto self = shared_from_this_copy();
    // Hops outlive the dial: their sockets are opened without its deadline.
    h.open = [self, network, address, raddr]() -> net::Task<Result<net::PacketConnPtr>> {
      if (!self) co_return Fail(net::ErrClosed());
      co_return co_await self->Open(context::Background(), network, address, raddr);
    };
    auto hop = hy2::NewHopPacketConn(std::move(h), *pc);
    if (!hop) {
      (void)(*pc)->Close();
      co_return Fail(hop.error());
    }
    Guard(ctx, *hop);
    co_return *hop;
  }

  // The handshake ends with the dial's scope: the socket under it is closed then, which ends the
  // connection attempt instead of leaving it to the idle timeout.
  void Guard(const context::Context& ctx, net::PacketConnPtr pc) {
    std::weak_ptr<net::PacketConn> weak_pc = pc;
    guard_ = ctx.OnDone([weak_pc](const Error&) {
      if (auto p = weak_pc.lock()) (void)p->Close();
    });
  }
  // The dial is over (either way): the scope no longer reaches the socket.
  void Release() { guard_.Reset(); }

  std::weak_ptr<BasePacketDialer> weak;

 private:
  std::shared_ptr<BasePacketDialer> shared_from_this_copy() const { return weak.lock(); }

  net::Task<Result<net::PacketConnPtr>> Open(const context::Context& ctx, const std::string& network,
                                             const std::string& address,
                                             const netip::AddrPort& raddr) {
    auto pc = co_await d_->ListenPacket(ctx, network, address, raddr);
    if (!pc) co_return pc;
    if (s_) co_return hy2::NewSalamanderConn(std::move(*pc), *s_);
    co_return pc;
  }

  constant::DialerPtr d_;
  std::optional<hy2::Salamander> s_;
  std::vector<uint16_t> ports_;
  size_t first_;
  std::chrono::seconds min_, max_;
  clock::ClockPtr clock_;
  context::Context::Registration guard_;
};

}  // namespace

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "hysteria2 outbound");
  const std::string addr = ServerAddress(opt.server, opt.port);

  std::optional<hy2::Salamander> salamander;
  if (!opt.obfs.empty()) {
    if (opt.obfs_password.empty()) return Fail("missing obfs password");
    if (opt.obfs == "salamander") {
      auto s = hy2::Salamander::New(opt.obfs_password);
      if (!s) return Fail(s.error());
      salamander = std::move(*s);
    } else if (opt.obfs == "gecko") {
      return Fail(hy2::RefuseGecko(opt.obfs_min_packet_size, opt.obfs_max_packet_size));
    } else {
      return Fail(Errorf("unknown obfs type: %s", opt.obfs));
    }
  }

  auto done = opt.tls.QuicClient(opt.sni.empty() ? opt.server : opt.sni, opt.alpn, *env,
                                 "hysteria2 outbound");
  if (!done) return Fail(done.error());

  auto ech = opt.ech_opts.Parse(nullptr);
  if (!ech) return Fail(ech.error());

  if (opt.udp_mtu <= 0) opt.udp_mtu = static_cast<int64_t>(hy2::kDefaultUDPMTU);

  quic::endpoint::ClientOptions q;
  // Each window starts at its initial value and grows up to its maximum (defaults 8 MiB for a
  // stream, 20 MiB for the connection), never starting above it.
  q.max_stream_receive_window =
      opt.max_stream_receive_window ? opt.max_stream_receive_window : 8388608;
  q.max_connection_receive_window =
      opt.max_connection_receive_window ? opt.max_connection_receive_window : 20971520;
  const uint64_t stream_window = std::min<uint64_t>(
      opt.initial_stream_receive_window ? opt.initial_stream_receive_window : 8388608,
      q.max_stream_receive_window);
  const uint64_t conn_window = std::min<uint64_t>(
      opt.initial_connection_receive_window ? opt.initial_connection_receive_window : 20971520,
      q.max_connection_receive_window);
  q.params.initial_max_stream_data_bidi_local = stream_window;
  q.params.initial_max_stream_data_bidi_remote = stream_window;
  q.params.initial_max_stream_data_uni = stream_window;
  q.params.initial_max_data = conn_window;
  q.params.initial_max_streams_bidi = 1024;
  q.params.initial_max_streams_uni = 16;
  q.params.max_idle_timeout_ms = 30000;
  q.keep_alive = std::chrono::seconds(10);
  q.params.max_datagram_frame_size = kMaxDatagramFrameSize;
  q.pmtu_discovery = true;
  q.clock = env->Clock();

  std::vector<uint16_t> ports;
  std::chrono::seconds hop_min{0}, hop_max{0};
  if (!opt.ports.empty()) {
    auto r = utils::NewUnsignedRanges<uint16_t>(opt.ports);
    if (!r) return Fail(r.error());
    r->Range([&](uint16_t p) {
      ports.push_back(p);
      return true;
    });
  }
  if (!ports.empty()) {
    auto hr = utils::NewUnsignedRange<uint64_t>(opt.hop_interval);
    if (!hr) return Fail(hr.error());
    const uint64_t min = hr->Start() == 0 ? 30 : std::max<uint64_t>(hr->Start(), 5);
    const uint64_t max = std::max<uint64_t>(hr->End(), min);
    hop_min = std::chrono::seconds(static_cast<int64_t>(min));
    hop_max = std::chrono::seconds(static_cast<int64_t>(max));
  }
  if (opt.port == 0 && ports.empty()) return Fail("invalid port");
  std::shared_ptr<component::ca::ClientConfig> realm_tls;
  if (opt.realm_opts.enable) {
    const auto& r = opt.realm_opts;
    auto t = r.tls.PlainClient(r.sni, *env);
    if (!t) return Fail(t.error());
    realm_tls = std::make_shared<component::ca::ClientConfig>(**t);
    if (!r.alpn.empty()) realm_tls->next_protos = r.alpn;
    if (!ports.empty()) return Fail("realm and port hopping are mutually exclusive");
  }

  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kHysteria2, true);
  base.tfo = false;
  base.mptcp = false;
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<Hysteria2>(basic, std::move(base), env, opt);
  auto tls = std::make_shared<component::tls::client::Config>();
  tls->tls = *done;
  out->tls_ = tls;
  out->quic_ = std::move(q);
  out->ech_ = *ech;
  out->salamander_ = std::move(salamander);
  out->ports_ = std::move(ports);
  out->hop_min_ = hop_min;
  out->hop_max_ = hop_max;
  out->send_bps_ = utils::StringToBps(opt.up);
  out->recv_bps_ = utils::StringToBps(opt.down);

  hy2::ClientConfig cc;
  std::weak_ptr<Hysteria2> weak = out;
  cc.dial = [weak](const context::Context& ctx) -> Task<Result<hy2::Dialed>> {
    auto self = weak.lock();
    if (!self) co_return Fail("proxy removed");
    co_return co_await self->DialQuic(ctx);
  };
  cc.auth = opt.password;
  cc.send_bps = out->send_bps_;
  cc.recv_bps = out->recv_bps_;
  cc.udp_mtu = static_cast<size_t>(opt.udp_mtu);
  const int cwnd = static_cast<int>(std::clamp<int64_t>(opt.cwnd, 0, 1 << 20));
  const std::string profile = opt.bbr_profile;
  cc.bbr = [cwnd, profile](quic::Connection& c) {
    quic::dial::SetCongestionController(c, "bbr", cwnd, profile);
  };
  out->client_ = std::make_shared<hy2::Client>(std::move(cc));

  if (opt.realm_opts.enable) {
    const auto& r = opt.realm_opts;
    auto url = hy2::realm::ParseServiceURL(r.server_url);
    if (!url) return Fail(Errorf("create control client: %w", url.error()));
    hy2::realm::ApiConfig ac;
    ac.url = std::move(*url);
    ac.token = r.token;
    ac.realm_id = r.realm_id;
    ac.tls = realm_tls;
    std::weak_ptr<Hysteria2> dialer_of = out;
    ac.dial = [dialer_of](const context::Context& ctx,
                          const std::string& address) -> Task<Result<net::ConnPtr>> {
      auto self = dialer_of.lock();
      if (!self) co_return Fail("proxy removed");
      auto dest = netip::Destination::Parse(address);
      if (!dest) co_return Fail(dest.error());
      const std::string network = "tcp";
      co_return co_await self->GetDialer()->DialContext(ctx, network, *dest);
    };
    hy2::realm::Settings rs;
    rs.api = std::make_shared<hy2::realm::Api>(std::move(ac));
    rs.stun_servers = r.stun_servers;
    rs.clock = env->Clock();
    // STUN server names go to the resolver of proxy-server names, as it is at the lookup.
    rs.resolve = [env](const context::Context& ctx,
                       const std::string& host) -> Task<Result<std::vector<netip::Addr>>> {
      auto resolver = env->proxy_server_resolver;
      if (!resolver && env->dial_settings) resolver = env->dial_settings->ProxyServerHostResolver();
      if (!resolver) co_return Fail(component::dialer::ErrNoResolver());
      co_return co_await resolver->LookupIP(ctx, host, component::dialer::Family::kAll);
    };
    if (auto st = hy2::realm::ValidateSettings(rs); !st) {
      return Fail(Errorf("create control client: %w", st.error()));
    }
    out->realm_ = std::move(rs);
  }
  return out;
}

Hysteria2::~Hysteria2() {
  if (client_) client_->Close("proxy removed");
}

Status Hysteria2::Close() {
  if (client_) client_->Close("proxy removed");
  return Ok();
}

Task<Result<hy2::Dialed>> Hysteria2::DialQuic(const context::Context& ctx) {
  auto with_ech = co_await WithECH(ctx, tls_, ech_, option_.server);
  if (!with_ech) co_return Fail(with_ech.error());
  auto tls = std::move(*with_ech);
  if (realm_) co_return co_await DialRealm(ctx, std::move(tls));
  std::string address = Addr();
  size_t first = 0;
  if (!ports_.empty()) {
    uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    first = static_cast<size_t>(r % ports_.size());
    address = ServerAddress(option_.server, ports_[first]);
  }
  auto pd = std::make_shared<BasePacketDialer>(GetDialer(), salamander_, ports_, first, hop_min_,
                                               hop_max_, Env().Clock());
  pd->weak = pd;
  context::Context dial_ctx = ctx;
  context::CancelFunc cancel;
  if (option_.handshake_timeout > 0) {
    std::tie(dial_ctx, cancel) =
        context::WithTimeout(ctx, std::chrono::seconds(option_.handshake_timeout));
  }
  auto d = co_await quic::dial::DialQuic(dial_ctx, address, DialOptions(), pd, tls,
                                         quic_.CopyWithoutController(),
                                         {.Early = false, .ConnectionIDLength = 0});
  pd->Release();
  if (cancel) cancel();
  if (!d) {
    if (auto e = dial_ctx.Err()) co_return Fail(e);
    co_return Fail(d.error());
  }
  co_return hy2::Dialed{d->conn, d->pc};
}

namespace {

// The packet dialer of a realm dial: the socket the rendezvous punched, once.
class PunchedPacketDialer final : public quic::dial::PacketDialer {
 public:
  explicit PunchedPacketDialer(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     const std::string&, const std::string&,
                                                     const netip::AddrPort&) override {
    if (!pc_) co_return Fail("hysteria2: the punched socket was used already");
    auto pc = std::move(pc_);
    std::weak_ptr<net::PacketConn> weak = pc;
    guard_ = ctx.OnDone([weak](const Error&) {
      if (auto p = weak.lock()) (void)p->Close();
    });
    co_return pc;
  }
  void Release() { guard_.Reset(); }

 private:
  net::PacketConnPtr pc_;
  context::Context::Registration guard_;
};

}  // namespace

Task<Result<hy2::Dialed>> Hysteria2::DialRealm(const context::Context& ctx,
                                               std::shared_ptr<component::tls::client::Config> tls) {
  context::Context dial_ctx = ctx;
  context::CancelFunc cancel;
  if (option_.handshake_timeout > 0) {
    std::tie(dial_ctx, cancel) =
        context::WithTimeout(ctx, std::chrono::seconds(option_.handshake_timeout));
  }
  struct Cancel {
    context::CancelFunc& f;
    ~Cancel() {
      if (f) f();
    }
  } cancel_at_end{cancel};
  // The socket's route is chosen towards the first STUN server given as an address.
  netip::AddrPort toward = netip::AddrPortFrom(netip::AddrFrom4({0, 0, 0, 0}), 0);
  for (const auto& s : realm_->stun_servers) {
    if (auto ap = netip::ParseAddrPort(s)) {
      toward = *ap;
      break;
    }
  }
  auto raw = co_await GetDialer()->ListenPacket(dial_ctx, "udp", "", toward);
  if (!raw) co_return Fail(raw.error());
  net::PacketConnPtr sock = *raw;
  std::weak_ptr<net::PacketConn> weak = sock;
  auto guard = dial_ctx.OnDone([weak](const Error&) {
    if (auto p = weak.lock()) (void)p->Close();
  });
  auto peer = co_await hy2::realm::ClientRendezvous(dial_ctx, *realm_, *sock);
  guard.Reset();
  if (!peer) {
    (void)sock->Close();
    if (auto e = dial_ctx.Err()) co_return Fail(e);
    co_return Fail(peer.error());
  }
  // Late STUN answers and punches are kept from QUIC; obfuscation goes above.
  net::PacketConnPtr wire = std::make_shared<hy2::realm::SharedSocket>(sock);
  if (salamander_) wire = hy2::NewSalamanderConn(wire, *salamander_);
  auto pd = std::make_shared<PunchedPacketDialer>(wire);
  const quic::dial::DialQuicOption once{.Early = false, .ConnectionIDLength = 0};
  auto d = co_await quic::dial::DialQuic(dial_ctx, peer->String(), DialOptions(), pd, tls,
                                         quic_.CopyWithoutController(), once);
  pd->Release();
  if (!d) {
    (void)wire->Close();
    if (auto e = dial_ctx.Err()) co_return Fail(e);
    co_return Fail(d.error());
  }
  co_return hy2::Dialed{d->conn, d->pc};
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(const context::Context& ctx,
                                                       const constant::Metadata& m) {
  std::string host = m.host;
  if (host.empty()) host = m.dst_ip.IsValid() ? m.dst_ip.String() : "<nil>";
  auto c = co_await client_->DialTCP(ctx, netip::JoinHostPort(host, std::to_string(m.dst_port)));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(const context::Context& ctx,
                                                                     const constant::Metadata& m) {
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto pc = co_await client_->ListenUDP(ctx);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), Self());
}

void RegisterHysteria2(Registry& r) {
  r.Register("hysteria2", Kind<Hysteria2Option>(NewHysteria2));
}

}  // namespace orvane::adapter::outbound

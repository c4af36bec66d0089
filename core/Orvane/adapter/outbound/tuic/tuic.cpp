/*
 * Turns a TUIC profile into an outbound that relays TCP and UDP over pooled QUIC connections.
 * NewTuic fills in defaults, derives sizes and limits, prepares the QUIC, TLS and ECH settings and
 * creates the pool last. The pool calls back into DialQuic whenever it needs a connection, while
 * DialContext and ListenPacketContext only ask the pool for relays. The settings are written once
 * during construction and then shared by every dial, so a dial works on copies of what it has to
 * change.
 */
#include "adapter/outbound/tuic/tuic.h"

#include "constant/adapter_type.h"
#include "transport/quic/dial/dial_quic.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/uot/uot.h"

namespace orvane::adapter::outbound {

namespace tuic = transport::tuic;
namespace quic = transport::quic;

// Ties each option member to its profile key. The table is a function-local static: it is built on
// the first call, and the returned reference stays valid for the rest of the program.
const structure::Fields& TuicOption::StructureFields() {
  using T = TuicOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port")"),
      structure::Field<&T::token>("Token", R"(proxy:"token,omitempty")"),
      structure::Field<&T::uuid>("UUID", R"(proxy:"uuid,omitempty")"),
      structure::Field<&T::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&T::ip>("Ip", R"(proxy:"ip,omitempty")"),
      structure::Field<&T::heartbeat_interval>("HeartbeatInterval",
                                               R"(proxy:"heartbeat-interval,omitempty")"),
      structure::Field<&T::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
      structure::Field<&T::reduce_rtt>("ReduceRtt", R"(proxy:"reduce-rtt,omitempty")"),
      structure::Field<&T::request_timeout>("RequestTimeout", R"(proxy:"request-timeout,omitempty")"),
      structure::Field<&T::udp_relay_mode>("UdpRelayMode", R"(proxy:"udp-relay-mode,omitempty")"),
      structure::Field<&T::congestion_controller>("CongestionController",
                                                  R"(proxy:"congestion-controller,omitempty")"),
      structure::Field<&T::disable_sni>("DisableSni", R"(proxy:"disable-sni,omitempty")"),
      structure::Field<&T::max_udp_relay_packet_size>(
          "MaxUdpRelayPacketSize", R"(proxy:"max-udp-relay-packet-size,omitempty")"),
      structure::Field<&T::fast_open>("FastOpen", R"(proxy:"fast-open,omitempty")"),
      structure::Field<&T::max_open_streams>("MaxOpenStreams", R"(proxy:"max-open-streams,omitempty")"),
      structure::Field<&T::cwnd>("CWND", R"(proxy:"cwnd,omitempty")"),
      structure::Field<&T::bbr_profile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
      structure::Embed<&T::tls>("TLSOptions"),
      structure::Field<&T::recv_window_conn>("ReceiveWindowConn", R"(proxy:"recv-window-conn,omitempty")"),
      structure::Field<&T::recv_window>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
      structure::Field<&T::disable_mtu_discovery>("DisableMTUDiscovery",
                                                  R"(proxy:"disable-mtu-discovery,omitempty")"),
      structure::Field<&T::max_datagram_frame_size>("MaxDatagramFrameSize",
                                                    R"(proxy:"max-datagram-frame-size,omitempty")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::ech_opts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      structure::Field<&T::udp_over_stream>("UDPOverStream", R"(proxy:"udp-over-stream,omitempty")"),
      structure::Field<&T::udp_over_stream_version>("UDPOverStreamVersion",
                                                    R"(proxy:"udp-over-stream-version,omitempty")"),
  };
  return f;
}

namespace {

// The outbound's dialer as the packet dialer of the QUIC dial step.
class BasePacketDialer final : public quic::dial::PacketDialer {
 public:
  // Keeps a shared handle on the dialer, so it stays alive as long as the QUIC dial step holds
  // this adapter.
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

// Order matters here: defaults and derived values are written back into opt before the outbound
// takes its copy, so Option() reports the values in effect and not the raw profile. Bad TLS or ECH
// settings and an unknown UDP-over-TCP version fail before any outbound exists.
Result<std::shared_ptr<Tuic>> NewTuic(TuicOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "tuic outbound");
  std::string addr = ServerAddress(opt.server, opt.port);

  // TLS: the server name, the certificate checks, TLS 1.3, the application protocols.
  auto done = opt.tls.QuicClient(opt.sni.empty() ? opt.server : opt.sni, opt.alpn, *env,
                                 "tuic outbound", !opt.disable_sni);
  if (!done) return Fail(done.error());

  // Only zero means unset for the request timeout, whereas every heartbeat below 1 is replaced, so
  // -5 becomes 10000. Both are in milliseconds.
  if (opt.request_timeout == 0) opt.request_timeout = 8000;
  if (opt.heartbeat_interval < 1) opt.heartbeat_interval = 10000;
  // The match is exact and case-sensitive: "QUIC" or any other word selects native datagrams
  // without an error.
  const auto mode = opt.udp_relay_mode == "quic" ? tuic::UdpRelayMode::kQuic
                                                 : tuic::UdpRelayMode::kNative;
  if (opt.max_udp_relay_packet_size == 0) opt.max_udp_relay_packet_size = 1252;
  if (opt.max_open_streams == 0) opt.max_open_streams = 100;
  if (opt.cwnd == 0) opt.cwnd = 32;
  // The frame has to hold the relayed payload plus the packet overhead of 27 bytes. The default
  // payload of 1252 therefore gives a frame of 1279.
  const int64_t overhead = static_cast<int64_t>(tuic::kV4PacketOverhead);
  if (opt.max_datagram_frame_size == 0) {
    opt.max_datagram_frame_size = overhead + opt.max_udp_relay_packet_size;
  }
  // The cap comes first and the relay size is then recomputed from the frame, so the two always
  // agree. A relay size of 2000 asks for 2027, is capped to 1400 and ends as 1373. When a frame
  // size is given, it overrides the relay size from the profile in the same way.
  if (opt.max_datagram_frame_size > 1400) opt.max_datagram_frame_size = 1400;
  opt.max_udp_relay_packet_size = opt.max_datagram_frame_size - overhead;

  quic::endpoint::ClientOptions q;
  const uint64_t stream_window = opt.recv_window_conn > 0 ? opt.recv_window_conn : 1572864;
  const uint64_t conn_window = opt.recv_window > 0 ? opt.recv_window : 6710886;
  q.params.initial_max_stream_data_bidi_local = stream_window;
  q.params.initial_max_stream_data_bidi_remote = stream_window;
  q.params.initial_max_stream_data_uni = stream_window;
  q.params.initial_max_data = conn_window;
  // A window given is both initial and maximum; the defaults grow from 1.5 MiB to 15 MiB and
  // from 6.4 MiB to 64 MiB.
  q.max_stream_receive_window = opt.recv_window_conn > 0 ? stream_window : 15728640;
  q.max_connection_receive_window = opt.recv_window > 0 ? conn_window : 67108864;
  // The peer may open the configured number of streams plus a tenth, rounded up: 100 gives 110, 50
  // gives 55. A negative value counts as 1 and gives 2. The lower bound also keeps the conversion
  // to an unsigned type from producing a huge limit.
  const int64_t mos = std::max<int64_t>(opt.max_open_streams, 1);
  q.params.initial_max_streams_bidi = static_cast<uint64_t>(mos + (mos + 9) / 10);
  q.params.initial_max_streams_uni = q.params.initial_max_streams_bidi;
  q.params.max_datagram_frame_size = static_cast<uint64_t>(opt.max_datagram_frame_size);
  q.pmtu_discovery = !opt.disable_mtu_discovery;
  // A relayed datagram of the relay size (1252 bytes by default) needs more than a 1200-byte
  // packet: the datagram room follows the packet size path MTU discovery finds.
  q.datagrams_follow_mtu = true;
  // A PING after every heartbeat interval without a packet: an idle relay outlives the idle
  // timeout.
  q.keep_alive = std::chrono::milliseconds(opt.heartbeat_interval);
  q.clock = env->Clock();

  // Replaces only the address to dial. The TLS name was already chosen from sni or server above,
  // and the ECH step in DialQuic still uses server, so a fixed IP does not change which name is
  // verified.
  if (!opt.ip.empty()) addr = ServerAddress(opt.ip, opt.port);

  auto ech = opt.ech_opts.Parse(nullptr);
  if (!ech) return Fail(ech.error());

  // Zero means unset and becomes version 1. The check runs even when udp-over-stream is off, so a
  // wrong version is refused in every profile.
  if (opt.udp_over_stream_version == 0) opt.udp_over_stream_version = 1;
  if (opt.udp_over_stream_version != 1 && opt.udp_over_stream_version != 2) {
    return Fail(Errorf("tuic %s unknown udp over stream protocol version: %d", addr,
                       opt.udp_over_stream_version));
  }

  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kTuic, true);
  base.tfo = opt.fast_open;
  BasicOption basic = opt.basic;
  // The outbound gets its copy of opt here; a later change to opt would not reach option_. The
  // local opt is still read below, so it must not be moved from.
  auto out = MakeProtocolOutbound<Tuic>(basic, std::move(base), env, opt);

  auto tls = std::make_shared<component::tls::client::Config>();
  tls->tls = *done;
  // 0-RTT needs the tickets of earlier connections: keep them when reduce-rtt asks for it.
  if (opt.reduce_rtt) tls->sessions = component::tls::client::NewMemorySessionCache();
  // The constructor leaves these members empty, and DialQuic reads them, so they have to be set
  // before the pool can start a dial.
  out->tls_ = tls;
  out->quic_ = std::move(q);
  out->ech_ = *ech;

  // Exactly 100, whether defaulted or written in the profile, becomes 90 streams per client; other
  // values are kept, so 99 stays 99. Anything below 1 is raised to 1, so that a client can carry
  // at least one relay.
  int64_t limit = opt.max_open_streams == 100 ? 90 : opt.max_open_streams;
  if (limit < 1) limit = 1;
  out->client_streams_ = limit;
  out->relay_size_ = static_cast<size_t>(opt.max_udp_relay_packet_size);

  tuic::PoolClientOptions po;
  // The outbound owns the pool and the pool owns this callback. A shared pointer here would close
  // a cycle, and the destructor that closes the pool would never run.
  std::weak_ptr<Tuic> weak = out;
  po.dial = [weak](const context::Context& ctx) -> Task<Result<tuic::Dialed>> {
    // The locked pointer lives in the coroutine frame, which keeps the outbound alive until the
    // dial is over. When the outbound is already gone, the pool sees a closed client.
    auto self = weak.lock();
    if (!self) co_return Fail(tuic::ErrClientClosed());
    co_return co_await self->DialQuic(ctx);
  };
  po.clock = env->Clock();
  // The token alone decides the protocol version: with a token the uuid and password are ignored.
  // Exactly one of v4 and v5 is set, in line with Version4().
  if (!opt.token.empty()) {
    transport::tuic::v4::ClientOption o;
    o.token = tuic::v4::GenTKN(opt.token);
    o.udp_relay_mode = mode;
    o.request_timeout = std::chrono::milliseconds(opt.request_timeout);
    o.max_udp_relay_packet_size = out->relay_size_;
    o.fast_open = opt.fast_open;
    o.max_open_streams = limit;
    o.clock = env->Clock();
    po.v4 = o;
  } else {
    transport::tuic::v5::ClientOption o;
    // Missing or unparsable: the all-zero UUID, which a server refuses.
    o.uuid = utils::ParseUUID(opt.uuid).value_or(utils::kNilUUID);
    o.password = opt.password;
    o.udp_relay_mode = mode;
    // Version 5 has a lower ceiling of its own, so the default 1252 becomes 1170 for these
    // clients, while RelayPacketSize() still reports 1252.
    o.max_udp_relay_packet_size = std::min<size_t>(out->relay_size_, 1170);
    o.max_open_streams = limit;
    o.clock = env->Clock();
    po.v5 = o;
  }
  out->pool_ = std::make_shared<tuic::PoolClient>(std::move(po));
  return out;
}

// Pool() hands out shared pointers, so the pool can outlive the outbound; closing it here does not
// depend on being its last owner. The pointer is null if the outbound dies before NewTuic has set
// it.
Tuic::~Tuic() {
  if (pool_) pool_->Close();
}

Status Tuic::Close() {
  if (pool_) pool_->Close();
  return Ok();
}

// Opens one connection for the pool in three steps: apply ECH to the TLS settings, dial under the
// deadline of ctx, then install the congestion controller. A failure in either of the first two
// ends the dial.
Task<Result<tuic::Dialed>> Tuic::DialQuic(const context::Context& ctx) {
  auto with_ech = co_await WithECH(ctx, tls_, ech_, option_.server);
  if (!with_ech) co_return Fail(with_ech.error());
  auto tls = std::move(*with_ech);
  // Run arms the dial's deadline: a server that never answers ends the dial with it.
  auto d = co_await context::Run(
      ctx, quic::dial::DialQuic(ctx, Addr(), DialOptions(),
                                std::make_shared<BasePacketDialer>(GetDialer()), tls,
                                quic_.CopyWithoutController(),
                                {.Early = option_.reduce_rtt, .ConnectionIDLength = 0}));
  // When the context has ended, its error is returned in place of the dial's, so the caller sees
  // the timeout or cancellation and not a side effect of it.
  if (!d) {
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(d.error());
  }
  // The controller holds state for one connection, so the shared settings are copied without one
  // and each new connection gets its own here.
  quic::dial::SetCongestionController(*d->conn, option_.congestion_controller,
                                      static_cast<int>(option_.cwnd), option_.bbr_profile);
  co_return tuic::Dialed{d->conn, d->pc};
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(const context::Context& ctx,
                                                  const constant::Metadata& m) {
  auto c = co_await pool_->DialContext(ctx, m);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

// Gives a packet session by one of two routes: a UDP relay of the pool, or with udp-over-stream a
// TCP relay whose stream carries framed packets. Both return the same interface, so the caller
// does not notice which was taken.
Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(const context::Context& ctx,
                                                                const constant::Metadata& m) {
  // The caller's metadata is const, so the network change and the resolved address go into a copy.
  // Resolution runs before the routes split, since both use its result.
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  if (!option_.udp_over_stream) {
    auto pc = co_await pool_->ListenPacket(ctx, meta);
    if (!pc) co_return Fail(pc.error());
    co_return NewPacketConn(std::move(*pc), Self());
  }
  // The stream is addressed to a reserved host name that marks it as UDP-over-TCP; the real
  // destination stays in meta. The name depends on the version, so the same version has to go to
  // NewClientConn below.
  constant::Metadata carrier = meta;
  carrier.net_work = constant::NetWork::kTCP;
  const int uot_version = static_cast<int>(option_.udp_over_stream_version);
  carrier.host = std::string(transport::uot::MagicHost(uot_version));
  carrier.dst_port = 0;
  auto c = co_await pool_->DialContext(ctx, carrier);
  if (!c) co_return Fail(c.error());
  // Taken from meta and not from carrier, whose host is the reserved name by now.
  auto dst = meta.UDPAddr();
  co_return NewPacketConn(transport::uot::NewClientConn(std::move(*c), uot_version, dst), Self());
}

void RegisterTuic(Registry& r) { r.Register("tuic", Kind<TuicOption>(NewTuic)); }

}  // namespace orvane::adapter::outbound

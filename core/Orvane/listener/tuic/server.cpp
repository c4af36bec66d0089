#include "listener/tuic/server.h"

#include "common/gofmt/gofmt.h"
#include "common/net/udp.h"
#include "common/utils/uuid.h"
#include "component/ca/ca.h"
#include "constant/inbound_type.h"
#include "listener/bridge/bridge.h"
#include "listener/stream/quic_tls.h"
#include "log/log.h"
#include "transport/tuic/v5/protocol.h"

namespace orvane::listener::tuic {

namespace inbound = adapter::inbound;
namespace tt = transport::tuic;
namespace quic = transport::quic;
namespace tc = component::tls::client;

namespace {

// What a peer may send at once before its streams close: bounded, so that one client cannot make
// the server keep state for an unbounded number of open streams (credit returns as they close).
constexpr uint64_t kMaxPeerStreams = 4096;

}  // namespace

Result<tt::ServerOption> BuildServerOption(config::TuicServer* cfg) {
  for (auto* v : {&cfg->max_idle_time, &cfg->authentication_timeout, &cfg->cwnd,
                  &cfg->max_udp_relay_packet_size}) {
    if (*v < 0) return Fail("tuic: sizes and times must not be negative");
  }
  if (cfg->max_idle_time == 0) cfg->max_idle_time = 15000;
  if (cfg->authentication_timeout == 0) cfg->authentication_timeout = 1000;
  if (cfg->cwnd == 0) cfg->cwnd = 32;
  if (cfg->max_udp_relay_packet_size == 0) cfg->max_udp_relay_packet_size = 1500;
  const auto overhead = static_cast<int64_t>(!cfg->token.empty() ? tt::v4::kPacketOverhead
                                                                 : tt::v5::kPacketOverhead);
  const int64_t frame = std::min(cfg->max_udp_relay_packet_size + overhead, kMaxDatagramFrameSize);
  cfg->max_udp_relay_packet_size = frame - overhead;

  tt::ServerOption o;
  for (const auto& t : cfg->token) o.tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [id, password] : cfg->users) {
    auto u = utils::ParseUUID(id);
    if (!u) return Fail(gofmt::Sprintf("tuic: user %q is not a UUID", id));
    o.users[u->bytes] = password;
  }
  o.congestion_controller = cfg->congestion_controller;
  o.cwnd = static_cast<int>(std::min<int64_t>(cfg->cwnd, 1 << 20));
  o.bbr_profile = cfg->bbr_profile;
  o.authentication_timeout = std::chrono::milliseconds(cfg->authentication_timeout);
  o.max_udp_relay_packet_size = static_cast<size_t>(cfg->max_udp_relay_packet_size);
  return o;
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const config::TuicServer& given,
                                                constant::TunnelPtr tunnel, Additions additions) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-TUIC"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kTuic,
                                               .additions = additions,
                                               .mux_option = given.mux_option,
                                               .clock = env.clock});
  if (!handler) return Fail(handler.error());
  auto built = stream::QuicServerTLS(env, {.certificate = given.certificate,
                                           .private_key = given.private_key,
                                           .client_auth_type = given.client_auth_type,
                                           .client_auth_cert = given.client_auth_cert,
                                           .ech_key = given.ech_key,
                                           .alpn = given.alpn});
  if (!built) return Fail(built.error());
  auto tls = *built;
  tls->tickets = std::make_shared<tc::TicketKeeper>(env.clock);
  tls->early_data = true;

  auto l = std::shared_ptr<Listener>(new Listener());
  l->given_ = given;
  l->config_ = given;
  auto so = BuildServerOption(&l->config_);
  if (!so) return Fail(so.error());
  auto o = std::make_shared<tt::ServerOption>(std::move(*so));
  o->clock = env.clock;

  quic::wire::TransportParameters tp;
  tp.max_idle_timeout_ms = static_cast<uint64_t>(l->config_.max_idle_time);
  tp.initial_max_streams_bidi = kMaxPeerStreams;
  tp.initial_max_streams_uni = kMaxPeerStreams;
  tp.initial_max_stream_data_bidi_local = 1572864;
  tp.initial_max_stream_data_bidi_remote = 1572864;
  tp.initial_max_stream_data_uni = 1572864;
  tp.initial_max_data = 6710886;
  tp.max_datagram_frame_size = static_cast<uint64_t>(
      std::min<int64_t>(l->config_.max_udp_relay_packet_size +
                            static_cast<int64_t>(!l->config_.token.empty()
                                                     ? tt::v4::kPacketOverhead
                                                     : tt::v5::kPacketOverhead),
                        kMaxDatagramFrameSize));
  const auto clock = env.clock;
  o->quic_options = [tls, tp, clock] {
    quic::endpoint::ServerOptions q;
    q.tls = tls;
    q.params = tp;
    q.clock = clock;
    // The receive windows grow from the initial ones while the client keeps up.
    q.max_stream_receive_window = 15728640;
    q.max_connection_receive_window = 67108864;
    // Answers as large as the relay size (1252 bytes by default) do not fit a 1200-byte packet:
    // the path is probed upwards and the datagram room follows what it carries.
    q.pmtu_discovery = true;
    q.datagrams_follow_mtu = true;
    return q;
  };
  auto h = *handler;
  // A stream's relay runs on a worker of its own (as the hysteria2 listener's does): the
  // connection's thread keeps to its packets.
  runtime::WorkerPool* workers = env.workers;
  o->handle_tcp = [h, workers](net::ConnPtr conn, netip::SocksAddr target,
                               Additions adds) -> Status {
    auto ex = workers ? workers->Next() : conn->GetExecutor();
    // The task owns what HandleSocket reads by reference.
    runtime::Spawn(
        ex,
        [h, target = std::move(target), conn = std::move(conn),
         adds = std::move(adds)]() -> net::Task<void> {
          co_await h->HandleSocket(target, conn, adds);
        },
        "tuic stream");
    return Ok();
  };
  o->handle_udp = [tunnel, additions](netip::SocksAddr target, constant::UDPPacketPtr p,
                                      Additions adds) -> Status {
    Additions all = additions;
    all.insert(all.end(), adds.begin(), adds.end());
    auto m = inbound::NewPacket(target, *p, constant::Type::kTuic, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return Ok();
  };
  std::shared_ptr<const tt::ServerOption> shared = o;
  auto make = [&](const net::PacketConnPtr& pc) { return tt::NewServer(shared, pc); };
  if (auto st = stream::ServeEachUDP(env, lc, given.listen, l->sockets_, l->servers_, make,
                                     "tuic serve");
      !st) {
    (void)l->Close();
    return Fail(st.error());
  }
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const { return stream::PacketAddrsOf(sockets_); }

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  return stream::CloseServers(servers_, sockets_);
}

}  // namespace orvane::listener::tuic

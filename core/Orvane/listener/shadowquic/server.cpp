#include "listener/shadowquic/server.h"

#include <cctype>

#include "common/jsonw/jsonw.h"
#include "common/netip/hostport.h"
#include "common/strings/strings.h"
#include "common/utils/strings.h"
#include "component/ca/ca.h"
#include "constant/inbound_type.h"
#include "listener/bridge/bridge.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/shadowquic/quic_setup.h"

namespace orvane::listener::shadowquic {

namespace inbound = adapter::inbound;
namespace sq = transport::shadowquic;
namespace quic = transport::quic;
namespace tc = component::tls::client;

namespace {

class UdpPacket final : public constant::UDPPacket {
 public:
  explicit UdpPacket(sq::ServerUDPPacketPtr p) : p_(std::move(p)) {}
  std::span<const uint8_t> Data() const override { return p_->Data(); }
  void Drop() override { p_->Drop(); }
  net::NetAddrPtr LocalAddr() const override { return p_->LocalAddr(); }
  net::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) override {
    co_return co_await p_->WriteBack(b, addr);
  }
  net::NetAddrPtr InAddr() const override { return p_->InAddr(); }

 private:
  sq::ServerUDPPacketPtr p_;
};

}  // namespace

std::string JLSServerName(const std::string& addr) {
  std::string host = addr;
  if (auto hp = netip::SplitHostPort(addr)) host = hp->host;
  if (host.find(':') != std::string::npos) return "";
  if (netip::ParseAddr(host)) return "";
  return host;
}

std::string ShadowQuicServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("enable").Bool(enable);
  w.Key("listen").String(listen);
  if (!users.empty()) {
    w.Key("users").BeginArray();
    for (const auto& u : users) {
      w.BeginObject();
      w.Key("username").String(u.username);
      w.Key("password").String(u.password);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("jls-upstream").BeginObject();
  w.Key("addr").String(jls_upstream.addr);
  if (!jls_upstream.sni.empty()) w.Key("sni").String(jls_upstream.sni);
  if (!jls_upstream.proxy.empty()) w.Key("proxy").String(jls_upstream.proxy);
  if (jls_upstream.rate_limit) w.Key("rate-limit").Uint(jls_upstream.rate_limit);
  w.EndObject();
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& x : v) w.String(x);
    w.EndArray();
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto number = [&](std::string_view key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  list("alpn", alpn);
  list("quic-versions", quic_versions);
  if (zero_rtt) w.Key("zero-rtt").Bool(true);
  text("congestion-controller", congestion_controller);
  text("up", up);
  text("down", down);
  if (ignore_client_bandwidth) w.Key("ignore-client-bandwidth").Bool(true);
  number("max-idle-time", max_idle_time);
  number("max-datagram-frame-size", max_datagram_frame_size);
  number("recv-window-conn", receive_window_conn);
  number("recv-window", receive_window);
  if (disable_mtu_discovery) w.Key("disable-mtu-discovery").Bool(true);
  number("cwnd", cwnd);
  text("bbr-profile", bbr_profile);
  w.Key("mux-option");
  mux_option.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

Status CheckServer(const ShadowQuicServer& cfg) {
  if (strings::TrimSpace(cfg.jls_upstream.addr).empty()) {
    return Fail("shadowquic: jls-upstream.addr is required");
  }
  if (!cfg.quic_versions.empty()) {
    if (auto v = sq::ParseQUICVersions(cfg.quic_versions); !v) return Fail(v.error());
  }
  return Ok();
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const ShadowQuicServer& given, constant::TunnelPtr tunnel,
                                                Additions additions) {
  if (auto st = CheckServer(given); !st) return Fail(st.error());
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SHADOWQUIC"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kShadowQuic,
                                               .additions = additions,
                                               .mux_option = given.mux_option});
  if (!handler) return Fail(handler.error());

  // A fresh throwaway certificate at every start: an authenticated client does not check it, and
  // everybody else meets the upstream's.
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Fail(pair.error());
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  if (!kp) return Fail(kp.error());
  auto tls = std::make_shared<tc::QuicServerConfig>();
  tls->certificate = std::move(*kp);
  tls->alpn = given.alpn.empty() ? std::vector<std::string>{"h3"} : given.alpn;
  auto jls = std::make_shared<tc::JlsServerConfig>();
  for (const auto& u : given.users) jls->users.push_back({u.username, u.password});
  jls->server_name = given.jls_upstream.sni.empty() ? JLSServerName(given.jls_upstream.addr) : given.jls_upstream.sni;
  tls->jls = jls;
  if (given.zero_rtt) {
    tls->tickets = std::make_shared<tc::TicketKeeper>(env.clock);
    tls->early_data = true;
  }

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = given;
  if (l->config_.max_idle_time == 0) l->config_.max_idle_time = 30000;
  if (l->config_.max_datagram_frame_size == 0) l->config_.max_datagram_frame_size = 1400;
  if (l->config_.cwnd == 0) l->config_.cwnd = 32;
  const auto& c = l->config_;

  std::vector<uint32_t> versions = sq::DefaultQUICVersions();
  if (!c.quic_versions.empty()) {
    auto v = sq::ParseQUICVersions(c.quic_versions);
    if (!v) return Fail(v.error());
    versions = std::move(*v);
  }

  quic::wire::TransportParameters tp;
  tp.max_idle_timeout_ms = static_cast<uint64_t>(std::max<int64_t>(c.max_idle_time, 0));
  tp.initial_max_streams_bidi = 4294967295ULL;
  tp.initial_max_streams_uni = 4294967295ULL;
  // A window given is both the first and the largest; unset, the window starts small and may grow
  // as the receiver keeps up.
  const uint64_t sw = c.receive_window_conn > 0 ? static_cast<uint64_t>(c.receive_window_conn) : 1572864;
  const uint64_t sw_max = c.receive_window_conn > 0 ? sw : 15728640;
  const uint64_t cw = c.receive_window > 0 ? static_cast<uint64_t>(c.receive_window) : 6710886;
  const uint64_t cw_max = c.receive_window > 0 ? cw : 67108864;
  tp.initial_max_stream_data_bidi_local = sw;
  tp.initial_max_stream_data_bidi_remote = sw;
  tp.initial_max_stream_data_uni = sw;
  tp.initial_max_data = cw;
  tp.max_datagram_frame_size = static_cast<uint64_t>(std::max<int64_t>(c.max_datagram_frame_size, 0));
  const auto clock = env.clock;
  const bool pmtu = !c.disable_mtu_discovery;

  auto option = std::make_shared<sq::ServerOption>();
  option->quic_options = [tls, tp, clock, pmtu, versions, sw_max, cw_max] {
    quic::endpoint::ServerOptions q;
    q.versions = versions;
    q.tls = tls;
    q.params = tp;
    q.max_stream_receive_window = sw_max;
    q.max_connection_receive_window = cw_max;
    q.clock = clock;
    q.pmtu_discovery = pmtu;
    return q;
  };
  auto upstream = std::make_shared<quic::endpoint::JlsUpstream>();
  const std::string up_addr = std::string(strings::TrimSpace(c.jls_upstream.addr));
  const std::string up_proxy = c.jls_upstream.proxy;
  upstream->open = [tunnel, up_addr, up_proxy, clock](
                       const net::Executor& ex) -> net::Task<Result<quic::endpoint::JlsUpstream::Opened>> {
    auto r = inner::HandleUdp(ex, tunnel, "udp", up_addr, up_proxy, clock);
    if (!r) co_return Fail(r.error());
    co_return quic::endpoint::JlsUpstream::Opened{r->conn, r->remote};
  };
  upstream->rate_limit = c.jls_upstream.rate_limit;
  upstream->clock = clock;
  upstream->idle = std::chrono::milliseconds(c.max_idle_time > 0 ? c.max_idle_time : 30000);
  option->jls_upstream = upstream;
  option->congestion_controller = c.congestion_controller;
  option->brutal.send_bps = utils::StringToBps(c.up);
  option->brutal.receive_bps = utils::StringToBps(c.down);
  option->brutal.ignore_client_bandwidth = c.ignore_client_bandwidth;
  option->brutal.cwnd = static_cast<int>(std::clamp<int64_t>(c.cwnd, 0, 1 << 20));
  option->brutal.bbr_profile = c.bbr_profile;
  option->clock = clock;

  auto h = *handler;
  option->handle_tcp = [h](net::ConnPtr conn, sq::Addr target, std::string user) -> Status {
    auto ex = conn->GetExecutor();
    Additions adds;
    if (!user.empty()) adds.push_back(inbound::WithInUser(std::move(user)));
    runtime::Spawn(
        ex,
        [h, target = std::move(target), conn = std::move(conn), adds = std::move(adds)]() -> net::Task<void> {
          co_await h->HandleSocket(target, conn, adds);
        },
        "shadowquic stream");
    return Ok();
  };
  option->handle_udp = [tunnel, additions](sq::Addr target, sq::ServerUDPPacketPtr packet, std::string user) {
    Additions all = additions;
    if (!user.empty()) all.push_back(inbound::WithInUser(std::move(user)));
    auto pkt = std::make_shared<UdpPacket>(std::move(packet));
    auto m = inbound::NewPacket(target, *pkt, constant::Type::kShadowQuic, all);
    tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
  };
  std::shared_ptr<const sq::ServerOption> shared = option;

  for (const auto& addr : stream::SplitListen(c.listen)) {
    auto ex = env.workers->Next();
    auto pc = stream::ListenReusedUDP(lc, ex, addr);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    l->sockets_.push_back(*pc);
    auto s = sq::Server::New(shared, *pc);
    if (!s) {
      (void)l->Close();
      return Fail(s.error());
    }
    l->servers_.push_back(*s);
    runtime::Spawn(
        ex,
        [s = *s, closed = l->closed_]() -> net::Task<void> {
          auto r = co_await s->Serve();
          if (!r && !closed->load()) log::Warnln("ShadowQuic server closed: %s", r.error());
        },
        "shadowquic serve");
  }
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const { return stream::PacketAddrsOf(sockets_); }

Status Listener::Close() {
  if (closed_->exchange(true)) return Ok();
  return stream::CloseServers(servers_, sockets_);
}

}  // namespace orvane::listener::shadowquic

#include "listener/shadowquic/inbound.h"

namespace orvane::listener::shadowquic {

namespace S = structure;

const S::Fields& ShadowQuicUserOption::StructureFields() {
  using T = ShadowQuicUserOption;
  static const S::Fields f = {
      S::Field<&T::username>("Username", R"(inbound:"username")"),
      S::Field<&T::password>("Password", R"(inbound:"password")"),
  };
  return f;
}

const S::Fields& ShadowQuicJLSUpstreamOption::StructureFields() {
  using T = ShadowQuicJLSUpstreamOption;
  static const S::Fields f = {
      S::Field<&T::addr>("Addr", R"(inbound:"addr")"),
      S::Field<&T::sni>("SNI", R"(inbound:"sni,omitempty")"),
      S::Field<&T::proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
      S::Field<&T::rate_limit>("RateLimit", R"(inbound:"rate-limit,omitempty")"),
  };
  return f;
}

const S::Fields& ShadowQuicOption::StructureFields() {
  using T = ShadowQuicOption;
  static const S::Fields f = {
      S::Embed<&T::base>("BaseOption"),
      S::Field<&T::users>("Users", R"(inbound:"users,omitempty")"),
      S::Field<&T::jls_upstream>("JLSUpstream", R"(inbound:"jls-upstream")"),
      S::Field<&T::alpn>("ALPN", R"(inbound:"alpn,omitempty")"),
      S::Field<&T::quic_versions>("QUICVersions", R"(inbound:"quic-versions,omitempty")"),
      S::Field<&T::zero_rtt>("ZeroRTT", R"(inbound:"zero-rtt,omitempty")"),
      S::Field<&T::congestion_controller>("CongestionController", R"(inbound:"congestion-controller,omitempty")"),
      S::Field<&T::up>("Up", R"(inbound:"up,omitempty")"),
      S::Field<&T::down>("Down", R"(inbound:"down,omitempty")"),
      S::Field<&T::ignore_client_bandwidth>("IgnoreClientBandwidth", R"(inbound:"ignore-client-bandwidth,omitempty")"),
      S::Field<&T::max_idle_time>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
      S::Field<&T::max_datagram_frame_size>("MaxDatagramFrameSize", R"(inbound:"max-datagram-frame-size,omitempty")"),
      S::Field<&T::receive_window_conn>("ReceiveWindowConn", R"(inbound:"recv-window-conn,omitempty")"),
      S::Field<&T::receive_window>("ReceiveWindow", R"(inbound:"recv-window,omitempty")"),
      S::Field<&T::disable_mtu_discovery>("DisableMTUDiscovery", R"(inbound:"disable-mtu-discovery,omitempty")"),
      S::Field<&T::cwnd>("CWND", R"(inbound:"cwnd,omitempty")"),
      S::Field<&T::bbr_profile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
      S::Embed<&ShadowQuicOption::server>("ServerOptions"),
  };
  return f;
}

ShadowQuicServer BuildServer(const ShadowQuicOption& o, std::string listen) {
  ShadowQuicServer s;
  s.enable = true;
  s.listen = std::move(listen);
  for (const auto& u : o.users) s.users.push_back({u.username, u.password});
  s.jls_upstream = {o.jls_upstream.addr, o.jls_upstream.sni, o.jls_upstream.proxy, o.jls_upstream.rate_limit};
  s.alpn = o.alpn;
  s.quic_versions = o.quic_versions;
  s.zero_rtt = o.zero_rtt;
  s.congestion_controller = o.congestion_controller;
  s.up = o.up;
  s.down = o.down;
  s.ignore_client_bandwidth = o.ignore_client_bandwidth;
  s.max_idle_time = o.max_idle_time;
  s.max_datagram_frame_size = o.max_datagram_frame_size;
  s.receive_window_conn = o.receive_window_conn;
  s.receive_window = o.receive_window;
  s.disable_mtu_discovery = o.disable_mtu_discovery;
  s.cwnd = o.cwnd;
  s.bbr_profile = o.bbr_profile;
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const ShadowQuicOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::shadowquic

namespace orvane::listener {

void RegisterShadowQuic(inbound::InboundTypes& types) {
  using namespace shadowquic;
  inbound::AddServerListener<Listener>(types, "shadowquic", ShadowQuicOption{}, "ShadowQuic",
                                       BuildServer, CheckServer);
}

}  // namespace orvane::listener
